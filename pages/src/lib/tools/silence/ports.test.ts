import { afterEach, describe, expect, it } from 'vitest';
import { setNativeSide } from '../../native';
import { nativeDraftPorts, nativeFileSystem, nativePeaksPorts } from './ports';

afterEach(() => setNativeSide(null));

function fakeSide(answers: Record<string, unknown> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  setNativeSide({
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (answers[cmd] instanceof Error) throw answers[cmd];
      return answers[cmd] ?? null;
    },
    assetBase: 'asset://localhost/',
    platform: 'linux'
  });
  return calls;
}

describe('native ports', () => {
  it('call the commands with their argument names', async () => {
    const calls = fakeSide({ 'plugin:fs|exists': true, 'plugin:path|resolve_directory': '/home/u' });
    await nativeFileSystem.allowDir('/o');
    expect(await nativeFileSystem.exists('/o')).toBe(true);
    await nativeFileSystem.mkdir('/o/a');
    await nativeFileSystem.writeText('/o/a/t.xml', '<x/>');
    await nativePeaksPorts.allowAssetScope('/tmp/run');
    expect(await nativeDraftPorts.homeDir()).toBe('/home/u');
    expect(calls).toEqual([
      ['allow_dir', { path: '/o' }],
      ['plugin:fs|exists', { path: '/o' }],
      ['plugin:fs|mkdir', { path: '/o/a', options: { recursive: true } }],
      ['plugin:fs|write_text_file', { path: '/o/a/t.xml', data: '<x/>' }],
      ['allow_asset_scope', { path: '/tmp/run' }],
      ['plugin:path|resolve_directory', { directory: 'home' }]
    ]);
    expect(nativePeaksPorts.assetUrl('/tmp/run/a b.dat')).toBe('asset://localhost/%2Ftmp%2Frun%2Fa%20b.dat');
    expect(nativeDraftPorts.platform).toBe('linux');
  });

  it('pass a refusal on with the native side\'s text', async () => {
    fakeSide({ allow_asset_scope: new Error('bad pattern') });
    await expect(nativePeaksPorts.allowAssetScope('[')).rejects.toThrow('bad pattern');
  });
});
