// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { decipherText, encipherText } from '../../files/cipher';
import {
  CHAPTER_DUB,
  foreignTableText,
  FULL_DUB,
  lengthlessExportText,
  lengthlessOpenedText,
  MOST_NAMED_CLIPS,
  OTHER_WORKFLOW_TEXT,
  taskTableText,
  unreadableTableText,
  type ComposeTool,
  type TaskItem
} from '../../files/taskTable';
import { ALL_FAILED_TEXT, type LegacyJoinPorts } from './resolve';
import { NO_PATH_TEXT, TaskTableStore, type TableStorePorts } from './tableStore.svelte';
import { MemoryFiles } from './testing/files';

const PHRASE = '任务口令abcdefghijklm';
const entry = (path: string) => ({ path, duration: 5, fps: 30, channels: 2, startTimeCode: '', start: 0, end: 5 });
const chapterItem = (n: number, time: string | null = null): TaskItem => ({
  sequence: {
    chapters: [
      {
        dubs: [entry('/m/voice.m4a')],
        handleVideoMode: 'trim-both',
        videos: [{ ...entry(`/m/${n}.mp4`), flipX: false, zoom: 1, transition: 'None' }],
        muteVideo: false
      }
    ],
    bgmList: [entry('/m/song.mp3')],
    handleBGMMode: 'loop',
    bgmVolume: 70,
    bgmStartChapter: 1
  },
  deliverTime: time
});

function setup(tool: ComposeTool = CHAPTER_DUB, status: (n: number) => number = () => 200) {
  const files = new MemoryFiles();
  // What the prober reads of a file: its length in seconds; a file not listed cannot be probed.
  const lengths = new Map<string, number>();
  const probed: string[] = [];
  const log: string[] = [];
  const failures: unknown[] = [];
  const missing: string[][] = [];
  const admitted: string[] = [];
  let posts = 0;
  const legacy: LegacyJoinPorts = {
    confirm: async () => true,
    checkExportFolder: async () => true,
    exportFolder: '/exports',
    openProgress: () => {},
    updateProgress: () => {},
    closeProgress: () => {},
    join: async (sequences) => (log.push(`join ${sequences.length}`), { ok: true, payload: { outputPath: '/exports' } }),
    save: async () => {},
    delivered: () => {}
  };
  const ports: TableStorePorts = {
    files,
    // As the native side: a regular file (one the memory holds) is admitted alone and
    // answered as there; a folder is refused.
    admitMedia: async (p) => {
      if (files.dirs.has(p)) throw new Error('not a regular file: ' + p);
      if (!files.files.has(p)) return false;
      admitted.push(p);
      return true;
    },
    probeLength: async (p) => {
      probed.push(p);
      const length = lengths.get(p);
      if (length === undefined) throw new Error('ffprobe execution failed: ' + p);
      return length;
    },
    passPhrase: PHRASE,
    navigate: (r) => void log.push('navigate ' + r),
    taskListError: (paths) => missing.push(paths),
    brief: { open: () => log.push('brief open'), update: (p) => log.push(`brief ${p.name} ${p.count}/${p.totalCount}`), close: () => log.push('brief close') },
    resolvePorts: () => ({
      post: async () => {
        const s = status(++posts);
        return new Response(s === 200 ? 'otio' : 'no', { status: s });
      },
      checkExportFolder: async () => true,
      exportFolder: '/exports',
      scriptFolder: '/run',
      files,
      now: () => new Date(2024, 2, 7, 9, 5),
      uuid: () => 'script'
    }),
    exportChoices: () => ({ resolution: '1080p', encoder: 'H264', format: 'MP4', fps: 60 }),
    legacyPorts: (save) => ({ ...legacy, save }),
    now: () => new Date('2024-03-07T01:05:00.000Z'),
    reportFailure: (e) => failures.push(e)
  };
  for (const p of ['/m/voice.m4a', '/m/song.mp3', ...Array.from({ length: 12 }, (_, i) => `/m/${i + 1}.mp4`)]) files.files.set(p, 'media');
  return { files, lengths, probed, log, failures, missing, admitted, posts: () => posts, store: new TaskTableStore(tool, ports) };
}

async function writeTable(files: MemoryFiles, path: string, plain: unknown) {
  files.files.set(path, await encipherText(typeof plain === 'string' ? plain : JSON.stringify(plain), PHRASE));
}

async function stored(files: MemoryFiles, path: string) {
  return JSON.parse(await decipherText(files.files.get(path)!, PHRASE));
}

