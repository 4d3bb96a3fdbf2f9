import { describe, expect, it } from 'vitest';
import {
  BOOKMARKS_KEY,
  exportMarks,
  loadBookmarks,
  readActiveTab,
  TAB_KEY,
  toggleBookmark,
  toolCatalogue,
  toolLabel,
  toolLabels,
  toolsOfTab,
  toolsWithBookmarks,
  writeActiveTab,
  type KeyValueStorage
} from './catalogue';
import { currentAnnouncements, loadAnnouncements, markRead, readPermalinks, READ_NEWS_KEY } from './news';
import { errorView } from './errorPage';

function memory(initial: Record<string, string> = {}): KeyValueStorage & { data: Map<string, string>; writes: number } {
  const data = new Map(Object.entries(initial));
  const s = {
    data,
    writes: 0,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => {
      s.writes++;
      data.set(k, v);
    }
  };
  return s;
}

describe('tool catalogue and labels', () => {
  it('has the ten tools in their order, workflows first', () => {
    expect(toolCatalogue.map((t) => t.id)).toEqual([
      'remove_silence', 'concat_random', 'workflow_derivative', 'remove_subtitle', 'modify_dimension',
      'mux_soundtrack', 'split_duration', 'overlay_video_on_image', 'overlay_text_shape', 'clone_browsers'
    ]);
    expect(toolCatalogue.filter((t) => t.isWorkflow).map((t) => t.id)).toEqual([
      'remove_silence', 'concat_random', 'workflow_derivative'
    ]);
    expect(toolCatalogue.every((t) => !t.bookmarked)).toBe(true);
  });

  it.each([
    ['splitDuration', '「平均切分」'],
    ['removeSilence', '「极速过滤」'],
    ['concatRandom', '「章节混剪」'],
    ['workflowDerivative', '「整段配音混剪」'],
    ['removeSubtitle', '「擦除字幕」'],
    ['overlayTextShape', '「裂变文字样式」']
  ])('toolLabels.%s is %s', (key, label) => {
    expect(toolLabels[key as keyof typeof toolLabels]).toBe(label);
  });

  it('an id missing from the catalogue is labelled 「工具未找到」', () => {
    expect(toolLabel('no_such_tool')).toBe('「工具未找到」');
  });

  it.each([
    ['remove_silence', ['film', 'premiere.svg', 'final_cut_pro.png', 'davinci_resolve.png', 'jianying.png']],
    ['concat_random', ['film', 'command', 'davinci_resolve.png']],
    ['workflow_derivative', ['command', 'davinci_resolve.png']],
    ['clone_browsers', []]
  ])('the export marks of %s keep their fixed order', (id, marks) => {
    expect(exportMarks(toolCatalogue.find((t) => t.id === id)!.deliverFormats)).toEqual(marks);
  });
});

describe('bookmarks in "builtInTools"', () => {
  it('a first start writes every id, none bookmarked; a stored list is taken unchanged', () => {
    const s = memory();
    const list = loadBookmarks(s);
    expect(JSON.parse(s.data.get(BOOKMARKS_KEY)!)).toEqual(toolCatalogue.map((t) => ({ id: t.id, bookmarked: false })));
    expect(list).toHaveLength(10);

    const stored = JSON.stringify([{ id: 'split_duration', bookmarked: true }]);
    const s2 = memory({ [BOOKMARKS_KEY]: stored });
    expect(loadBookmarks(s2)).toEqual([{ id: 'split_duration', bookmarked: true }]);
    expect(s2.writes).toBe(0);
  });

  it('starring 平均切分 puts it in the bookmarked tab and survives a reload', () => {
    const s = memory();
    let list = loadBookmarks(s);
    list = toggleBookmark(s, list, 'split_duration');
    expect(toolsOfTab(toolsWithBookmarks(list), 2).map((t) => t.name)).toEqual(['平均切分']);

    const reloaded = loadBookmarks(s);
    const tools = toolsWithBookmarks(reloaded);
    expect(toolsOfTab(tools, 2).map((t) => t.id)).toEqual(['split_duration']);
    expect(toolsOfTab(tools, 1).find((t) => t.id === 'split_duration')!.bookmarked).toBe(true);

    const unstarred = toggleBookmark(s, reloaded, 'split_duration');
    expect(toolsOfTab(toolsWithBookmarks(unstarred), 2)).toEqual([]);
    expect(toolsOfTab(toolsWithBookmarks(loadBookmarks(s)), 2)).toEqual([]);
  });

  it('a tool newer than the stored list cannot be bookmarked and nothing is written', () => {
    const s = memory({ [BOOKMARKS_KEY]: JSON.stringify([{ id: 'remove_silence', bookmarked: false }]) });
    const list = loadBookmarks(s);
    expect(toggleBookmark(s, list, 'split_duration')).toBe(list);
    expect(s.writes).toBe(0);
    expect(toolsWithBookmarks(list).find((t) => t.id === 'split_duration')!.bookmarked).toBe(false);
  });

  it.each([['not json {'], ['{"id":"x"}'], ['null']])('an unusable stored value %j is reset to the default list', (text) => {
    const s = memory({ [BOOKMARKS_KEY]: text });
    const reports: string[] = [];
    const list = loadBookmarks(s, (m) => reports.push(m));
    expect(list).toHaveLength(10);
    expect(JSON.parse(s.data.get(BOOKMARKS_KEY)!)).toHaveLength(10);
    expect(reports).toHaveLength(1);
  });

  it('odd entries in a stored list neither break the page nor count as bookmarks', () => {
    const list = [null, 7, { id: 3 }, { id: 'mux_soundtrack', bookmarked: 'yes' }, { id: 'modify_dimension', bookmarked: true }];
    const tools = toolsWithBookmarks(list);
    expect(toolsOfTab(tools, 2).map((t) => t.id)).toEqual(['modify_dimension']);
  });
});

