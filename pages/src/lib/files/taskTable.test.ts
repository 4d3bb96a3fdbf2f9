import { describe, expect, it } from 'vitest';
import { decipherText, encipherText } from './cipher';
import { datedName } from './names';
import {
  CHAPTER_DUB,
  distinctMediaPaths,
  FULL_DUB,
  itemMediaPaths,
  isTableMediaPath,
  foreignTableText,
  OTHER_WORKFLOW_TEXT,
  oversizedTableText,
  parseTaskTable,
  pickFirstUndelivered,
  readTaskTable,
  saveTaskTable,
  stampDeliverTimes,
  unreadableTableText,
  unsupportedRatioText,
  writeTaskTable,
  type TaskItem,
  type TaskTable,
  type TextFiles
} from './taskTable';

const PHRASE = '表格口令abcdefghijklm';

class MemoryFiles implements TextFiles {
  files = new Map<string, string>();
  async readTextFile(path: string) {
    const t = this.files.get(path);
    if (t === undefined) throw new Error('failed to read file ' + path);
    return t;
  }
  async writeTextFile(path: string, text: string) {
    this.files.set(path, text);
  }
  async exists(path: string) {
    return this.files.has(path);
  }
}

const chapterItem = (n: number, deliverTime: string | null = null): TaskItem => ({
  sequence: {
    chapters: [
      { dubs: [{ path: `/d/dub${n}.m4a` }], handleVideoMode: 'trim-both', videos: [{ path: `/v/a${n}.mp4` }, { path: '/v/shared.mp4' }], muteVideo: false },
      { dubs: [], handleVideoMode: 'trim-both', videos: [{ path: `/v/b${n}.mp4` }], muteVideo: true }
    ],
    bgmList: [{ path: '/m/music.mp3' }],
    handleBGMMode: 'loop',
    bgmVolume: 70,
    bgmStartChapter: 1
  } as never,
  deliverTime
});

const fullItem = (n: number): TaskItem => ({
  sequence: {
    chapters: [{ videos: [{ path: `/v/a${n}.mp4` }], muteVideo: false }, { videos: [{ path: `/v/b${n}.mp4` }], muteVideo: false }],
    dubs: [{ path: `/d/whole${n}.m4a` }],
    dubStartChapter: 1,
    bgmList: [{ path: '/m/music.mp3' }],
    handleVideoMode: 'trim-both',
    handleBGMMode: 'loop',
    bgmVolume: 70
  } as never,
  deliverTime: null
});

describe('dated names', () => {
  it.each([
    [new Date(2024, 2, 7, 9, 5), '章节混剪_3月7日9时5分'],
    [new Date(2024, 11, 31, 23, 59), '章节混剪_12月31日23时59分'],
    [new Date(2024, 0, 1, 0, 0), '章节混剪_1月1日0时0分']
  ])('%s → %s', (when, name) => {
    expect(datedName('章节混剪', when)).toBe(name);
  });
});

describe('writing task tables', () => {
  const table: TaskTable = { tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items: [{ ...chapterItem(1), picked: true }] };

  it('writes the current layout enciphered into the export folder, never replacing a table of the same minute', async () => {
    const files = new MemoryFiles();
    const now = new Date(2024, 2, 7, 9, 5, 30);
    const o = { folder: '/exports/', files, passPhrase: PHRASE, now };
    const first = await writeTaskTable('章节混剪', table, o);
    const second = await writeTaskTable('章节混剪', table, o);
    const third = await writeTaskTable('章节混剪', { ...table, items: [] }, o);
    expect([first, second, third]).toEqual([
      '/exports/章节混剪_3月7日9时5分.mrvtl',
      '/exports/章节混剪_3月7日9时5分 (1).mrvtl',
      '/exports/章节混剪_3月7日9时5分 (2).mrvtl'
    ]);
    const plain = await decipherText(files.files.get(first)!, PHRASE);
    expect(plain).toBe(JSON.stringify({ tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items: [{ sequence: table.items[0].sequence, deliverTime: null }] }));
    expect(plain).not.toContain('picked');
    expect(await readTaskTable(third, CHAPTER_DUB, { files, passPhrase: PHRASE })).toEqual({ tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items: [] });
  });

  it('cannot be opened with another pass phrase', async () => {
    const files = new MemoryFiles();
    const path = await writeTaskTable('章节混剪', table, { folder: '/x', files, passPhrase: PHRASE });
    await expect(readTaskTable(path, CHAPTER_DUB, { files, passPhrase: PHRASE + '!' })).rejects.toThrow(foreignTableText(path));
  });

  it('saves an older whole-dub layout back in the current layout', async () => {
    const files = new MemoryFiles();
    files.files.set('/t/old.mrvtl', await encipherText(JSON.stringify({ widthRatio: 16, heightRatio: 9, taskList: [fullItem(1)] }), PHRASE));
    const opened = await readTaskTable('/t/old.mrvtl', FULL_DUB, { files, passPhrase: PHRASE });
    await saveTaskTable('/t/old.mrvtl', opened, { files, passPhrase: PHRASE });
    const plain = JSON.parse(await decipherText(files.files.get('/t/old.mrvtl')!, PHRASE));
    expect(Object.keys(plain)).toEqual(['tool', 'ratio', 'items']);
    expect(plain.tool).toBe(FULL_DUB);
    expect(plain.ratio).toEqual({ w: 16, h: 9 });
    await expect(saveTaskTable('', opened, { files })).rejects.toThrow('Task list path is not set');
  });
});