describe('opening a task table', () => {
  it('opens on the table route and takes ratio and items', async () => {
    const { files, log, store } = setup();
    await writeTable(files, '/t/a.mrvtl', taskTableText({ tool: CHAPTER_DUB, ratio: { w: 16, h: 9 }, items: [chapterItem(1), chapterItem(2)] }));
    await store.open('/t/a.mrvtl');
    expect(log).toEqual(['navigate /compose/strict/table']);
    expect(store.content.ratio).toEqual({ w: 16, h: 9 });
    expect(store.rows.map((r) => [r.index, r.picked, r.deliverTime])).toEqual([
      [1, false, null],
      [2, false, null]
    ]);
  });

  it('lists the missing media files and keeps the page empty', async () => {
    const { files, missing, store } = setup();
    files.files.delete('/m/2.mp4');
    files.files.delete('/m/song.mp3');
    await writeTable(files, '/t/a.mrvtl', taskTableText({ tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items: [chapterItem(1), chapterItem(2)] }));
    await store.open('/t/a.mrvtl');
    expect(missing).toEqual([['/m/song.mp3', '/m/2.mp4']]);
    expect(store.rows).toEqual([]);
  });

  it('a crafted table admits only the regular media files it names, one by one, after it opened', async () => {
    const { files, missing, admitted, store } = setup();
    for (const d of ['/home/u', '/home/u/.ssh', '/tmp', '/media']) files.dirs.add(d);
    files.files.set('/home/u/.ssh/id_ed25519', 'key');
    files.files.set('/home/u/.bash_history', 'history');
    files.files.set('/m/clip.MP4', 'media');
    const crafted = chapterItem(1);
    const chapter = (crafted.sequence as { chapters: Array<{ videos: Array<{ path: string }>; dubs: Array<{ path: string }> }> }).chapters[0];
    const named = ['/home/u/.ssh', '/home/u', '/tmp', '/media', '/home/u/.ssh/id_ed25519', '/home/u/.bash_history', '~/.ssh/x.mp4', 'rel/a.mp4', '/m/clip.MP4'];
    chapter.videos.push(...named.map((p) => ({ ...chapter.videos[0], path: p })));
    // A table that does not open admits nothing.
    files.files.set('/t/bad.mrvtl', 'JSON Parse error bait {');
    await expect(store.open('/t/bad.mrvtl')).rejects.toThrow();
    expect(admitted).toEqual([]);
    await writeTable(files, '/t/crafted.mrvtl', taskTableText({ tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items: [crafted] }));
    await store.open('/t/crafted.mrvtl');
    // Folders, files without a media ending and relative paths are never offered for admission.
    expect(admitted).toEqual(['/m/1.mp4', '/m/clip.MP4', '/m/voice.m4a', '/m/song.mp3']);
    expect(missing).toEqual([named.filter((p) => p !== '/m/clip.MP4')]);
    expect(store.rows).toEqual([]);
  });

  it('refuses a table of the other workflow, a file of another pass phrase, and no path', async () => {
    const { files, log, store } = setup();
    await writeTable(files, '/t/full.mrvtl', taskTableText({ tool: FULL_DUB, ratio: { w: 9, h: 16 }, items: [] }));
    await expect(store.open('/t/full.mrvtl')).rejects.toThrow(OTHER_WORKFLOW_TEXT);
    files.files.set('/t/foreign.mrvtl', await encipherText('[]', 'another pass phrase'));
    await expect(store.open('/t/foreign.mrvtl')).rejects.toThrow(foreignTableText('/t/foreign.mrvtl'));
    files.files.set('/t/text.mrvtl', 'JSON Parse error bait {');
    await expect(store.open('/t/text.mrvtl')).rejects.toThrow(foreignTableText('/t/text.mrvtl'));
    await expect(store.open('/t/none.mrvtl')).rejects.toThrow(unreadableTableText('/t/none.mrvtl'));
    // The landing page stays: nothing navigated, nothing taken.
    expect(log).toEqual([]);
    expect(store.path).toBe('');
    expect(store.rows).toEqual([]);
    await expect(setup().store.load()).rejects.toThrow(NO_PATH_TEXT);
  });

  it('the whole-dub store reads the older layouts: a bare list keeps 9:16, the ratio object its ratio', async () => {
    const { files, store } = setup(FULL_DUB);
    const item = { sequence: { chapters: [{ videos: [entry('/m/1.mp4')] }], dubs: [entry('/m/voice.m4a')], bgmList: [] }, deliverTime: null };
    await writeTable(files, '/t/old.mrvtl', [item]);
    await store.open('/t/old.mrvtl');
    expect(store.content.ratio).toEqual({ w: 9, h: 16 });
    await writeTable(files, '/t/older.mrvtl', { widthRatio: 16, heightRatio: 9, taskList: [item, item] });
    await store.open('/t/older.mrvtl');
    expect(store.content.ratio).toEqual({ w: 16, h: 9 });
    expect(store.rows).toHaveLength(2);
    await store.save();
    expect((await stored(files, '/t/older.mrvtl')).tool).toBe(FULL_DUB);
  });
});

