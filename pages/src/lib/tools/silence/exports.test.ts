import { describe, expect, it } from 'vitest';
import type { Progress } from '../../buses';
import type { FileSystemPorts } from './editors';
import { decipherText } from '../../files/cipher';
import { parseNotation, writeNotationFile } from '../../files/notation';
import type { TextFiles } from '../../files/textFiles';
import { mediaRoutes } from '../../media/client';
import {
  EXPORT_FORMATS,
  buildNotation,
  deliverClipsRequest,
  deliverMediaRequest,
  notationPath,
  outputFolders,
  runExport,
  type ExportContext,
  type ExportFormat,
  type ExportPorts,
  type ExportTask
} from './exports';
import type { SilenceClip } from '../../media/types';
import { fakeMediaClient, mediaRecord } from './testing';

const clips: SilenceClip[] = [
  { start: 0, duration: 0, keep: true },
  { start: 0, duration: 1.25, keep: false },
  { start: 1.25, duration: 3.5, keep: true },
  { start: 4.75, duration: 0, keep: false },
  { start: 4.75, duration: 2, keep: true }
];

describe('media-service requests', () => {
  it('cut media: clips of positive length only, kept and dropped alike; accurate in the only-trim-ends mode', () => {
    expect(deliverMediaRequest({ id: 'a1', clips, onlyTrimEnds: true }, '/out')).toEqual({
      assetId: 'a1',
      clips: [clips[1], clips[2], clips[4]],
      outputDirPath: '/out',
      accurate: true
    });
  });

  it.each([
    ['flat', true],
    ['hierarchy', false],
    ['beside_asset', false]
  ])('clip folders in mode %s: all clips, flat %s', (mode, flat) => {
    expect(deliverClipsRequest({ id: 'a1', clips }, '/out', mode)).toEqual({ assetId: 'a1', clips, outputDirPath: '/out', flat });
  });

  it('never sends a number that is not finite', () => {
    expect(() => deliverMediaRequest({ id: 'a', clips: [{ start: NaN, duration: 1, keep: true }], onlyTrimEnds: false }, '/o')).toThrow(
      '参数 clips[0].start 的值无效：NaN'
    );
  });

  it('sends plain clips, without anything the editor attached', () => {
    const marked = [{ start: 0, duration: 1, keep: true, extra: 1 } as SilenceClip];
    expect(deliverClipsRequest({ id: 'a', clips: marked }, '/o', 'flat').clips[0]).toEqual({ start: 0, duration: 1, keep: true });
  });

  it('offers the seven formats, media first', () => {
    expect(EXPORT_FORMATS.map((f) => f.value)).toEqual(['media', 'notation', 'clips', 'premiere', 'fcp', 'resolve', 'jianying']);
    expect(EXPORT_FORMATS[1]).toEqual({ value: 'notation', name: '导出高速中转文件', description: '可导入其他工作流，请保证素材完整。' });
  });
});

