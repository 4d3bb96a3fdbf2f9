// Task tables (".mrvtl"): the items a compose workflow generated from a working folder,
// each a complete sequence record with the time it was exported. Enciphered like notations.
import { audioExtensions, videoExtensions } from '../kit/mediaTypes';
import { ASPECT_RATIOS, formatRatio, reduceRatio, type Ratio } from '../kit/ratio';
import { decipherText, encipherText } from './cipher';
import { datedName, unusedPath } from './names';
import { nativeTextFiles, type FileIo } from './textFiles';

export { nativeTextFiles, type TextFiles } from './textFiles';

export const CHAPTER_DUB = 'compose-chapter-dub';
export const FULL_DUB = 'compose-full-dub';
export type ComposeTool = typeof CHAPTER_DUB | typeof FULL_DUB;

export const TASK_TABLE_EXT = '.mrvtl';

/**
 * The largest task-table file the pages read. A table of the 9,999 items the workspaces write
 * at most, from a working folder of 20 chapters with 3 of 10 videos picked in each, is 180 to
 * 200 MB (depending on the lengths of the paths); three times that leaves room for larger
 * folders, while a file far larger is refused before it is read (reading it would hold
 * several times its size in memory).
 */
export const TASK_TABLE_MAX_BYTES = 600_000_000;

export const OTHER_WORKFLOW_TEXT =
  '你选择的任务表，是用另一个工作流导出的。请回到首页，使用正确的工作流打开此任务表。';

export type TransitionType = 'None' | 'Cross Dissolve' | 'Additive Dissolve' | 'Blur Dissolve' | 'Oval Iris';
export type VideoHandling = 'change-speed' | 'trim-start' | 'trim-end' | 'trim-both';
export type BgmMode = 'loop' | 'pick-next';

/** One used stretch of an audio file (keys in file order). */
export interface AudioEntry {
  path: string;
  duration: number;
  fps: number;
  channels: number;
  startTimeCode: string;
  start: number;
  end: number;
}

/** One used stretch of a video file, with its look in this variant. */
export interface VideoEntry extends AudioEntry {
  flipX: boolean;
  zoom: number;
  transition: TransitionType;
}

export interface ChapterDubChapter {
  dubs: AudioEntry[];
  handleVideoMode: VideoHandling;
  videos: VideoEntry[];
  muteVideo: boolean;
}

/** A variant of the per-chapter workflow. */
export interface ChapterDubSequence {
  chapters: ChapterDubChapter[];
  bgmList: AudioEntry[];
  handleBGMMode: BgmMode;
  bgmVolume: number;
  bgmStartChapter: number;
}

export interface FullDubChapter {
  videos: VideoEntry[];
  muteVideo: boolean;
}

/** A variant of the whole-dub workflow. */
export interface FullDubSequence {
  chapters: FullDubChapter[];
  dubs: AudioEntry[];
  dubStartChapter: number;
  bgmList: AudioEntry[];
  handleVideoMode: VideoHandling;
  handleBGMMode: BgmMode;
  bgmVolume: number;
}

export type Sequence = ChapterDubSequence | FullDubSequence;

export type { Ratio } from '../kit/ratio';

export interface TaskItem<S = Sequence> {
  sequence: S;
  /** ISO 8601 UTC with milliseconds once exported, else null. */
  deliverTime: string | null;
  /** The task-table page's selection; never written. */
  picked?: boolean;
}

export interface TaskTable<S = Sequence> {
  tool: ComposeTool;
  ratio: Ratio;
  items: Array<TaskItem<S>>;
}