describe('picks, saving and exports', () => {
  async function opened(items: TaskItem[], status?: (n: number) => number) {
    const s = setup(CHAPTER_DUB, status);
    await writeTable(s.files, '/t/a.mrvtl', taskTableText({ tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items }));
    await s.store.open('/t/a.mrvtl');
    return s;
  }
  const twelve = () => Array.from({ length: 12 }, (_, i) => chapterItem(i + 1, i < 3 ? '2024-01-01T00:00:00.000Z' : null));

  it('batch selection of 5 in a table of 12 whose first three were exported picks 4 to 8; 2.6 picks 3', async () => {
    const { store } = await opened(twelve());
    store.setPicked(1, true);
    store.pickFirst(5);
    expect(store.rows.filter((r) => r.picked).map((r) => r.index)).toEqual([4, 5, 6, 7, 8]);
    store.pickFirst(2.6);
    expect(store.rows.filter((r) => r.picked).map((r) => r.index)).toEqual([4, 5, 6]);
    expect(store.pickedCount).toBe(3);
  });

  it('saving stamps the picked items, keeps an earlier export time when picked again, clears all picks', async () => {
    const { files, store } = await opened(twelve());
    store.toggle(1);
    store.toggle(4);
    await store.save();
    const t = await stored(files, '/t/a.mrvtl');
    expect(t.items.slice(0, 5).map((i: TaskItem) => i.deliverTime)).toEqual([
      '2024-01-01T00:00:00.000Z',
      '2024-01-01T00:00:00.000Z',
      '2024-01-01T00:00:00.000Z',
      '2024-03-07T01:05:00.000Z',
      null
    ]);
    expect(t.items.some((i: TaskItem) => 'picked' in i)).toBe(false);
    expect(store.pickedCount).toBe(0);
  });

  it('commands: the item whose timeline failed is not marked exported and is counted; all checks clear', async () => {
    const { files, log, store, failures } = await opened([chapterItem(1), chapterItem(2), chapterItem(3)], (n) => (n === 2 ? 500 : 200));
    for (const i of [1, 2, 3]) store.setPicked(i, true);
    expect(await store.makeCommands(false)).toBe(true);
    expect(store.commands).toEqual(["dofile('/run/script.lua')"]);
    expect(store.failedCount).toBe(1);
    expect(log.filter((l) => l.startsWith('brief'))).toEqual(['brief open', 'brief 正在导出 0/3', 'brief 正在导出 1/3', 'brief 正在导出 2/3', 'brief close']);
    // The save runs on its own.
    await vi.waitFor(async () => {
      const t = await stored(files, '/t/a.mrvtl');
      expect(t.items.map((i: TaskItem) => i.deliverTime)).toEqual(['2024-03-07T01:05:00.000Z', null, '2024-03-07T01:05:00.000Z']);
    }, 5000);
    expect(store.pickedCount).toBe(0);
    expect(failures).toEqual([]);
  });

  it('all timelines failing: the message, no save, the picks stay', async () => {
    const { files, store } = await opened([chapterItem(1)], () => 500);
    const before = files.files.get('/t/a.mrvtl');
    store.setPicked(1, true);
    await expect(store.makeCommands(true)).rejects.toThrow(ALL_FAILED_TEXT);
    expect(files.files.get('/t/a.mrvtl')).toBe(before);
    expect(store.pickedCount).toBe(1);
  });

  it('the legacy join saves every picked item as exported', async () => {
    const { files, log, store } = await opened([chapterItem(1), chapterItem(2)]);
    store.setPicked(2, true);
    expect(await store.deliverVideo()).toBe(true);
    expect(log).toContain('join 1');
    const t = await stored(files, '/t/a.mrvtl');
    expect(t.items.map((i: TaskItem) => i.deliverTime)).toEqual([null, '2024-03-07T01:05:00.000Z']);
  });
});