describe('media notations', () => {
  const asset = mediaRecord({ base: 'talk.m4a', type: 'audio' });
  it('one clip per kept clip (zero-length ones too), the kept total as duration', () => {
    const n = buildNotation({ asset, clips }, '4f6c0c1e-7a7e-4d43-9d55-0e6f3f7b8a10');
    expect([n.id, n.type, n.isNotation, n.duration]).toEqual(['4f6c0c1e-7a7e-4d43-9d55-0e6f3f7b8a10', 'audio', true, 5.5]);
    expect(n.clips.map((c) => [c.start, c.end])).toEqual([
      [0, 0],
      [1.25, 4.75],
      [4.75, 6.75]
    ]);
  });

  it('snapshots the source record with camelCase keys in order and nothing else', () => {
    const c = buildNotation({ asset, clips: [clips[2]] }, 'id').clips[0];
    expect(Object.keys(c)).toEqual(['info', 'infoSum', 'original', 'audioCount', 'videoCount', 'type', 'start', 'end', 'speed', 'muted', 'volume', 'flipX', 'flipY', 'rotate', 'zoom']);
    expect(c.info.audioStreams[0]).toEqual({ codecName: 'aac', duration: 12.5, bitRate: 128000, sampleFmt: 'fltp', sampleRate: 48000, channels: 2, channelLayout: 'stereo', bitsPerSample: 0 });
    expect(c.info.format).toEqual({ startTime: 0, duration: 12.5, bitRate: 900000, minDuration: 12.5, startTimeCode: '00:00:00:00' });
    expect(c.original).toEqual({ path: '/home/u/录音/talk.m4a', dir: '/home/u/录音', base: 'talk.m4a', ext: '.m4a', name: 'talk', size: 123456 });
    expect([c.speed, c.muted, c.volume, c.flipX, c.flipY, c.rotate, c.zoom]).toEqual([1, false, 1, false, false, 0, 1]);
    const text = JSON.stringify(c);
    expect(text).not.toContain('audioCaches');
    expect(text).not.toContain('"id"');
  });

  it('snapshots a video stream', () => {
    const c = buildNotation({ asset: mediaRecord(), clips: [clips[2]] }, 'id').clips[0];
    expect(c.info.videoStreams[0]).toEqual({ codecName: 'h264', duration: 12.5, bitRate: 800000, fps: 29.97, width: 1080, height: 1920, pixFmt: 'yuv420p', rawRotation: 0 });
  });

  it('is empty with duration 0 when nothing was kept', () => {
    const n = buildNotation({ asset, clips: [{ start: 0, duration: 3, keep: false }] }, 'id');
    expect([n.clips, n.duration]).toEqual([[], 0]);
  });

  it('is named after the whole file name', () => {
    expect(notationPath('/out/a', 'talk.m4a')).toBe('/out/a/talk.m4a.mrvmn');
    expect(notationPath('/', 'talk')).toBe('/talk.mrvmn');
  });

  it('is enciphered before it is written, replacing an earlier file', async () => {
    const written = new Map<string, string>([['/o/talk.m4a.mrvmn', 'earlier']]);
    const files: TextFiles = {
      readTextFile: async (p) => written.get(p)!,
      writeTextFile: async (p, t) => void written.set(p, t),
      exists: async (p) => written.has(p)
    };
    const n = buildNotation({ asset, clips }, 'id-2');
    await writeNotationFile(notationPath('/o', 'talk.m4a'), n, { files, passPhrase: '试验口令abc' });
    expect([...written.keys()]).toEqual(['/o/talk.m4a.mrvmn']);
    const text = written.get('/o/talk.m4a.mrvmn')!;
    expect(Object.keys(JSON.parse(text))).toEqual(['st', 'iv', 'ct']);
    expect(parseNotation(await decipherText(text, '试验口令abc'))).toEqual(n);
  });

  it('refuses a kept clip whose times are not finite', () => {
    expect(() => buildNotation({ asset, clips: [{ start: Infinity, duration: 1, keep: true }] }, 'id')).toThrow('数值无效');
  });
});

function exportTask(id: string, dir: string, over: Partial<ExportTask> = {}): ExportTask {
  const asset = mediaRecord({ id, dir, base: id + '.mp4' });
  return { id, asset, duration: 12.5, fps: 29.97, channelCount: 2, clips, onlyTrimEnds: false, ...over };
}

describe('output folders', () => {
  const tasks = [exportTask('x', '/a/b/x'), exportTask('z', '/a/b/y/z')];
  it.each([
    ['hierarchy', ['/out/x', '/out/y/z']],
    ['flat', ['/out', '/out']],
    ['beside_asset', ['/a/b/x', '/a/b/y/z']],
    ['unknown', ['/out', '/out']]
  ])('%s', (mode, dirs) => {
    expect(outputFolders(tasks, mode, '/out')).toEqual(dirs);
  });

  it('one task in hierarchy mode lands in the export folder itself', () => {
    expect(outputFolders([tasks[1]], 'hierarchy', '/out')).toEqual(['/out']);
  });
});