describe('reading task-table layouts', () => {
  const current = (tool: string, ratio = { w: 3, h: 4 }) => JSON.stringify({ tool, ratio, items: [fullItem(1)] });
  it.each([
    ['a bare item list', JSON.stringify([fullItem(1), fullItem(2)]), FULL_DUB, { w: 9, h: 16 }, 2],
    ['{widthRatio, heightRatio, taskList}', JSON.stringify({ widthRatio: 16, heightRatio: 9, taskList: [fullItem(1)] }), FULL_DUB, { w: 16, h: 9 }, 1],
    ['the current whole-dub layout', current(FULL_DUB), FULL_DUB, { w: 3, h: 4 }, 1],
    ['the current per-chapter layout', current(CHAPTER_DUB, { w: 1, h: 1 }), CHAPTER_DUB, { w: 1, h: 1 }, 1],
    ['an empty table', JSON.stringify({ tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items: [] }), CHAPTER_DUB, { w: 9, h: 16 }, 0],
    ['a ratio given unreduced', current(CHAPTER_DUB, { w: 1080, h: 1920 }), CHAPTER_DUB, { w: 1080, h: 1920 }, 1]
  ] as const)('reads %s', (_what, plain, tool, ratio, count) => {
    const t = parseTaskTable(plain, tool);
    expect(t.tool).toBe(tool);
    expect(t.ratio).toEqual(ratio);
    expect(t.items).toHaveLength(count);
  });

  it.each([
    ['a per-chapter table by the whole-dub reader', current(CHAPTER_DUB), FULL_DUB, OTHER_WORKFLOW_TEXT],
    ['a whole-dub table by the per-chapter reader', current(FULL_DUB), CHAPTER_DUB, OTHER_WORKFLOW_TEXT],
    ['an older whole-dub list by the per-chapter reader', JSON.stringify([fullItem(1)]), CHAPTER_DUB, OTHER_WORKFLOW_TEXT],
    ['a table without a tool', JSON.stringify({ ratio: { w: 9, h: 16 }, items: [] }), CHAPTER_DUB, OTHER_WORKFLOW_TEXT],
    ['a bad ratio', current(CHAPTER_DUB, { w: 0, h: 16 }), CHAPTER_DUB, '画面比例无效'],
    ['a ratio the export cannot render', current(CHAPTER_DUB, { w: 21, h: 9 }), CHAPTER_DUB, unsupportedRatioText({ w: 21, h: 9 })],
    ['an older layout with such a ratio', JSON.stringify({ widthRatio: 2, heightRatio: 1, taskList: [] }), FULL_DUB, unsupportedRatioText({ w: 2, h: 1 })],
    ['an item without sequence', JSON.stringify({ tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items: [{ deliverTime: null }] }), CHAPTER_DUB, '第1个任务没有内容'],
    ['no JSON', 'nonsense', CHAPTER_DUB, '内容不是JSON']
  ] as const)('refuses %s', (_what, plain, tool, message) => {
    expect(() => parseTaskTable(plain, tool)).toThrow(message);
  });
});

describe('items', () => {
  it('lists media paths per workflow in the order of the checks, each once', () => {
    expect(itemMediaPaths(chapterItem(1), CHAPTER_DUB)).toEqual(['/v/a1.mp4', '/v/shared.mp4', '/d/dub1.m4a', '/v/b1.mp4', '/m/music.mp3']);
    expect(itemMediaPaths(fullItem(1), FULL_DUB)).toEqual(['/v/a1.mp4', '/v/b1.mp4', '/d/whole1.m4a', '/m/music.mp3']);
    expect(distinctMediaPaths([chapterItem(1), chapterItem(2)], CHAPTER_DUB)).toEqual([
      '/v/a1.mp4', '/v/shared.mp4', '/d/dub1.m4a', '/v/b1.mp4', '/m/music.mp3', '/v/a2.mp4', '/d/dub2.m4a', '/v/b2.mp4'
    ]);
  });

  it('stamps only delivered items without a time; an earlier time stays', () => {
    const items = [chapterItem(1, '2024-01-01T00:00:00.000Z'), chapterItem(2), chapterItem(3)];
    const now = new Date(Date.UTC(2024, 5, 1, 12, 0, 0, 123));
    stampDeliverTimes(items, (i) => i !== items[2], now);
    expect(items.map((i) => i.deliverTime)).toEqual(['2024-01-01T00:00:00.000Z', '2024-06-01T12:00:00.123Z', null]);
  });

  it.each([
    [5, [4, 5, 6, 7, 8]],
    [2.6, [4, 5, 6]],
    [100, [4, 5, 6, 7, 8, 9, 10, 11, 12]]
  ])('batch selection of %s in 12 items with 1–3 exported picks %j', (count, picked) => {
    const items = Array.from({ length: 12 }, (_, i) => chapterItem(i + 1, i < 3 ? '2024-01-01T00:00:00.000Z' : null));
    items[0].picked = true;
    pickFirstUndelivered(items, count);
    expect(items.flatMap((it, i) => (it.picked ? [i + 1] : []))).toEqual(picked);
  });
});

