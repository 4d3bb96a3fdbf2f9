import { writable } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { CHAPTER_DUB, FULL_DUB, type TaskItem } from '../../files/taskTable';
import { MemoryFiles } from './testing/files';
import { createAccountApi, SESSION_EXPIRED } from '../../web/api';
import {
  ALL_FAILED_TEXT,
  buildResolveCommands,
  consoleCommand,
  deliverVideo,
  INVALID_RESOLUTION_TEXT,
  luaString,
  NO_PICK_TEXT,
  renderSize,
  TIMELINE_ROUTES,
  type LegacyJoinPorts,
  type ResolvePorts,
  type ResolveRunInput
} from './resolve';

describe('render size', () => {
  const table: Array<[string, number, number, number, number]> = [];
  const sizes: Record<string, [number, number]> = { '720p': [1280, 720], '1080p': [1920, 1080], '2k': [2560, 1440], '4k': [3840, 2160] };
  for (const [res, [long, short]] of Object.entries(sizes)) {
    table.push([res, 16, 9, long, short], [res, 9, 16, short, long], [res, 1, 1, long, long], [res, 4, 3, long, (long * 3) / 4], [res, 3, 4, (long * 3) / 4, long]);
  }
  it.each(table)('%s at %i:%i is %i × %i', (res, w, h, width, height) => {
    expect(renderSize(res, { w, h })).toEqual({ width, height });
  });
  it('worked numbers: 9:16 at 2k, 4:3 at 720p, a ratio given unreduced', () => {
    expect(renderSize('2k', { w: 9, h: 16 })).toEqual({ width: 1440, height: 2560 });
    expect(renderSize('720p', { w: 4, h: 3 })).toEqual({ width: 1280, height: 960 });
    expect(renderSize('1080p', { w: 1080, h: 1920 })).toEqual({ width: 1080, height: 1920 });
  });
  it('another ratio fails; another resolution gives 1920 × 1080 whatever the ratio', () => {
    expect(() => renderSize('1080p', { w: 21, h: 9 })).toThrow(INVALID_RESOLUTION_TEXT);
    expect(() => renderSize('4k', { w: NaN, h: 9 })).toThrow(INVALID_RESOLUTION_TEXT);
    expect(renderSize('8k', { w: 21, h: 9 })).toEqual({ width: 1920, height: 1080 });
  });
});


describe('Lua strings', () => {
  it.each([
    ['plain', "'plain'"],
    ["it's", "'it\\'s'"],
    ['a\\b', "'a\\\\b'"],
    ['line\nbreak\r', "'line\\nbreak\\r'"],
    ['nul\u00001', "'nul\\0001'"],
    ['章节 混剪', "'章节 混剪'"],
    ["\\'", "'\\\\\\''"]
  ])('%j → %s', (text, lua) => {
    expect(luaString(text)).toBe(lua);
  });
  it('console command', () => {
    expect(consoleCommand("/tmp/it's.lua")).toBe("dofile('/tmp/it\\'s.lua')");
  });
});


const item = (n: number): TaskItem => ({ sequence: { chapters: [{ videos: [{ path: `/v/${n}.mp4` }] }], n } as never, deliverTime: null });

function setup(status: (n: number) => number = () => 200) {
  const files = new MemoryFiles();
  const requests: Array<{ path: string; body: unknown }> = [];
  let uuid = 0;
  const ports: ResolvePorts = {
    post: async (path, body) => {
      requests.push({ path, body });
      const s = status(requests.length);
      return new Response(s === 200 ? `timeline ${requests.length}` : '{"message":"no"}', { status: s });
    },
    checkExportFolder: async (folder) => folder === '/exports',
    exportFolder: '/exports',
    scriptFolder: '/run',
    files,
    now: () => new Date(2024, 2, 7, 9, 5),
    uuid: () => `u${++uuid}`
  };
  const progress: number[] = [];
  const run: ResolveRunInput = {
    displayName: '章节混剪',
    route: TIMELINE_ROUTES[CHAPTER_DUB],
    items: [item(1), item(2), item(3)],
    mediaPaths: ['/v/1.mp4', '/v/2.mp4', '/v/3.mp4'],
    settings: { resolution: '1080p', encoder: 'H264', format: 'MP4', fps: '60' },
    ratio: { w: 9, h: 16 },
    twoStep: false,
    onProgress: (n) => progress.push(n)
  };
  return { files, requests, ports, run, progress };
}