describe('home-page tab in session storage', () => {
  it.each([
    [undefined, 0],
    ['3', 3],
    ['0', 0],
    ['4', 4],
    ['7', 7],
    ['abc', 0],
    ['', 0],
    ['2.5', 0]
  ])('stored %j opens tab %i', (stored, tab) => {
    expect(readActiveTab(memory(stored === undefined ? {} : { [TAB_KEY]: stored }))).toBe(tab);
  });

  it('switching to tab 3 and coming back restores it; a new session starts at 0', () => {
    const session = memory();
    writeActiveTab(session, 3);
    expect(session.data.get(TAB_KEY)).toBe('3');
    expect(readActiveTab(session)).toBe(3);
    expect(readActiveTab(memory())).toBe(0);
  });

  it('tabs outside 0 to 2 list no tools', () => {
    const tools = toolsWithBookmarks([]);
    expect(toolsOfTab(tools, 0)).toHaveLength(3);
    expect(toolsOfTab(tools, 1)).toHaveLength(7);
    for (const tab of [3, 4, 9, -1]) expect(toolsOfTab(tools, tab)).toEqual([]);
  });
});

describe('announcements', () => {
  const now = Date.parse('2026-06-01T12:00:00Z');
  const a = (permalink: string, publishDate: string, expiryDate: string) => ({ permalink, publishDate, expiryDate });

  it.each([
    ['in force', a('https://x/1', '2026-05-01T00:00:00Z', '2026-07-01T00:00:00Z'), true],
    ['expired', a('https://x/2', '2026-05-01T00:00:00Z', '2026-06-01T11:59:59Z'), false],
    ['not yet published', a('https://x/3', '2026-06-01T12:00:01Z', '2026-07-01T00:00:00Z'), false],
    ['published exactly now', a('https://x/4', '2026-06-01T12:00:00Z', '2026-07-01T00:00:00Z'), false],
    ['unreadable date', a('https://x/5', 'soon', '2026-07-01T00:00:00Z'), false],
    ['script address', a('javascript:alert(1)', '2026-05-01T00:00:00Z', '2026-07-01T00:00:00Z'), false],
    ['no object', null, false]
  ])('%s', (_name, entry, kept) => {
    expect(currentAnnouncements([entry], now)).toHaveLength(kept ? 1 : 0);
  });

  it('an answer that is not a list is a failure', () => {
    expect(() => currentAnnouncements({ items: [] }, now)).toThrow();
  });

  it('read permalinks are dropped; unread ones come back; the order is kept', async () => {
    const list = [
      a('https://x/1', '2026-05-01', '2026-07-01'),
      a('https://x/2', '2026-05-01', '2026-07-01'),
      a('https://x/3', '2026-05-01', '2026-07-01')
    ];
    const fetchFn = (async () => new Response(JSON.stringify(list), { status: 200 })) as typeof fetch;
    const local = memory();
    const load = () => loadAnnouncements(fetchFn, 'http://localhost/api/news', local, () => now);
    expect((await load()).map((x) => x.permalink)).toEqual(['https://x/1', 'https://x/2', 'https://x/3']);
    markRead(local, 'https://x/2');
    markRead(local, 'https://x/2');
    expect(readPermalinks(local)).toEqual(['https://x/2']);
    expect((await load()).map((x) => x.permalink)).toEqual(['https://x/1', 'https://x/3']);
  });

  it.each([
    ['a failed status', async () => new Response('[]', { status: 500 })],
    ['a body that is not JSON', async () => new Response('<html>', { status: 200 })],
    ['no answer', async () => { throw new TypeError('Load failed'); }]
  ])('%s rejects', async (_name, answer) => {
    await expect(loadAnnouncements(answer as typeof fetch, 'u', memory(), () => now)).rejects.toBeTruthy();
  });

  it('an unreadable read list counts as empty and is replaced on the next mark', () => {
    const local = memory({ [READ_NEWS_KEY]: '{broken' });
    expect(readPermalinks(local)).toEqual([]);
    markRead(local, 'https://x/1');
    expect(JSON.parse(local.data.get(READ_NEWS_KEY)!)).toEqual(['https://x/1']);
  });
});

describe('error page', () => {
  it.each([
    [403, 'forbidden', '访问被禁止'],
    [404, 'notfound', '页面未找到'],
    [500, 'server', '服务器错误'],
    [503, 'server', '服务器错误'],
    [400, 'client', '出现错误'],
    [499, 'client', '出现错误']
  ])('status %i is %s', (status, kind, heading) => {
    const v = errorView(status, 'boom');
    expect(v.kind).toBe(kind);
    expect(v.heading).toBe(heading);
    expect(v.title).toBe(`错误 ${status} | MRV Client`);
  });

  it('an error without a message shows 发生了未知错误', () => {
    expect(errorView(404, undefined).detail).toBe('发生了未知错误');
    expect(errorView(404, '').detail).toBe('发生了未知错误');
  });
});
