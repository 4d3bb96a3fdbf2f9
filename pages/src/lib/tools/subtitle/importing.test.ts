import { describe, expect, it } from 'vitest';
import {
  classifyImport,
  findDuplicateNames,
  generateUniqueFileName,
  importAssets,
  importFailureMessage,
  ratioFailureMessage,
  ratioOf,
  type ImportPorts
} from './importing';
import { record } from './testRecords';
import { createWorkspace, type VideoRecord } from './workspace';

describe('import classification', () => {
  it.each([
    ['exactly 500 MiB and 300 s', { size: 524_288_000, duration: 300 }, null],
    ['one byte more', { size: 524_288_001, duration: 300 }, 'overLimit'],
    ['a fraction of a second more', { size: 1, duration: 300.001 }, 'overLimit'],
    ['no video stream', { video: false }, 'noVideo'],
    ['no video stream and too long: the limit is tested first', { video: false, duration: 301 }, 'overLimit'],
    ['av1', { codec: 'av1' }, 'codec'],
    ['AV1 in capitals', { codec: 'AV1' }, 'codec'],
    ['hevc', { codec: 'hevc' }, null]
  ])('%s', (_n, o, group) => {
    const { accepted, groups } = classifyImport([record('/v/a.mp4', o)], [], []);
    const where = Object.entries(groups).find(([, paths]) => paths.length)?.[0] ?? null;
    expect(where).toBe(group);
    expect(accepted.length).toBe(group ? 0 : 1);
  });

  it('a path with an emoji is refused; an av1 file with one lands under the codec only', () => {
    const { groups } = classifyImport([record('/v/🎬/a.mp4'), record('/v/😀b.mp4', { codec: 'av1' })], [], []);
    expect(groups.emoji).toEqual(['/v/🎬/a.mp4']);
    expect(groups.codec).toEqual(['/v/😀b.mp4']);
  });

  it('skips paths already imported or repeated, and lists unreadable files apart', () => {
    const { accepted, groups } = classifyImport(
      [record('/v/a.mp4'), record('/v/b.mp4'), record('/v/b.mp4')],
      ['/v/broken.mp4', '/v/old.mp4'],
      ['/v/a.mp4', '/v/old.mp4']
    );
    expect(accepted.map((r) => r.original.path)).toEqual(['/v/b.mp4']);
    expect(groups.unreadable).toEqual(['/v/broken.mp4']);
  });

  it('the failure message lists the groups in their fixed order', () => {
    const { groups } = classifyImport(
      [
        record('/v/long.mp4', { duration: 400 }),
        record('/v/audio.m4a', { video: false }),
        record('/v/big.mp4', { size: 6e8 }),
        record('/v/a😀.mp4'),
        record('/v/av1.mp4', { codec: 'av1' })
      ],
      ['/v/x.bin'],
      []
    );
    expect(importFailureMessage(groups)).toBe(
      '以下素材导入失败，原因：\n' +
        '无视频流：\n/v/audio.m4a\n' +
        '文件体积或时长超出限制：\n/v/long.mp4, /v/big.mp4\n' +
        '不支持的视频流编码：\n/v/av1.mp4\n' +
        '文件名包含非法字符（可能包含emoji）：\n/v/a😀.mp4\n' +
        '无法读取的文件：\n/v/x.bin'
    );
    expect(importFailureMessage(classifyImport([record('/v/ok.mp4')], [], []).groups)).toBeNull();
  });
});

