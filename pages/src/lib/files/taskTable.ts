// Task tables (".mrvtl"): the items a compose workflow generated from a working folder,
// each a complete sequence record with the time it was exported. Enciphered like notations.
import { decipherText, encipherText } from './cipher';
import { datedName, unusedPath } from './names';
import { nativeTextFiles, type FileIo } from './textFiles';

export { nativeTextFiles, type TextFiles } from './textFiles';

export const CHAPTER_DUB = 'compose-chapter-dub';
export const FULL_DUB = 'compose-full-dub';
export type ComposeTool = typeof CHAPTER_DUB | typeof FULL_DUB;

export const TASK_TABLE_EXT = '.mrvtl';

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

export interface Ratio {
  w: number;
  h: number;
}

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

function checkedItems(list: unknown): TaskItem[] {
  if (!Array.isArray(list)) throw new Error('not a task table: no item list');
  return list.map((item, i) => {
    if (!isObject(item) || !isObject(item.sequence) || !Array.isArray(item.sequence.chapters))
      throw new Error(`not a task table: item ${i + 1} has no sequence`);
    const time = item.deliverTime;
    if (time !== null && time !== undefined && typeof time !== 'string')
      throw new Error(`not a task table: item ${i + 1} has a bad export time`);
    return { sequence: item.sequence as unknown as Sequence, deliverTime: (time as string | null | undefined) ?? null };
  });
}

function checkedRatio(w: unknown, h: unknown): Ratio {
  if (!positiveInteger(w) || !positiveInteger(h)) throw new Error('not a task table: bad aspect ratio');
  return { w, h };
}

/**
 * Reads a table's plain JSON text for the given workflow. The whole-dub workflow also reads
 * its two older layouts (a bare item list, which keeps the ratio 9:16, and
 * {widthRatio, heightRatio, taskList}); a table of the other workflow is refused with the
 * user's message. The result is always in the current layout.
 */
export function parseTaskTable(plain: string, tool: ComposeTool): TaskTable {
  const v: unknown = JSON.parse(plain);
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

/** Every media path of the items, each once, in order of first use. */
export function distinctMediaPaths(items: readonly TaskItem[], tool: ComposeTool): string[] {
  const seen = new Set<string>();
  for (const item of items) for (const p of itemMediaPaths(item, tool)) seen.add(p);
  return [...seen];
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

export type TaskTableIo = FileIo;

/** Reads, deciphers and checks a table file for the workflow. */
export async function readTaskTable(path: string, tool: ComposeTool, io: TaskTableIo = {}): Promise<TaskTable> {
  const files = io.files ?? nativeTextFiles;
  const plain = await decipherText(await files.readTextFile(path), io.passPhrase);
  return parseTaskTable(plain, tool);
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
  const text = await encipherText(taskTableText(table), o.passPhrase);
  const path = await unusedPath(o.folder, datedName(displayName, o.now ?? new Date()), TASK_TABLE_EXT, (p) => files.exists(p));
  await files.writeTextFile(path, text);
  return path;
}
