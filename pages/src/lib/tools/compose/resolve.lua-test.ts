// Runs the generated DaVinci Resolve scripts under a real Lua (lua5.4) with a stub `utils`
// module that records its calls: every path and value must arrive exactly as written, even
// with quotes, backslashes, line breaks and NUL in it.
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve as resolvePath } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CHAPTER_DUB, distinctMediaPaths, type TaskItem } from '../../files/taskTable';
import { buildResolveCommands, TIMELINE_ROUTES, type ResolveFiles, type ResolvePorts } from './resolve';

const STUB = resolvePath(__dirname, '../../../../resolve/tests/stub_utils.lua');
const LUA = process.env.MORVANE_LUA || 'lua5.4';

let tmp = '';
beforeAll(() => {
  tmp = mkdtempSync(join(tmpdir(), 'morvane-lua-'));
});
afterAll(() => {
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

const diskFiles: ResolveFiles = {
  exists: async (p) => existsSync(p),
  mkdir: async (p) => void mkdirSync(p, { recursive: true }),
  writeTextFile: async (p, text) => writeFileSync(p, text, 'utf8'),
  copyFile: async (from, to) => copyFileSync(from, to),
  resourcePath: async () => STUB
};

function item(videoPath: string, dubPath: string): TaskItem {
  const entry = (path: string) => ({ path, duration: 5, fps: 30, channels: 2, startTimeCode: '00:00:00:00', start: 0, end: 5 });
  return {
    sequence: {
      chapters: [{ dubs: [entry(dubPath)], handleVideoMode: 'trim-both', videos: [{ ...entry(videoPath), flipX: false, zoom: 1, transition: 'None' }], muteVideo: false }],
      bgmList: [entry('/music/bgm.mp3')],
      handleBGMMode: 'loop',
      bgmVolume: 70,
      bgmStartChapter: 1
    },
    deliverTime: null
  };
}

type Call = { name: string; args: Array<string | string[]> };

function decode(hex: string): string {
  return Buffer.from(hex, 'hex').toString('utf8');
}

/** Pastes a console command into Lua, as the user does in Resolve's console. */
function runCommand(command: string, record: string): Call[] {
  if (existsSync(record)) rmSync(record);
  const r = spawnSync(LUA, ['-e', command], { env: { ...process.env, MORVANE_RECORD: record }, encoding: 'utf8' });
  if (r.error) throw r.error;
  expect(r.stderr).toBe('');
  expect(r.status).toBe(0);
  return readFileSync(record, 'utf8')
    .trimEnd()
    .split('\n')
    .map((line) => {
      const [name, ...args] = line.split(' ');
      return {
        name,
        args: args.map((a) => {
          const [kind, value] = [a.slice(0, a.indexOf(':')), a.slice(a.indexOf(':') + 1)];
          if (kind === 'list') return value === '' ? [] : value.split(',').map(decode);
          if (kind === 'text') return decode(value);
          throw new Error('unexpected argument ' + a);
        })
      };
    });
}

describe('generated DaVinci Resolve scripts under Lua', () => {
  it('bring every path and value through intact, in one script or in two', async () => {
    const odd = "it's \\ a \"folder\"\nwith a line\rbreak";
    const scriptFolder = join(tmp, 'run ' + odd);
    const exportFolder = join(tmp, 'exports ' + odd);
    mkdirSync(scriptFolder, { recursive: true });
    mkdirSync(exportFolder, { recursive: true });
    const items = [
      item(`/media/${odd}/a.mp4`, '/media/配音 1.m4a'),
      item('/media/nul\0inside.mp4', "/media/it's.m4a"),
      item('/media/b.mp4', '/media/c.m4a')
    ];
    const mediaPaths = distinctMediaPaths(items, CHAPTER_DUB);
    let n = 0;
    const ports: ResolvePorts = {
      post: async (_path, body) =>
        (body as { sequence: unknown }).sequence === items[1].sequence
          ? new Response('{"message":"busy"}', { status: 500 })
          : new Response(`{"OTIO_SCHEMA":"Timeline.1","n":${++n}}`, { status: 200 }),
      checkExportFolder: async () => true,
      exportFolder,
      scriptFolder,
      files: diskFiles,
      now: () => new Date(2024, 2, 7, 9, 5),
      uuid: () => `script-${n}-${Math.random().toString(16).slice(2)}`
    };
    const run = {
      displayName: '章节混剪',
      route: TIMELINE_ROUTES[CHAPTER_DUB],
      items,
      mediaPaths,
      settings: { resolution: '2k', encoder: 'H265', format: 'QuickTime', fps: 30 },
      ratio: { w: 9, h: 16 },
      twoStep: false
    };
    const record = join(tmp, 'calls.txt');

    const one = (await buildResolveCommands(run, ports))!;
    const runFolder = join(exportFolder, '章节混剪_3月7日9时5分');
    expect(one.folder).toBe(runFolder);
    expect(one.timelines).toEqual([join(runFolder, '1.otio'), join(runFolder, '3.otio')]);
    expect(existsSync(join(scriptFolder, 'utils.lua'))).toBe(true);
    expect(one.commands).toHaveLength(1);
    expect(runCommand(one.commands[0], record)).toEqual([
      { name: 'clearProject', args: [] },
      { name: 'import', args: ['1440', '2560', '30', mediaPaths, one.timelines] },
      { name: 'render', args: ['H265', 'QuickTime', runFolder] }
    ]);
    expect(mediaPaths).toContain('/media/nul\0inside.mp4');

    const two = (await buildResolveCommands({ ...run, twoStep: true }, ports))!;
    expect(two.folder).toBe(runFolder + ' (1)');
    expect(two.commands).toHaveLength(2);
    expect(runCommand(two.commands[0], record).map((c) => c.name)).toEqual(['clearProject', 'import']);
    expect(runCommand(two.commands[1], record)).toEqual([{ name: 'render', args: ['H265', 'QuickTime', two.folder] }]);
    const renderScript = two.commands[1].slice("dofile('".length, -2);
    expect(readFileSync(join(scriptFolder, renderScript.slice(renderScript.lastIndexOf('/') + 1)), 'utf8').split('\n')).toHaveLength(3);
  });
});