describe('ratio rule', () => {
  const r = (p: string, w: number, h: number) => record(p, { width: w, height: h });

  it('1920×1080 and 1280×720 agree', () => {
    expect(ratioFailureMessage(null, [r('/a', 1920, 1080), r('/b', 1280, 720)])).toBeNull();
    expect(ratioFailureMessage({ w: 16, h: 9 }, [r('/b', 1280, 720)])).toBeNull();
  });

  it('a video added later must share the workspace ratio', () => {
    expect(ratioFailureMessage({ w: 16, h: 9 }, [r('/ok', 1280, 720), r('/v/p.mp4', 1080, 1920)])).toBe(
      '导入素材的比例，与已导入素材的比例不统一。已导入素材的比例均为16:9。\n/v/p.mp4 的比例为 9:16'
    );
  });

  // Stored sizes with the display matrix's degrees: the ratio is the displayed one.
  const turned = (p: string, w: number, h: number, rotation: number) => record(p, { width: w, height: h, rotation });
  it.each([
    ['a phone clip beside a 16:9 clip', [turned('/v/phone.mp4', 1920, 1080, -90), r('/v/wide.mp4', 1920, 1080)],
      '导入素材的比例不统一：\n/v/wide.mp4 的比例为 16:9\n/v/phone.mp4 的比例为 9:16'],
    ['turned the other way beside a 16:9 clip', [turned('/v/phone.mp4', 1920, 1080, 90), r('/v/wide.mp4', 1280, 720)],
      '导入素材的比例不统一：\n/v/wide.mp4 的比例为 16:9\n/v/phone.mp4 的比例为 9:16'],
    ['a phone clip beside a portrait clip', [turned('/v/phone.mp4', 1920, 1080, -90), r('/v/tall.mp4', 720, 1280)], null],
    ['upside down beside a 16:9 clip', [turned('/v/down.mp4', 1920, 1080, 180), r('/v/wide.mp4', 1280, 720)], null],
    ['two phone clips turned either way', [turned('/v/a.mp4', 1920, 1080, -90), turned('/v/b.mp4', 1280, 720, 270)], null]
  ])('%s', (_, records, message) => {
    expect(ratioFailureMessage(null, records)).toBe(message);
  });

  it.each([
    [turned('/v/phone.mp4', 1920, 1080, -90), { w: 9, h: 16 }],
    [turned('/v/phone.mp4', 1920, 1080, 180), { w: 16, h: 9 }],
    [r('/v/tall.mp4', 1080, 1920), { w: 9, h: 16 }]
  ])('%# the ratio of a task is the displayed one', (rec, ratio) => {
    expect(ratioOf(rec)).toEqual(ratio);
    expect(ratioFailureMessage(ratio, [rec])).toBeNull();
  });

  it('a phone clip added to a 16:9 workspace is refused', () => {
    expect(ratioFailureMessage({ w: 16, h: 9 }, [turned('/v/phone.mp4', 1920, 1080, -90)])).toBe(
      '导入素材的比例，与已导入素材的比例不统一。已导入素材的比例均为16:9。\n/v/phone.mp4 的比例为 9:16'
    );
  });

  it('a first import names the disagreeing files, then the first', () => {
    expect(ratioFailureMessage(null, [r('/a', 1920, 1080), r('/b', 1920, 1088), r('/c', 1280, 720)])).toBe(
      '导入素材的比例不统一：\n/b 的比例为 30:17\n/a 的比例为 16:9'
    );
  });
});

describe('names', () => {
  it.each([
    [[], ['a.mp4'], 'a.mp4'],
    [['a.mp4'], ['a.mp4'], 'a (1).mp4'],
    [['a.mp4', 'a (1).mp4'], ['a.mp4'], 'a (2).mp4'],
    [['a (1).mp4'], ['a.mp4'], 'a.mp4'],
    [[], ['noext'], 'noext']
  ])('taken %j: %j becomes %s', (taken, [file], expected) => {
    const dot = file.lastIndexOf('.');
    const name = dot > 0 ? file.slice(0, dot) : file;
    const ext = dot > 0 ? file.slice(dot) : '';
    const set = new Set(taken);
    expect(generateUniqueFileName(name, ext, set)).toBe(expected);
    expect(set.has(expected)).toBe(true);
  });

  it('duplicates in the order found: existing tasks, repeats, the queue; each once', () => {
    expect(findDuplicateNames(['b.mp4'], ['a.mp4', 'b.mp4', 'a.mp4', 'c.mp4'], ['c.mp4', 'b.mp4', 'z.mp4'])).toEqual([
      'b.mp4',
      'a.mp4',
      'c.mp4'
    ]);
  });
});