describe('DaVinci Resolve automation', () => {
  it('three items, the second answered 500: 1.otio and 3.otio, two timelines, the second item not exported', async () => {
    const { files, requests, ports, run, progress } = setup((n) => (n === 2 ? 500 : 200));
    const r = (await buildResolveCommands(run, ports))!;
    expect(requests.map((q) => q.path)).toEqual(Array(3).fill('/davinci-resolve/compose-chapter-dub'));
    expect(requests[0].body).toEqual({ sequence: run.items[0].sequence, fps: 60 });
    expect(progress).toEqual([0, 1, 2]);
    expect(r.folder).toBe('/exports/章节混剪_3月7日9时5分');
    expect(r.timelines).toEqual(['/exports/章节混剪_3月7日9时5分/1.otio', '/exports/章节混剪_3月7日9时5分/3.otio']);
    expect(files.files.get(r.timelines[1])).toBe('timeline 3');
    expect(r.exported).toEqual([0, 2]);
    expect(r.failedCount).toBe(1);
    expect(r.commands).toEqual(["dofile('/run/u1.lua')"]);
    expect(files.files.get('/run/u1.lua')!.split('\n')).toEqual([
      "package.path = '/run/?.lua' .. ';' .. package.path",
      "local utils = require('utils')",
      "local otioPaths = {'/exports/章节混剪_3月7日9时5分/1.otio', '/exports/章节混剪_3月7日9时5分/3.otio'}",
      "local mediaPaths = {'/v/1.mp4', '/v/2.mp4', '/v/3.mp4'}",
      'utils.clearProject()',
      "utils.import('1080', '1920', '60', mediaPaths, otioPaths)",
      "utils.render('H264', 'MP4', '/exports/章节混剪_3月7日9时5分')"
    ]);
    expect(files.copies).toEqual([['/app/utils.lua', '/run/utils.lua']]);
  });

  it('with the two-step flag the second script holds only the preamble and the render line; a second run reuses utils.lua and a new folder', async () => {
    const { files, ports, run } = setup();
    await buildResolveCommands(run, ports);
    const r = (await buildResolveCommands({ ...run, twoStep: true, route: TIMELINE_ROUTES[FULL_DUB], displayName: '整段配音混剪' }, ports))!;
    expect(r.folder).toBe('/exports/整段配音混剪_3月7日9时5分');
    expect(r.commands).toEqual(["dofile('/run/u2.lua')", "dofile('/run/u3.lua')"]);
    expect(files.files.get('/run/u2.lua')).not.toContain('utils.render');
    expect(files.files.get('/run/u3.lua')!.split('\n')).toEqual([
      "package.path = '/run/?.lua' .. ';' .. package.path",
      "local utils = require('utils')",
      "utils.render('H264', 'MP4', '/exports/整段配音混剪_3月7日9时5分')"
    ]);
    expect(files.copies).toHaveLength(1);
    const again = (await buildResolveCommands(run, ports))!;
    expect(again.folder).toBe('/exports/章节混剪_3月7日9时5分 (1)');
  });

  it('no picked item, a failed export-folder check and a bad ratio end before anything is requested or written', async () => {
    const { files, requests, ports, run } = setup();
    await expect(buildResolveCommands({ ...run, items: [] }, ports)).rejects.toThrow(NO_PICK_TEXT);
    expect(await buildResolveCommands(run, { ...ports, exportFolder: '/gone' })).toBeNull();
    await expect(buildResolveCommands({ ...run, ratio: { w: 2, h: 1 } }, ports)).rejects.toThrow(INVALID_RESOLUTION_TEXT);
    expect(requests).toEqual([]);
    expect([...files.dirs]).toEqual(['/exports', '/run']);
    expect(files.files.size).toBe(1);
  });

  it('all requests failing: the network message and no script', async () => {
    const { files, ports, run } = setup(() => 502);
    await expect(buildResolveCommands(run, ports)).rejects.toThrow(ALL_FAILED_TEXT);
    expect(files.scripts()).toEqual([]);
  });

  it.each([
    ['every request failing', () => async () => new Response('no', { status: 502 }), ALL_FAILED_TEXT],
    [
      'the token refused at the first request',
      () => createAccountApi(async () => new Response('{}', { status: 401 }), writable('tok'), (p) => 'http://service/api' + p).post,
      SESSION_EXPIRED
    ],
    ['no request sent', () => () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch']
  ] as const)('%s leaves no empty dated folder in the export folder', async (_what, post, message) => {
    const { files, ports, run } = setup();
    await expect(buildResolveCommands(run, { ...ports, post: post() })).rejects.toThrow(message);
    expect([...files.dirs]).toEqual(['/exports', '/run']);
  });

  it('a rejected token stops the run, forgets the token, and keeps the timelines written before', async () => {
    const { files, ports, run } = setup();
    const token = writable('tok');
    let calls = 0;
    const api = createAccountApi(
      async (_url, init) => {
        calls++;
        expect((init!.headers as Record<string, string>).Authorization).toBe('Bearer tok');
        return new Response(calls === 2 ? '{}' : 'timeline', { status: calls === 2 ? 401 : 200 });
      },
      token,
      (p) => 'http://service/api' + p
    );
    await expect(buildResolveCommands(run, { ...ports, post: api.post })).rejects.toThrow(SESSION_EXPIRED);
    let now = 'x';
    token.subscribe((v) => (now = v))();
    expect(now).toBe('');
    expect(calls).toBe(2);
    expect(files.files.has('/exports/章节混剪_3月7日9时5分/1.otio')).toBe(true);
    expect(files.scripts()).toEqual([]);
  });

  it('a request that cannot be sent fails the run; a missing utils.lua resource fails it too', async () => {
    const { ports, run, files } = setup();
    await expect(buildResolveCommands(run, { ...ports, post: () => Promise.reject(new TypeError('Failed to fetch')) })).rejects.toThrow('Failed to fetch');
    files.files.delete('/app/utils.lua');
    files.files.delete('/run/utils.lua');
    await expect(buildResolveCommands(run, ports)).rejects.toThrow(/utils\.lua is missing/);
  });
});

describe('legacy join', () => {
  const clip = (path: string) => ({ path });
  const items: TaskItem[] = [
    { sequence: { chapters: [{ videos: [clip('/n/long.mp4'), clip('/n/long.mp4')] }, { videos: [clip('/v/b.mp4')] }] } as never, deliverTime: null },
    { sequence: { chapters: [{ videos: [clip('/v/c.mp4')] }, { videos: [] }] } as never, deliverTime: null }
  ];

  function ports(o: Partial<LegacyJoinPorts> = {}) {
    const log: string[] = [];
    const p: LegacyJoinPorts = {
      confirm: async () => (log.push('confirm'), true),
      checkExportFolder: async () => (log.push('check'), true),
      exportFolder: '/exports',
      openProgress: () => log.push('open'),
      updateProgress: (x) => log.push('progress ' + x.progress),
      closeProgress: () => log.push('close'),
      join: async (sequences, outputDirPath, onProgress) => {
        log.push(`join ${sequences.length} into ${outputDirPath}`);
        onProgress({ name: 'x', count: 1, progress: 0.5, totalCount: 1, totalProgress: 0.5 });
        return { ok: true, payload: { outputPath: '/exports/旧版原创混剪_3月7日9时5分' } };
      },
      save: async () => void log.push('save'),
      delivered: (path) => log.push('delivered ' + path),
      ...o
    };
    return { p, log };
  }

  it('runs the join of the picked sequences, saves the table and opens the success dialog', async () => {
    const { p, log } = ports();
    expect(await deliverVideo(items, p)).toBe(true);
    expect(log).toEqual(['confirm', 'check', 'open', 'join 2 into /exports', 'progress 0.5', 'save', 'close', 'delivered /exports/旧版原创混剪_3月7日9时5分']);
  });

  it('does nothing on cancel, stops on a failed folder check, saves nothing after a failed job, closes the dialog on a refused request', async () => {
    const cancel = ports({ confirm: async () => false });
    expect(await deliverVideo(items, cancel.p)).toBe(false);
    expect(cancel.log).toEqual([]);
    const noFolder = ports({ checkExportFolder: async () => false });
    expect(await deliverVideo(items, noFolder.p)).toBe(false);
    expect(noFolder.log).toEqual(['confirm']);
    const failed = ports({ join: async () => ({ ok: false, payload: { name: 'DurationError' } }) });
    expect(await deliverVideo(items, failed.p)).toBe(false);
    expect(failed.log).toEqual(['confirm', 'check', 'open']);
    const refused = ports({ join: async () => Promise.reject(new Error('参数 assetPathOrders[0][0] 的值无效：（空）')) });
    await expect(deliverVideo(items, refused.p)).rejects.toThrow(/assetPathOrders/);
    expect(refused.log).toEqual(['confirm', 'check', 'open', 'close']);
    await expect(deliverVideo([], ports().p)).rejects.toThrow(NO_PICK_TEXT);
  });
});