/** The plain JSON text of a table in the current layout; `picked` is never written. */
export function taskTableText(table: TaskTable): string {
  return JSON.stringify({
    tool: table.tool,
    ratio: { w: table.ratio.w, h: table.ratio.h },
    items: table.items.map((item) => ({ sequence: item.sequence, deliverTime: item.deliverTime ?? null }))
  });
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function positiveInteger(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v > 0;
}

/** A plain text that deciphered but is no task table of the pages (what is wrong, for the log). */
export class NotATaskTableError extends Error {
  constructor(why: string) {
    super(`不是有效的任务表（${why}）`);
    this.name = 'NotATaskTableError';
  }
}

function checkedItems(list: unknown): TaskItem[] {
  if (!Array.isArray(list)) throw new NotATaskTableError('没有任务列表');
  return list.map((item, i) => {
    if (!isObject(item) || !isObject(item.sequence) || !Array.isArray(item.sequence.chapters))
      throw new NotATaskTableError(`第${i + 1}个任务没有内容`);
    const time = item.deliverTime;
    if (time !== null && time !== undefined && typeof time !== 'string')
      throw new NotATaskTableError(`第${i + 1}个任务的导出时间无效`);
    return { sequence: item.sequence as unknown as Sequence, deliverTime: (time as string | null | undefined) ?? null };
  });
}

/** The text of a table whose aspect ratio the export cannot render. */
export function unsupportedRatioText(ratio: Ratio): string {
  return `任务表的画面比例 ${ratio.w}:${ratio.h} 无法导出，仅支持 ${ASPECT_RATIOS.join('、')}。`;
}

/** Raised for a table in good order whose aspect ratio is none the export renders. */
export class UnsupportedRatioError extends Error {
  constructor(ratio: Ratio) {
    super(unsupportedRatioText(ratio));
    this.name = 'UnsupportedRatioError';
  }
}

function checkedRatio(w: unknown, h: unknown): Ratio {
  if (!positiveInteger(w) || !positiveInteger(h)) throw new NotATaskTableError('画面比例无效');
  const reduced = reduceRatio(w, h);
  if (!(ASPECT_RATIOS as readonly string[]).includes(formatRatio(reduced))) throw new UnsupportedRatioError({ w, h });
  return { w, h };
}

/**
 * Reads a table's plain JSON text for the given workflow. The whole-dub workflow also reads
 * its two older layouts (a bare item list, which keeps the ratio 9:16, and
 * {widthRatio, heightRatio, taskList}); a table of the other workflow is refused with the
 * user's message. The result is always in the current layout.
 */
export function parseTaskTable(plain: string, tool: ComposeTool): TaskTable {
  let v: unknown;
  try {
    v = JSON.parse(plain);
  } catch {
    throw new NotATaskTableError('内容不是JSON');
  }
  if (tool === FULL_DUB) {
    if (Array.isArray(v)) return { tool, ratio: { w: 9, h: 16 }, items: checkedItems(v) };
    if (isObject(v) && !('tool' in v) && 'taskList' in v)
      return { tool, ratio: checkedRatio(v.widthRatio, v.heightRatio), items: checkedItems(v.taskList) };
  }
  if (!isObject(v) || v.tool !== tool) throw new Error(OTHER_WORKFLOW_TEXT);
  const ratio = isObject(v.ratio) ? checkedRatio(v.ratio.w, v.ratio.h) : checkedRatio(undefined, undefined);
  return { tool, ratio, items: checkedItems(v.items) };
}

function pathsOf(entries: unknown): string[] {
  return Array.isArray(entries) ? entries.map((e) => (isObject(e) ? e.path : undefined)).filter((p): p is string => typeof p === 'string') : [];
}

/**
 * The media paths an item uses, in the order the task-table checks and the import script
 * list them: per-chapter tables chapter by chapter (videos, then the chapter's voice-over),
 * whole-dub tables all chapters' videos, then the voice-over; then the music.
 */
export function itemMediaPaths(item: TaskItem, tool: ComposeTool): string[] {
  const s = item.sequence as unknown as Record<string, unknown>;
  const chapters = Array.isArray(s.chapters) ? (s.chapters as Array<Record<string, unknown>>) : [];
  const out: string[] = [];
  for (const c of chapters) {
    out.push(...pathsOf(c?.videos));
    if (tool === CHAPTER_DUB) out.push(...pathsOf(c?.dubs));
  }
  if (tool === FULL_DUB) out.push(...pathsOf(s.dubs));
  out.push(...pathsOf(s.bgmList));
  return out;
}

/**
 * The endings of the media files a task table may name: the media a working folder's reading
 * takes (the accepted audio and video kinds and the further containers the prober reads).
 */
export const TABLE_MEDIA_ENDINGS: ReadonlySet<string> = new Set([
  ...audioExtensions,
  ...videoExtensions,
  'ts', 'm2ts', 'mpg', 'mpeg', '3gp', 'opus', 'aiff', 'aif', 'wma'
]);

/**
 * Whether a path a table names may be a media file of it: absolute, its last name ending in
 * a media ending. A table is a file from anywhere: what it names is admitted to the pages'
 * file access one file at a time (see the task-table store), so nothing else may pass, such
 * as a folder ("~", "~/.ssh") or a key file.
 */
export function isTableMediaPath(path: string): boolean {
  if (typeof path !== 'string' || !path.startsWith('/') || path.includes('\0')) return false;
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 && TABLE_MEDIA_ENDINGS.has(name.slice(dot + 1).toLowerCase());
}

/** Every media path of the items, each once, in order of first use. */
export function distinctMediaPaths(items: readonly TaskItem[], tool: ComposeTool): string[] {
  const seen = new Set<string>();
  for (const item of items) for (const p of itemMediaPaths(item, tool)) seen.add(p);
  return [...seen];
}

// ---- clip lengths ----

/**
 * The audio and video entries of an item's sequence, whatever its workflow or layout: every
 * chapter's videos and voice-overs, then the sequence's voice-overs and music; only entries
 * that name a path.
 */
function entriesOf(item: TaskItem): Array<Record<string, unknown>> {
  const s = item.sequence as unknown as Record<string, unknown>;
  const chapters = Array.isArray(s.chapters) ? (s.chapters as unknown[]) : [];
  const lists: unknown[] = [];
  for (const c of chapters) if (isObject(c)) lists.push(c.videos, c.dubs);
  lists.push(s.dubs, s.bgmList);
  const out: Array<Record<string, unknown>> = [];
  for (const list of lists)
    if (Array.isArray(list)) for (const e of list) if (isObject(e) && typeof e.path === 'string') out.push(e);
  return out;
}

function isLength(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0;
}

// An entry that carries a length that is none (0, negative, null, no number). Tables written
// before Matroska and WebM files were probed to their length hold 0 for those files. The
// entries of the older whole-dub layouts that carry no `duration` at all are passed on as
// they are.
function lacksLength(e: Record<string, unknown>): boolean {
  return 'duration' in e && !isLength(e.duration);
}

/**
 * Every media path of the items that some entry names without a length (its `duration` is 0,
 * negative or no number), each once, in order of first use.
 */
export function lengthlessPaths(items: readonly TaskItem[]): string[] {
  const seen = new Set<string>();
  for (const item of items) for (const e of entriesOf(item)) if (lacksLength(e)) seen.add(e.path as string);
  return [...seen];
}

/**
 * Gives the entries of the paths in `lengths` that have no length their file's length again
 * (seconds, as the prober reads it): `duration` becomes the length, and an entry whose used
 * span is empty from the file's start (the one clip of a probed file, stored as 0 to 0) spans
 * the whole file, as a clip of a file probed now does.
 */
export function restoreLengths(items: readonly TaskItem[], lengths: ReadonlyMap<string, number>): void {
  for (const item of items)
    for (const e of entriesOf(item)) {
      const length = lengths.get(e.path as string);
      if (!lacksLength(e) || !isLength(length)) continue;
      e.duration = length;
      const start = typeof e.start === 'number' && Number.isFinite(e.start) ? e.start : 0;
      const end = typeof e.end === 'number' && Number.isFinite(e.end) ? e.end : 0;
      if (start === 0 && end <= 0) {
        e.start = 0;
        e.end = length;
      }
    }
}

/** The most clips a message names one by one; the others are counted. */
export const MOST_NAMED_CLIPS = 10;

function clipList(paths: readonly string[]): string {
  const named = paths.slice(0, MOST_NAMED_CLIPS).join('\n');
  return paths.length > MOST_NAMED_CLIPS ? `${named}\n……等共${paths.length}个素材` : named;
}

/** The message after opening a table whose clips named here still have no length after probing them again. */
export function lengthlessOpenedText(paths: readonly string[]): string {
  return `任务表中以下素材的时长为0，重新读取也无法得到时长，包含它们的任务无法导出。请检查这些素材，或将其重新加入工作文件夹后生成新的任务表：\n${clipList(paths)}`;
}

/** The message of an export refused for picked items whose clips named here have no length. */
export function lengthlessExportText(paths: readonly string[]): string {
  return `所选任务中以下素材的时长为0或未知，无法导出。请取消选择包含它们的任务，或将这些素材重新加入工作文件夹后生成新的任务表：\n${clipList(paths)}`;
}

/**
 * Stamps the export time before a save: an item without one gets `now` when `delivered`
 * says so and null otherwise; an item exported earlier keeps its first time.
 */
export function stampDeliverTimes(items: TaskItem[], delivered: (item: TaskItem) => boolean, now: Date): void {
  const time = now.toISOString();
  for (const item of items) if (!item.deliverTime) item.deliverTime = delivered(item) ? time : null;
}

/**
 * The task-table page's batch selection: clears every pick, then picks the first `count`
 * (rounded) items not exported yet, in table order.
 */
export function pickFirstUndelivered(items: TaskItem[], count: number): void {
  let left = Math.round(count);
  for (const item of items) {
    item.picked = left > 0 && !item.deliverTime;
    if (item.picked) left--;
  }
}

// ---- files ----

/**
 * Runs one step of a table's read or write and leaves its duration in the page's performance
 * timeline as "task table: <step>" (the benchmark of large tables reads them back).
 */
export async function timed<T>(step: string, run: () => T | Promise<T>): Promise<T> {
  const start = performance.now();
  try {
    return await run();
  } finally {
    try {
      performance.measure(`task table: ${step}`, { start, end: performance.now() });
    } catch {
      /* a timeline without user timing */
    }
  }
}

export type TaskTableIo = FileIo;

function fileName(path: string): string {
  return path.split(/[\\/]/).pop() || path;
}

/** The message for a table file that cannot be read at all (missing, no right to read it). */
export function unreadableTableText(path: string): string {
  return `无法读取任务表「${fileName(path)}」，请确认文件存在并且可以访问。`;
}

/** The message for a file that is no task table of the pages, or was altered or damaged. */
export function foreignTableText(path: string): string {
  return `「${fileName(path)}」不是有效的任务表，或文件已被修改、损坏，无法打开。`;
}

/** The message for a file far larger than any task table. */
export function oversizedTableText(path: string, bytes: number): string {
  return `「${fileName(path)}」有${Math.round(bytes / 1e6)} MB，远大于任何任务表，不是有效的任务表，已拒绝打开。`;
}

/**
 * Reads, deciphers and checks a table file for the workflow. Every failure is told in the
 * user's words, naming the file: a file that cannot be read; one far larger than any table
 * (refused before it is read); one that is no envelope, fails to authenticate or holds no
 * table (the underlying error is kept as its cause); a table of the other workflow; a table
 * whose aspect ratio the export cannot render.
 */
export async function readTaskTable(path: string, tool: ComposeTool, io: TaskTableIo = {}): Promise<TaskTable> {
  const files = io.files ?? nativeTextFiles;
  const limit = io.maxBytes ?? TASK_TABLE_MAX_BYTES;
  let text: string;
  try {
    if (files.fileSize) {
      const bytes = await files.fileSize(path);
      if (bytes > limit) throw Object.assign(new Error(oversizedTableText(path, bytes)), { name: 'OversizedTableError' });
    }
    text = await timed('read', () => files.readTextFile(path));
  } catch (err) {
    if (err instanceof Error && err.name === 'OversizedTableError') throw err;
    throw new Error(unreadableTableText(path), { cause: err });
  }
  // A file grown after the size check is refused all the same.
  if (text.length > limit) throw new Error(oversizedTableText(path, text.length));
  let table: TaskTable;
  try {
    const plain = await timed('decipher', () => decipherText(text, io.passPhrase));
    table = await timed('parse', () => parseTaskTable(plain, tool));
  } catch (err) {
    if (err instanceof Error && (err.message === OTHER_WORKFLOW_TEXT || err instanceof UnsupportedRatioError)) throw err;
    throw new Error(foreignTableText(path), { cause: err });
  }
  return table;
}

/** Writes the table, enciphered, to `path` (replacing it: the save of an opened table). */
export async function saveTaskTable(path: string, table: TaskTable, io: TaskTableIo = {}): Promise<void> {
  if (!path) throw new Error('Task list path is not set');
  const files = io.files ?? nativeTextFiles;
  await files.writeTextFile(path, await encipherText(taskTableText(table), io.passPhrase));
}

export interface NewTaskTableOptions extends TaskTableIo {
  /** The export folder. */
  folder: string;
  now?: Date;
}

/**
 * Writes a new table into the export folder as "<display name>_<M>月<D>日<h>时<m>分.mrvtl"
 * (with " (1)", " (2)", … when a table of the same minute is there already) and answers
 * its path.
 */
export async function writeTaskTable(displayName: string, table: TaskTable, o: NewTaskTableOptions): Promise<string> {
  const files = o.files ?? nativeTextFiles;
  const plain = await timed('text', () => taskTableText(table));
  const text = await timed('encipher', () => encipherText(plain, o.passPhrase));
  const path = await unusedPath(o.folder, datedName(displayName, o.now ?? new Date()), TASK_TABLE_EXT, (p) => files.exists(p));
  await timed('write', () => files.writeTextFile(path, text));
  return path;
}