describe('opening a table file that is none', () => {
  class SizedFiles extends MemoryFiles {
    reads: string[] = [];
    async fileSize(path: string) {
      const t = this.files.get(path);
      if (t === undefined) throw new Error('failed to get information on ' + path);
      return t.length;
    }
    override async readTextFile(path: string) {
      this.reads.push(path);
      return super.readTextFile(path);
    }
  }

  it('tells each failure in the page’s words, naming the file, and reads no file far larger than a table', async () => {
    const files = new SizedFiles();
    const good = await encipherText(JSON.stringify({ tool: CHAPTER_DUB, ratio: { w: 9, h: 16 }, items: [chapterItem(1)] }), PHRASE);
    const altered = JSON.parse(good);
    altered.ct = (altered.ct[0] === 'A' ? 'B' : 'A') + altered.ct.slice(1);
    files.files.set('/t/好.mrvtl', good);
    files.files.set('/t/大.mrvtl', good + ' '.repeat(2000));
    files.files.set('/t/改.mrvtl', JSON.stringify(altered));
    files.files.set('/t/文本.mrvtl', '{"not": "an envelope"');
    files.files.set('/t/别的.mrvtl', await encipherText('{"tool":"compose-chapter-dub","ratio":{"w":9,"h":16}', PHRASE));
    files.files.set('/t/宽.mrvtl', await encipherText(JSON.stringify({ tool: CHAPTER_DUB, ratio: { w: 21, h: 9 }, items: [] }), PHRASE));
    const io = { files, passPhrase: PHRASE, maxBytes: good.length + 1000 };
    const cases: Array<[string, string, string]> = [
      ['a missing file', '/t/无.mrvtl', unreadableTableText('/t/无.mrvtl')],
      ['a file far larger than a table', '/t/大.mrvtl', oversizedTableText('/t/大.mrvtl', good.length + 2000)],
      ['an altered file', '/t/改.mrvtl', foreignTableText('/t/改.mrvtl')],
      ['a text that is no envelope', '/t/文本.mrvtl', foreignTableText('/t/文本.mrvtl')],
      ['an envelope of a broken JSON text', '/t/别的.mrvtl', foreignTableText('/t/别的.mrvtl')],
      ['a table of a ratio the export cannot render', '/t/宽.mrvtl', unsupportedRatioText({ w: 21, h: 9 })],
      ['a table of the other workflow', '/t/好.mrvtl', OTHER_WORKFLOW_TEXT]
    ];
    for (const [what, path, message] of cases) {
      const tool = path === '/t/好.mrvtl' ? FULL_DUB : CHAPTER_DUB;
      await expect(readTaskTable(path, tool, io), what).rejects.toThrow(message);
    }
    expect(unreadableTableText('/t/无.mrvtl')).toContain('「无.mrvtl」');
    expect(files.reads).not.toContain('/t/大.mrvtl');
    expect((await readTaskTable('/t/好.mrvtl', CHAPTER_DUB, io)).items).toHaveLength(1);
  });
});

describe('the media paths a table may name', () => {
  it('takes absolute paths with a media ending, in any letter case; nothing else', () => {
    const cases: Array<[string, boolean]> = [
      ['/m/a.mp4', true],
      ['/m/配音/第1章.M4A', true],
      ['/mnt/nas/clip.mts', true],
      ['/m/a.mpeg', true],
      ['/home/u', false],
      ['/home/u/.ssh', false],
      ['/home/u/.ssh/id_ed25519', false],
      ['/home/u/notes.txt', false],
      ['/m/.mp4', false],
      ['/m/a.mp4/', false],
      ['~/.ssh/a.mp4', false],
      ['rel/a.mp4', false],
      ['/m/a\0.mp4', false],
      ['', false]
    ];
    for (const [path, ok] of cases) expect([path, isTableMediaPath(path)]).toEqual([path, ok]);
  });
});