/** Ports that record what an export does; `failJob` makes that job index fail. */
function fakePorts(
  opts: {
    folderOk?: boolean;
    failJob?: number;
    platform?: string;
    webStatus?: number;
    mode?: string;
    exportFolder?: string;
    /** Records whose files the media service finds changed since their import. */
    changed?: string[];
    /** The result a job names (by record id); "/out/r-<id>" unless given. */
    outputPath?: (id: string) => string;
  } = {}
) {
  const log: string[] = [];
  const progress: Progress[] = [];
  const written = new Map<string, string>();
  const dirs = new Set(['/out', '/home/u/录音', '/a/b/x', '/a/b/y/z']);
  let job = 0;
  const fs: FileSystemPorts = {
    allowDir: async () => {},
    exists: async (p) => dirs.has(p),
    mkdir: async (p) => {
      log.push('mkdir ' + p);
      dirs.add(p);
    },
    writeText: async (p, t) => {
      log.push('write ' + p);
      written.set(p, t);
    }
  };
  const media = fakeMediaClient((route, request) => {
    if (route === mediaRoutes.silence.checkAssets) {
      const ids = (request as { assetIds: string[] }).assetIds;
      log.push(`sources ${ids.join(',')}`);
      const changed = ids.find((id) => opts.changed?.includes(id));
      return changed ? { ok: false, payload: { message: `/a/b/${changed}.mp4 has changed since it was imported` } } : { ok: true, payload: { assetIds: ids } };
    }
    const i = job++;
    log.push(`job ${route} ${(request as { assetId: string }).assetId}`);
    const id = (request as { assetId: string }).assetId;
    return i === opts.failJob ? { ok: false } : { ok: true, payload: { outputPath: opts.outputPath?.(id) ?? '/out/r-' + id } };
  });
  const ports: ExportPorts = {
    batch: {
      exportFolder: () => opts.exportFolder ?? '/out',
      outputMode: () => opts.mode ?? 'hierarchy',
      checkExportFolder: async (f) => (log.push('check ' + f), opts.folderOk ?? true),
      makeFolder: async (p) => void log.push('makeFolder ' + p),
      progress: { open: () => log.push('progress open'), update: (p) => progress.push(p), close: () => log.push('progress close') },
      publish: (event, result) => log.push(`emit ${event} ${JSON.stringify(result)}`)
    },
    brief: { open: () => log.push('brief open'), update: (p) => log.push(`brief ${p.name} ${p.count}/${p.totalCount}`), close: () => log.push('brief close') },
    media: media.client,
    writeNotation: async (path, notation) => {
      log.push('notation ' + path);
      written.set(path, JSON.stringify(notation));
    },
    randomId: () => 'uuid-' + job++,
    web: {
      fetch: async (url) => {
        log.push('post ' + url);
        const status = opts.webStatus ?? 200;
        return new Response(status === 200 ? (url.includes('jianying') ? '{"draftMetaInfo":{},"draftContent":{}}' : '<doc/>') : '', { status });
      },
      apiUrl: (p) => 'http://ws/api' + p
    },
    fs,
    draft: { platform: opts.platform ?? 'linux', homeDir: async () => '/Users/u', localDataDir: async () => 'C:\\L' }
  };
  return { ports, log, progress, written, sent: media.sent };
}

const ctx = (over: Partial<ExportContext> = {}): ExportContext => ({
  tasks: [exportTask('x', '/a/b/x'), exportTask('z', '/a/b/y/z')],
  preserveSilentClips: false,
  enableSilentClips: true,
  ...over
});

