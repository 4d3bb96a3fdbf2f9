// The tool catalogue of the home page, the tools' display labels, and the bookmarks the
// user keeps for them (local storage "builtInTools").

/** What a tool can export. */
export type DeliverFormat = 'media-script' | 'media' | 'premiere' | 'final-cut-pro' | 'otio' | 'jianying';

export type ImportType = 'audio' | 'video';

export interface Tool {
  id: string;
  name: string;
  description: string;
  path: string;
  tags: string[];
  importTypes: ImportType[];
  deliverFormats: DeliverFormat[];
  isWorkflow: boolean;
  bookmarked: boolean;
}

const tool = (
  id: string,
  name: string,
  path: string,
  tags: string[],
  importTypes: ImportType[],
  deliverFormats: DeliverFormat[],
  isWorkflow: boolean,
  description: string
): Tool => ({ id, name, description, path, tags, importTypes, deliverFormats, isWorkflow, bookmarked: false });

const SHORT_VIDEO_TAGS = ['做直播集锦', '做电商短视频', '做信息流'];

/** The ten tools, in the order the home page shows them. */
export const toolCatalogue: readonly Tool[] = Object.freeze([
  tool('remove_silence', '极速过滤', '/remove/silence', ['精简网课', '直播切片', '优化口播', '做播客'], ['audio', 'video'],
    ['media', 'premiere', 'final-cut-pro', 'otio', 'jianying'], true,
    '批量检测并移除视频中的静音和停顿部分，让内容更加紧凑流畅。检测速度快，不分析语义。'),
  tool('concat_random', '章节混剪', '/compose/strict', SHORT_VIDEO_TAGS, ['audio', 'video'], ['media', 'media-script', 'otio'], true,
    '按章节高质量混剪，可使用有声、无声素材，各章节可选随机配音。多种音画同步模式。全局随机选取背景音乐。'),
  tool('workflow_derivative', '整段配音混剪', '/compose/loose', SHORT_VIDEO_TAGS, ['audio', 'video'], ['media-script', 'otio'], true,
    '整段配音高质量混剪，根据配音的文案和时长，在各章节中提取素材并组合。多种音画同步模式。全局随机选取背景音乐。'),
  tool('remove_subtitle', '擦除字幕', '/remove/subtitle/workspace', [], ['video'], ['media'], false,
    '批量擦除视频中硬编码的字幕，可自定义擦除范围。'),
  tool('modify_dimension', '转换比例', '/modify/dimension', [], ['video'], ['media'], false,
    '批量转换视频的比例或尺寸，适配不同平台。'),
  tool('mux_soundtrack', '操作视频声音', '/mux/soundtrack', [], ['audio', 'video'], ['media'], false,
    '批量去除原声、添加背景音乐、调整音量、添加音效等。'),
  tool('split_duration', '平均切分', '/split/duration', [], ['audio', 'video'], ['media'], false,
    '批量按时长平均切分素材，生成多个切片。'),
  tool('overlay_video_on_image', '添加背景', '/overlay/video_on_image', [], ['video'], ['media'], false,
    '批量添加背景、边框，可用于包装电商视频。'),
  tool('overlay_text_shape', '裂变文字样式', '/overlay/text_shape', [], ['video'], ['media'], false,
    '批量添加、裂变文字样式，可用于包装电商视频。'),
  tool('clone_browsers', '一键浏览器分身', '/clone-browsers', [], [], [], false,
    '方便矩阵管理，避免账号混淆。不安装第三方浏览器，保持电脑清爽。')
].map((t) => Object.freeze(t)));

/** A tool's display name as texts quote it: "「" + name + "」", or "「工具未找到」". */
export function toolLabel(id: string): string {
  const t = toolCatalogue.find((row) => row.id === id);
  return '「' + (t ? t.name : '工具未找到') + '」';
}

/** The labels the tool pages use in their hints, by the catalogue ids in camel case. */
export const toolLabels = Object.freeze({
  removeSilence: toolLabel('remove_silence'),
  concatRandom: toolLabel('concat_random'),
  workflowDerivative: toolLabel('workflow_derivative'),
  modifyDimension: toolLabel('modify_dimension'),
  muxSoundtrack: toolLabel('mux_soundtrack'),
  splitDuration: toolLabel('split_duration'),
  overlayVideoOnImage: toolLabel('overlay_video_on_image'),
  overlayTextShape: toolLabel('overlay_text_shape'),
  removeSubtitle: toolLabel('remove_subtitle')
});