/** Ports over a table of records; paths missing from the table cannot be probed. */
function ports(records: VideoRecord[], o: { queue?: string[]; confirm?: boolean; checkFails?: boolean } = {}) {
  const byPath = new Map(records.map((r) => [r.original.path, r]));
  const log: string[] = [];
  let n = 0;
  const p: ImportPorts = {
    listDeepFiles: async (paths) => paths,
    probe: async (path) => {
      const r = byPath.get(path);
      if (!r) throw new Error('ffprobe execution failed: x');
      return r;
    },
    checkDuplicateFileNames: async (names) => {
      log.push('check ' + names.join(','));
      if (o.checkFails) throw new Error('网络错误');
      return (o.queue ?? []).filter((q) => names.includes(q));
    },
    confirm: async (q) => (log.push('confirm ' + q.content.split('\n\n')[0].replace(/\n/g, ',')), o.confirm ?? true),
    progress: {
      open: () => log.push('open'),
      update: (u) => log.push(`${u.name} ${u.count}/${u.totalCount}`),
      close: () => log.push('close')
    },
    newId: () => `t${++n}`
  };
  return { p, log };
}

describe('importAssets', () => {
  it('imports, names uniquely against the queue, sets the ratio and the current task', async () => {
    const ws = createWorkspace();
    const recs = [record('/x/a.MP4'), record('/y/a.mp4', { width: 1280, height: 720 }), record('/y/b.mp4')];
    const { p, log } = ports(recs, { queue: ['b.mp4'] });
    const added = await importAssets(ws, recs.map((r) => r.original.path), p);
    expect(added.map((t) => t.fileName)).toEqual(['a.mp4', 'a (1).mp4', 'b (1).mp4']);
    expect(ws.tasks.map((t) => t.displayName)).toEqual(['a.mp4', 'a (1).mp4', 'b (1).mp4']);
    expect(ws.ratio).toEqual({ w: 16, h: 9 });
    expect(ws.currentTaskId).toBe('t1');
    expect(log).toEqual([
      'open',
      '正在导入 1/3',
      '正在导入 2/3',
      '正在导入 3/3',
      'close',
      'check a.mp4,a.mp4,b.mp4',
      'confirm a.mp4,b.mp4'
    ]);
  });

  it('declining the duplicate question adds nothing', async () => {
    const ws = createWorkspace();
    const recs = [record('/x/a.mp4'), record('/y/a.mp4')];
    await importAssets(ws, recs.map((r) => r.original.path), ports(recs, { confirm: false }).p);
    expect(ws.tasks).toEqual([]);
  });

  it('one refused or unreadable file refuses the whole import', async () => {
    const ws = createWorkspace();
    const recs = [record('/v/a.mp4'), record('/v/b.mp4')];
    await expect(importAssets(ws, ['/v/a.mp4', '/v/b.mp4', '/v/c.txt'], ports(recs).p)).rejects.toThrow(
      '以下素材导入失败，原因：\n无法读取的文件：\n/v/c.txt'
    );
    expect(ws.tasks).toEqual([]);
  });

  it('a later import of another ratio adds nothing; the same paths again add nothing silently', async () => {
    const ws = createWorkspace();
    const recs = [record('/v/a.mp4'), record('/v/p.mp4', { width: 1080, height: 1920 })];
    const { p, log } = ports(recs);
    await importAssets(ws, ['/v/a.mp4'], p);
    await expect(importAssets(ws, ['/v/p.mp4'], p)).rejects.toThrow('/v/p.mp4 的比例为 9:16');
    log.length = 0;
    expect(await importAssets(ws, ['/v/a.mp4'], p)).toEqual([]);
    expect(log.filter((l) => l.startsWith('check') || l.startsWith('confirm'))).toEqual([]);
    expect(ws.tasks.map((t) => t.fileName)).toEqual(['a.mp4']);
  });

  it('a failed duplicate check fails the import with its reason', async () => {
    const ws = createWorkspace();
    const recs = [record('/v/a.mp4')];
    await expect(importAssets(ws, ['/v/a.mp4'], ports(recs, { checkFails: true }).p)).rejects.toThrow(
      '检查任务队列中的重名文件失败：网络错误'
    );
    expect(ws.tasks).toEqual([]);
  });
});