describe('cut media of files of one name', () => {
  const task = (id: string, dir: string, base: string, type: 'audio' | 'video' = 'video'): ExportTask =>
    exportTask(id, dir, { asset: mediaRecord({ id, dir, base, type }) });
  // Two files of one folder tree exported flat into /out. The media service names each
  // result apart (a later source of one name takes its own variant) and the page keeps
  // what it answers: nothing is copied aside, and the batch is whole.
  it.each([
    ['a.webm (VP9 and Opus) and a.mp4', 'a.webm', 'video', 'a.mp4', 'video', '/out/mrv_a.mp4', '/out/mrv_a-5b1c07e2.mp4'],
    ['a.mkv and a.mp4 (both become .mp4)', 'a.mkv', 'video', 'a.mp4', 'video', '/out/mrv_a.mp4', '/out/mrv_a-0c6d1f3a.mp4'],
    ['two cards\' 00000.MTS', '00000.MTS', 'video', '00000.MTS', 'video', '/out/mrv_00000.mp4', '/out/mrv_00000-9e0a4b11.mp4'],
    ['a.aac and a.m4a', 'a.aac', 'audio', 'a.m4a', 'audio', '/out/mrv_a.m4a', '/out/mrv_a-77d0c2a9.m4a'],
    ['a.mkv and b.mkv', 'a.mkv', 'video', 'b.mkv', 'video', '/out/mrv_a.mp4', '/out/mrv_b.mp4']
  ] as const)('%s', async (_, first, firstType, second, secondType, firstResult, secondResult) => {
    const f = fakePorts({ mode: 'flat', outputPath: (id) => (id === 'x' ? firstResult : secondResult) });
    const copies: string[] = [];
    f.ports.batch.copyFile = async (from, to) => void copies.push(`${from} -> ${to}`);
    f.ports.batch.exists = async () => false;
    const tasks = [task('x', '/a/b/x', first, firstType), task('z', '/a/b/y/z', second, secondType)];
    expect(await runExport('media', ctx({ tasks }), f.ports)).toBe('done');
    expect(copies).toEqual([]);
    expect(f.log.filter((l) => l.startsWith('emit'))).toEqual(['emit Media {"outputPath":"/out","text":""}']);
  });

  it('a result that a later one replaced is counted and named with its reason', async () => {
    // A service that gives both results one name (a.webm's and a.mp4's both mrv_a.mp4).
    const f = fakePorts({ mode: 'flat', outputPath: () => '/out/mrv_a.mp4' });
    const tasks = [task('x', '/a/b/x', 'a.webm'), task('z', '/a/b/y/z', 'a.mp4')];
    expect(await runExport('media', ctx({ tasks }), f.ports)).toBe('failed');
    const emitted = f.log.filter((l) => l.startsWith('emit'));
    expect(emitted).toEqual([
      'emit Media ' + JSON.stringify({ outputPath: '/out', text: '共 2 个文件，其中 1 个导出失败。\na.webm：导出的 mrv_a.mp4 被 a.mp4 的导出结果覆盖' })
    ]);
  });

  it('clip folders keep their names apart themselves', async () => {
    const f = fakePorts({ mode: 'flat' });
    const copies: string[] = [];
    f.ports.batch.copyFile = async (from, to) => void copies.push(`${from} -> ${to}`);
    f.ports.batch.exists = async () => false;
    const tasks = [task('x', '/a/b/x', 'a.mkv'), task('z', '/a/b/y/z', 'a.mp4')];
    expect(await runExport('clips', ctx({ tasks }), f.ports)).toBe('done');
    expect(copies).toEqual([]);
  });
});