// --- bookmarks ---------------------------------------------------------------------------

export const BOOKMARKS_KEY = 'builtInTools';

export interface BookmarkEntry {
  id: string;
  bookmarked: boolean;
}

/** The part of the Web Storage interface the frame uses (tests pass a map). */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const isEntry = (v: unknown): v is BookmarkEntry =>
  !!v && typeof v === 'object' && typeof (v as BookmarkEntry).id === 'string';

/** Every catalogue id, not bookmarked: what a first start stores. */
export function defaultBookmarks(): BookmarkEntry[] {
  return toolCatalogue.map((t) => ({ id: t.id, bookmarked: false }));
}

/**
 * The stored bookmark list. When the key is absent the default list is written first;
 * otherwise the stored list is taken as it is. A stored value that is not a JSON list
 * cannot be used: it is replaced by the default list (and the replacement reported).
 */
export function loadBookmarks(storage: KeyValueStorage, report: (msg: string) => void = console.error): unknown[] {
  const text = storage.getItem(BOOKMARKS_KEY);
  if (text !== null) {
    try {
      const value: unknown = JSON.parse(text);
      if (Array.isArray(value)) return value;
    } catch {
      // reported below
    }
    report(`the stored "${BOOKMARKS_KEY}" is not a list and is reset`);
  }
  const list = defaultBookmarks();
  storage.setItem(BOOKMARKS_KEY, JSON.stringify(list));
  return list;
}

/**
 * Flips the bookmark of `id` in the stored list and writes the whole list back. An id
 * without a stored entry (a tool newer than the list) cannot be bookmarked: the list is
 * answered unchanged and nothing is written.
 */
export function toggleBookmark(storage: KeyValueStorage, list: unknown[], id: string): unknown[] {
  const i = list.findIndex((e) => isEntry(e) && e.id === id);
  if (i < 0) return list;
  const entry = list[i] as BookmarkEntry;
  const next = [...list];
  next[i] = { ...entry, bookmarked: !(entry.bookmarked === true) };
  storage.setItem(BOOKMARKS_KEY, JSON.stringify(next));
  return next;
}

/** The catalogue rows in catalogue order, each with the stored bookmark of its id. */
export function toolsWithBookmarks(list: unknown[]): Tool[] {
  return toolCatalogue.map((t) => {
    const entry = list.find((e): e is BookmarkEntry => isEntry(e) && e.id === t.id);
    return { ...t, bookmarked: entry?.bookmarked === true };
  });
}

// --- home-page tabs -----------------------------------------------------------------------

export const TAB_KEY = 'activeTabId';

export const homeTabs = [
  { id: 0, name: '工作流' },
  { id: 1, name: '小工具' },
  { id: 2, name: '已收藏' },
  { id: 3, name: '剪辑资源' },
  { id: 4, name: '学习资源' }
] as const;

/** The open tab kept in session storage (decimal text); 0 when absent or unreadable. */
export function readActiveTab(storage: KeyValueStorage): number {
  const text = storage.getItem(TAB_KEY);
  if (text === null || !/^\s*-?\d+\s*$/.test(text)) return 0;
  const n = Number.parseInt(text, 10);
  return Number.isSafeInteger(n) ? n : 0;
}

export function writeActiveTab(storage: KeyValueStorage, id: number): void {
  storage.setItem(TAB_KEY, String(id));
}

/** The tools a tab lists: 0 the workflows, 1 the other tools, 2 the bookmarked ones; none elsewhere. */
export function toolsOfTab(tools: Tool[], tab: number): Tool[] {
  if (tab === 0) return tools.filter((t) => t.isWorkflow);
  if (tab === 1) return tools.filter((t) => !t.isWorkflow);
  if (tab === 2) return tools.filter((t) => t.bookmarked);
  return [];
}

/** The pictures and icons a card shows after "可导出", in their fixed order. */
export type ExportMark = 'film' | 'command' | 'premiere.svg' | 'final_cut_pro.png' | 'davinci_resolve.png' | 'jianying.png';

export function exportMarks(formats: readonly DeliverFormat[]): ExportMark[] {
  const order: Array<[DeliverFormat, ExportMark]> = [
    ['media', 'film'],
    ['media-script', 'command'],
    ['premiere', 'premiere.svg'],
    ['final-cut-pro', 'final_cut_pro.png'],
    ['otio', 'davinci_resolve.png'],
    ['jianying', 'jianying.png']
  ];
  return order.filter(([f]) => formats.includes(f)).map(([, m]) => m);
}
