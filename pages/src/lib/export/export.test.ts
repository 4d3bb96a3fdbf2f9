// @vitest-environment happy-dom
import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { setNativeSide } from '../native';
import { flush } from '../testing/fakes';
import { stack } from '../ui/alerts';
import { checkExportFolder, exportFolder, requireExportFolder, setExportFolder } from './folder';
import { findCommonAncestor, hierarchyFolder, outputDirOf } from './paths';
import { failureAbout } from './pathErrors';

describe('output folders', () => {
  it.each([
    [[], ''],
    [['/a/b'], '/a/b'],
    [['/Users/u/Movies/A', '/Users/u/Movies/B'], '/Users/u/Movies'],
    [['/a/b/c', '/a/bc'], '/a'], // components are compared whole
    [['/a/b', '/a/b/c', '/a/b/'], '/a/b'],
    [['/x/y', '/z'], '/'],
    [['/a/B', '/a/b'], '/a'] // exact, case-sensitive
  ])('common ancestor of %j is %j', (folders, ancestor) => {
    expect(findCommonAncestor(folders)).toBe(ancestor);
  });

  it.each([
    ['/Users/u/Movies/A', '/out', '/Users/u/Movies', '/out/A'],
    ['/a/b/c', '/out', '/a', '/out/b/c'],
    ['/a/b', '/out/', '/a/b', '/out/'], // the export folder itself
    ['/a/b/c', '/out/', '/a', '/out/b/c'],
    ['/x/y', '/out', '/', '/out/x/y'],
    ['/x/y', '/out', '', '/out/x/y'],
    ['/a/bc/d', '/out', '/a/b', '/out/a/bc/d'], // not under the ancestor: whole path, inside the export folder
    ['/a/b/c', '/', '/a', '/b/c']
  ])('hierarchy folder of %s in %s below %j is %s', (dir, out, ancestor, expected) => {
    expect(hierarchyFolder(dir, out, ancestor)).toBe(expected);
  });

  it.each([
    ['beside_asset', '/src/a'],
    ['flat', '/out'],
    ['hierarchy', '/out/a'],
    ['other', '/out']
  ])('mode %s writes to %s', (mode, expected) => {
    expect(outputDirOf('/src/a', mode, '/out', '/src')).toBe(expected);
  });
});

describe('export folder', () => {
  const calls: Array<[string, Record<string, unknown>]> = [];
  function native(existing: string[], refuseDir = false, picked: string | null = null) {
    calls.length = 0;
    setNativeSide({
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        if (cmd === 'plugin:fs|exists') return existing.includes(String(args.path));
        if (cmd === 'allow_dir') {
          if (refuseDir) throw 'cannot admit';
          return null;
        }
        if (cmd === 'plugin:dialog|open') return picked;
        throw `Command ${cmd} not allowed by ACL`;
      }
    });
  }
  afterEach(() => {
    setNativeSide(null);
    stack.set([]);
    localStorage.clear();
    exportFolder.set('');
  });

  it('is admitted before it is stored; a refused grant keeps the old folder', async () => {
    native([]);
    await setExportFolder('/out');
    expect(calls).toEqual([['allow_dir', { path: '/out' }]]);
    expect(localStorage.getItem('destDirPath')).toBe('/out');
    expect(get(exportFolder)).toBe('/out');
    native([], true);
    await expect(setExportFolder('/other')).rejects.toThrow('cannot admit');
    expect(localStorage.getItem('destDirPath')).toBe('/out');
    expect(get(exportFolder)).toBe('/out');
  });

  it('check: an existing folder passes without a question', async () => {
    native(['/out']);
    expect(await checkExportFolder('/out')).toBe(true);
    expect(get(stack)).toEqual([]);
  });

  it.each([
    ['no folder', '', '请选择导出文件夹', '选择'],
    ['a removed folder', '/gone', '导出文件夹/gone不存在，请重新选择', '重新选择']
  ])('check with %s asks, runs the chooser when confirmed and still answers false', async (_n, folder, title, confirmText) => {
    native([], false, '/picked');
    const answer = checkExportFolder(folder);
    await flush();
    const entry = get(stack)[0];
    expect(entry).toMatchObject({ type: 'confirm', title, confirmText, cancelText: '关闭' });
    entry.answer(true);
    expect(await answer).toBe(false);
    await flush();
    expect(calls.map(([c]) => c)).toContain('plugin:dialog|open');
    expect(get(exportFolder)).toBe('/picked');
  });

  it('check outside the application answers false without asking', async () => {
    expect(await checkExportFolder('/out')).toBe(false);
    expect(get(stack)).toEqual([]);
  });

  it.each([
    ['', '请选择导出文件夹'],
    ['/gone', '导出文件夹/gone不存在，请重新选择']
  ])('require %j fails with %s', async (folder, message) => {
    native(['/out']);
    await expect(requireExportFolder(folder)).rejects.toThrow(message);
    await expect(requireExportFolder('/out')).resolves.toBeUndefined();
  });
});

describe('file failures name their path', () => {
  it.each([
    ['Operation not permitted (os error 1)', '/导出 文件夹', '无法使用导出文件夹', '无法使用导出文件夹 /导出 文件夹：Operation not permitted (os error 1)'],
    [new Error('failed to create folder /x/y: Permission denied'), '/x/y', '无法创建文件夹', 'failed to create folder /x/y: Permission denied'],
    [new Error('No space left on device (os error 28)'), '/o/a (1).mp4', '无法写入文件', '无法写入文件 /o/a (1).mp4：No space left on device (os error 28)']
  ])('%s about %s', (reason, path, what, message) => {
    expect(failureAbout(reason, path, what).message).toBe(message);
  });
});