describe('clips stored without a length', () => {
  // An item whose chapter holds an MP4 clip of 5 s and the clip `clip`, with the voice-over
  // and the music `music` (the song of 5 s when not given).
  const itemWith = (clip: Record<string, unknown>, music: Record<string, unknown> = entry('/m/song.mp3')): TaskItem => ({
    ...chapterItem(1),
    sequence: {
      ...(chapterItem(1).sequence as object),
      chapters: [
        {
          dubs: [entry('/m/voice.m4a')],
          handleVideoMode: 'trim-both',
          videos: [
            { ...entry('/m/1.mp4'), flipX: false, zoom: 1, transition: 'None' },
            { flipX: false, zoom: 1.07, transition: 'None', ...clip }
          ],
          muteVideo: false
        }
      ],
      bgmList: [music]
    } as unknown as TaskItem['sequence']
  });
  // A Matroska recording as tables written before its length was read hold it: 0 to 0 of 0 s.
  const zero = (path: string) => ({ ...entry(path), duration: 0, start: 0, end: 0 });
  const spans = (store: TaskTableStore, path: string) =>
    store.content.items.flatMap((i) => {
      const s = i.sequence as unknown as { chapters: Array<{ videos: Array<Record<string, unknown>> }>; bgmList: Array<Record<string, unknown>> };
      return [...s.chapters.flatMap((c) => c.videos), ...s.bgmList].filter((e) => e.path === path).map((e) => [e.duration, e.start, e.end]);
    });

  // Each case: the stored clip, what the prober reads of its file (undefined: it cannot be
  // probed), and the clip's length, start and end once the table is open (null: the user is
  // told to add it again).
  it.each([
    ['an MKV recording at 0 s', zero('/m/rec.mkv'), 0.6, [0.6, 0, 0.6]],
    ['a WebM recording at 0 s', zero('/m/rec.webm'), 40.001, [40.001, 0, 40.001]],
    ['a kept stretch of an MKV notation at 0 s keeps its stretch', { ...zero('/m/rec.mkv'), start: 1.5, end: 3 }, 12, [12, 1.5, 3]],
    ['a clip whose length is null', { ...zero('/m/rec.mkv'), duration: null }, 2, [2, 0, 2]],
    ['a clip of a negative length', { ...zero('/m/rec.mkv'), duration: -1 }, 2, [2, 0, 2]],
    ['an MKV whose probe fails', zero('/m/rec.mkv'), undefined, null],
    ['an MKV the prober reads as 0 s', zero('/m/rec.mkv'), 0, null]
  ] as Array<[string, Record<string, unknown>, number | undefined, number[] | null]>)('%s', async (_name, clip, length, after) => {
    const s = setup();
    const path = clip.path as string;
    s.files.files.set(path, 'media');
    if (length !== undefined) s.lengths.set(path, length);
    await writeTable(s.files, '/t/a.mrvtl', taskTableText({ tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items: [itemWith(clip), itemWith(clip)] }));
    await s.store.open('/t/a.mrvtl');
    // Only the clip without a length is probed, once for both items.
    expect(s.probed).toEqual([path]);
    // The table opens either way: its rows are there.
    expect(s.store.rows).toHaveLength(2);
    if (after) {
      expect(spans(s.store, path)).toEqual([after, after]);
      expect(s.failures).toEqual([]);
    } else {
      expect(s.failures.map((e) => (e as Error).message)).toEqual([lengthlessOpenedText([path])]);
      expect((s.failures[0] as Error).message).toContain(path);
    }
  });

  it('an older whole-dub layout whose entries carry only their paths is passed on as it is', async () => {
    const s = setup(FULL_DUB);
    s.files.files.set('/m/rec.mkv', 'media');
    const item = { sequence: { chapters: [{ videos: [{ path: '/m/rec.mkv' }] }], dubs: [{ path: '/m/voice.m4a' }], bgmList: [] }, deliverTime: null };
    await writeTable(s.files, '/t/old.mrvtl', [item]);
    await s.store.open('/t/old.mrvtl');
    expect(s.probed).toEqual([]);
    expect(s.failures).toEqual([]);
    expect(s.store.content.items[0].sequence).toEqual(item.sequence);
    s.store.setPicked(1, true);
    expect(await s.store.makeCommands(false)).toBe(true);
    expect(s.posts()).toBe(1);
  });

  it('clips with lengths are not probed; a table without lengthless clips opens without a word', async () => {
    const s = setup();
    await writeTable(s.files, '/t/a.mrvtl', taskTableText({ tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items: [chapterItem(1), chapterItem(2)] }));
    await s.store.open('/t/a.mrvtl');
    expect(s.probed).toEqual([]);
    expect(s.failures).toEqual([]);
  });

  it('the lengths found are saved with the table at its next save', async () => {
    const s = setup();
    s.files.files.set('/m/rec.mkv', 'media');
    s.lengths.set('/m/rec.mkv', 0.6);
    await writeTable(s.files, '/t/a.mrvtl', taskTableText({ tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items: [itemWith(zero('/m/rec.mkv'))] }));
    await s.store.open('/t/a.mrvtl');
    s.store.setPicked(1, true);
    expect(await s.store.makeCommands(false)).toBe(true);
    await vi.waitFor(async () => {
      const t = await stored(s.files, '/t/a.mrvtl');
      expect(t.items[0].deliverTime).not.toBeNull();
      const mkv = t.items[0].sequence.chapters[0].videos[1];
      expect([mkv.path, mkv.duration, mkv.start, mkv.end]).toEqual(['/m/rec.mkv', 0.6, 0, 0.6]);
    }, 5000);
  });

  it('an export of picked items holding a clip without a length is refused, naming the clips; nothing is asked for or written', async () => {
    const s = setup();
    for (const p of ['/m/rec.mkv', '/m/bgm.webm', '/m/ok.mkv']) s.files.files.set(p, 'media');
    s.lengths.set('/m/ok.mkv', 3);
    // The music can't be probed; the recording is read as 0 s; the third clip gets its length.
    await writeTable(s.files, '/t/a.mrvtl', taskTableText({
      tool: CHAPTER_DUB,
      ratio: { w: 9, h: 16 },
      items: [itemWith(zero('/m/rec.mkv'), zero('/m/bgm.webm')), itemWith(zero('/m/ok.mkv')), chapterItem(3)]
    }));
    await s.store.open('/t/a.mrvtl');
    expect(s.failures.map((e) => (e as Error).message)).toEqual([lengthlessOpenedText(['/m/rec.mkv', '/m/bgm.webm'])]);
    const before = s.files.files.get('/t/a.mrvtl');
    for (const i of [1, 2, 3]) s.store.setPicked(i, true);
    await expect(s.store.makeCommands(false)).rejects.toThrow(lengthlessExportText(['/m/rec.mkv', '/m/bgm.webm']));
    expect(s.posts()).toBe(0);
    expect([...s.files.files.keys()].filter((p) => p.startsWith('/exports') || p.startsWith('/run'))).toEqual([]);
    expect(s.files.files.get('/t/a.mrvtl')).toBe(before);
    expect(s.store.pickedCount).toBe(3);
    // The progress dialog that opened is closed again.
    expect(s.log.filter((l) => l.startsWith('brief'))).toEqual(['brief open', 'brief close']);
    // Without the first item, the others are exported; the restored clip lasts its 3 s.
    s.store.setPicked(1, false);
    expect(await s.store.makeCommands(false)).toBe(true);
    expect(s.posts()).toBe(2);
    expect(spans(s.store, '/m/ok.mkv')).toEqual([[3, 0, 3]]);
  });

  it('the whole-dub store restores its voice-over and refuses it when it stays without a length; a long list is cut', async () => {
    const s = setup(FULL_DUB);
    const many = Array.from({ length: MOST_NAMED_CLIPS + 2 }, (_, i) => `/m/rec ${i + 1}.mkv`);
    for (const p of [...many, '/m/voice.webm']) s.files.files.set(p, 'media');
    s.lengths.set('/m/voice.webm', 20.5);
    const item = {
      sequence: { chapters: [{ videos: many.map(zero), muteVideo: false }], dubs: [zero('/m/voice.webm')], dubStartChapter: 1, bgmList: [] },
      deliverTime: null
    } as unknown as TaskItem;
    await writeTable(s.files, '/t/full.mrvtl', taskTableText({ tool: FULL_DUB, ratio: { w: 9, h: 16 }, items: [item] }));
    await s.store.open('/t/full.mrvtl');
    const dub = (s.store.content.items[0].sequence as unknown as { dubs: Array<{ duration: number; end: number }> }).dubs[0];
    expect([dub.duration, dub.end]).toEqual([20.5, 20.5]);
    const message = (s.failures[0] as Error).message;
    expect(message).toBe(lengthlessOpenedText(many));
    expect(message.split('\n').slice(1)).toEqual([...many.slice(0, MOST_NAMED_CLIPS), `……等共${many.length}个素材`]);
    s.store.setPicked(1, true);
    await expect(s.store.makeCommands(true)).rejects.toThrow(lengthlessExportText(many));
    expect(s.posts()).toBe(0);
  });
});