describe('running an export', () => {
  it('cut media: one job per file with batch progress, then "Media"', async () => {
    const f = fakePorts();
    expect(await runExport('media', ctx(), f.ports)).toBe('done');
    expect(f.log).toEqual([
      'progress open',
      'check /out',
      'makeFolder /out/x',
      'job /remove/silence/deliver-media x',
      'makeFolder /out/y/z',
      'job /remove/silence/deliver-media z',
      'progress close',
      'emit Media {"outputPath":"/out","text":""}'
    ]);
    expect(f.progress.map((p) => [p.count, p.totalCount, p.totalProgress])).toEqual([
      [1, 2, 0.25],
      [2, 2, 0.75]
    ]);
    expect(f.sent[0]).toEqual([
      mediaRoutes.silence.deliverMedia,
      { outputDirPath: '/out/x', assetId: 'x', clips: [clips[1], clips[2], clips[4]], accurate: false }
    ]);
  });

  it('stops at a failed job: later files are not exported and no result event is emitted', async () => {
    const f = fakePorts({ failJob: 0, mode: 'flat' });
    expect(await runExport('clips', ctx(), f.ports)).toBe('failed');
    expect(f.log).toEqual(['progress open', 'check /out', 'job /remove/silence/deliver-clips x']);
    expect(f.sent[0][1]).toMatchObject({ outputDirPath: '/out', flat: true, clips });
  });

  it.each(['media', 'clips', 'notation', 'premiere', 'fcp', 'resolve'] as ExportFormat[])('%s does not start without an export folder', async (format) => {
    const f = fakePorts({ folderOk: false });
    expect(await runExport(format, ctx(), f.ports)).toBe('not-started');
    expect(f.log.filter((l) => /^(job|post|notation|write|emit)/.test(l))).toEqual([]);
    expect(f.log.at(-1)).toMatch(/close$/);
  });

  it('notations: brief progress per file, a fresh id each, then "Media"', async () => {
    const f = fakePorts();
    expect(await runExport('notation', ctx(), f.ports)).toBe('done');
    expect(f.log).toEqual([
      'brief open',
      'check /out',
      'sources x,z',
      'brief 正在导出 1/2',
      'notation /out/x/x.mp4.mrvmn',
      'brief 正在导出 2/2',
      'notation /out/y/z/z.mp4.mrvmn',
      'brief close',
      'emit Media {"outputPath":"/out","text":""}'
    ]);
    const ids = [...f.written.values()].map((t) => JSON.parse(t).id);
    expect(JSON.parse(f.written.get('/out/x/x.mp4.mrvmn')!).duration).toBe(5.5);
    expect(new Set(ids).size).toBe(2);
  });

  it('editing programs: creates the missing hierarchy folders and emits the program event', async () => {
    const f = fakePorts();
    expect(await runExport('premiere', ctx(), f.ports)).toBe('done');
    expect(f.log).toEqual([
      'brief open',
      'check /out',
      'sources x,z',
      'brief 正在导出 1/2',
      'post http://ws/api/premiere/remove-silence',
      'mkdir /out/x',
      'write /out/x/x.mp4.xml',
      'brief 正在导出 2/2',
      'post http://ws/api/premiere/remove-silence',
      'mkdir /out/y/z',
      'write /out/y/z/z.mp4.xml',
      'brief close',
      'emit PremiereProject {"outputPath":"/out","text":""}'
    ]);
  });

  it.each([
    ['fcp', 'FCPProject', '.fcpxml'],
    ['resolve', 'ResolveProject', '.otio']
  ] as const)('%s emits %s', async (format, event, ext) => {
    const f = fakePorts({ mode: 'flat' });
    await runExport(format, ctx(), f.ports);
    expect(f.log).toContain(`write /out/x.mp4${ext}`);
    expect(f.log.at(-1)).toBe(`emit ${event} {"outputPath":"/out","text":""}`);
  });

  it('a failed web-service answer ends the export at that file with its status', async () => {
    const f = fakePorts({ webStatus: 502 });
    await expect(runExport('resolve', ctx(), f.ports)).rejects.toThrow('网络连接失败 502');
    expect(f.log.filter((l) => l.startsWith('post'))).toHaveLength(1);
    expect(f.log.some((l) => l.startsWith('emit'))).toBe(false);
  });

  it('Jianying on Linux answers "系统不支持剪映" without an export-folder check', async () => {
    const f = fakePorts({ platform: 'linux', exportFolder: '' });
    await expect(runExport('jianying', ctx(), f.ports)).rejects.toThrow('系统不支持剪映');
    expect(f.log).toEqual(['brief open', 'sources x,z', 'brief 正在导出 1/2']);
  });

  // Built from the page's records: a file changed on disk since it was added is refused by
  // the media service before any request or write, whichever file of the batch it is.
  it.each([
    ['notation', 'x'],
    ['premiere', 'z'],
    ['fcp', 'x'],
    ['resolve', 'z'],
    ['jianying', 'x']
  ] as const)('%s of a changed file (%s) writes nothing and emits nothing', async (format, changed) => {
    const f = fakePorts({ changed: [changed], platform: 'macos' });
    f.ports.fs.exists = async (p) => p.endsWith('com.lveditor.draft') || p === '/out';
    expect(await runExport(format, ctx(), f.ports)).toBe('failed');
    expect(f.log.filter((l) => /^(post|notation|write|mkdir|emit|brief 正在)/.test(l))).toEqual([]);
    expect(f.log.filter((l) => l.startsWith('sources'))).toEqual(['sources x,z']);
    expect(f.log.at(-1)).toBe('brief close');
    expect(f.written.size).toBe(0);
  });

  it('Jianying on macOS needs no export folder and reports with its text', async () => {
    const f = fakePorts({ platform: 'macos', exportFolder: '' });
    f.ports.fs.exists = async (p) => p.endsWith('com.lveditor.draft');
    expect(await runExport('jianying', ctx(), f.ports)).toBe('done');
    expect(f.log.at(-1)).toBe(
      'emit CapCutProject {"outputPath":"","text":"已成功导入剪映，无需手动操作！打开剪映，即可看到。如果没有，请重启剪映。"}'
    );
  });
});
