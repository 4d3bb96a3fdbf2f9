// The subtitle-removal workspace's state and the operations on it that need no canvas:
// tasks, the current task, the areas being edited, templates applied to one or all tasks.
// Every function changes the state object it is given (a page wraps it in `$state`).
import {
  cloneArea,
  DEFAULT_PRIMARY_AREA,
  DEFAULT_SECONDARY_AREA,
  emptyArea,
  normalizeTemplateAreas,
  orDefault,
  settleRect,
  type Rect
} from './areas';
import { formatRatio, sameRatio } from '../../kit/ratio';
import type { Ratio, ServiceId, SubtitleArea } from './types';

/** What the workspace reads of a file's media record (`probe_media`). */
export interface VideoRecord {
  info: {
    /** The stored frame size; `rawRotation` is the display matrix's degrees (0 when none). */
    videoStreams: Array<{ width: number; height: number; codecName: string; rawRotation?: number }>;
    format: { duration: number };
  };
  original: { path: string; name: string; ext: string; base: string; size: number };
}

export type AreaCount = 1 | 2;
export type AreaPair = [SubtitleArea, SubtitleArea];

export interface SubtitleTask {
  id: string;
  asset: VideoRecord;
  /** The name the video is uploaded and its job created under; unique here and in the queue. */
  fileName: string;
  displayName: string;
  /** Always two; the second counts only when `areaCount` is 2. */
  areas: AreaPair;
  areaCount: AreaCount;
  ratio: Ratio;
  /** The template last applied; a manual change of the areas sets it back to null. */
  templateId: ServiceId | null;
}

export interface SubtitleWorkspace {
  tasks: SubtitleTask[];
  currentTaskId: string | null;
  /** The one frame ratio all tasks share; 9:16 until the first import sets it. */
  ratio: Ratio;
  /** The areas being edited, copied from and back into the current task. */
  subtitleAreas: AreaPair;
  areaCount: AreaCount;
  /** Pixel size of the current video once it has loaded (0 before). */
  videoPos: { width: number; height: number };
}

export function createWorkspace(): SubtitleWorkspace {
  return {
    tasks: [],
    currentTaskId: null,
    ratio: { w: 9, h: 16 },
    subtitleAreas: [emptyArea(), emptyArea()],
    areaCount: 1,
    videoPos: { width: 0, height: 0 }
  };
}

export function newTask(id: string, asset: VideoRecord, fileName: string, ratio: Ratio): SubtitleTask {
  return {
    id,
    asset,
    fileName,
    displayName: fileName,
    areas: [emptyArea(), emptyArea()],
    areaCount: 1,
    ratio,
    templateId: null
  };
}

export function currentTask(ws: SubtitleWorkspace): SubtitleTask | null {
  return ws.tasks.find((t) => t.id === ws.currentTaskId) ?? null;
}

/** Copies the edited areas and count into the current task. */
export function persistAreasToTask(ws: SubtitleWorkspace): void {
  const t = currentTask(ws);
  if (!t) return;
  t.areas = [cloneArea(ws.subtitleAreas[0]), cloneArea(ws.subtitleAreas[1])];
  t.areaCount = ws.areaCount;
}

/** Copies the current task's areas and count into the editor. */
export function syncAreasFromTask(ws: SubtitleWorkspace): void {
  const t = currentTask(ws);
  if (!t) return;
  ws.subtitleAreas = [cloneArea(t.areas[0]), cloneArea(t.areas[1])];
  ws.areaCount = t.areaCount;
}

/**
 * Makes a task current ('' for none), keeping the edits of the one that was. The page
 * then loads the task's video and calls `videoLoaded` with its size.
 */
export function setCurrentTask(ws: SubtitleWorkspace, id: string): SubtitleTask | null {
  persistAreasToTask(ws);
  if (!id) {
    ws.currentTaskId = null;
    ws.videoPos = { width: 0, height: 0 };
    return null;
  }
  const task = ws.tasks.find((t) => t.id === id);
  if (!task) throw new Error('no task with id ' + id);
  ws.currentTaskId = id;
  ws.videoPos = { width: 0, height: 0 };
  syncAreasFromTask(ws);
  return task;
}

/** The current video's size is known: empty areas get their defaults. */
export function videoLoaded(ws: SubtitleWorkspace, width: number, height: number): void {
  ws.videoPos = { width, height };
  ws.subtitleAreas = [
    orDefault(ws.subtitleAreas[0], DEFAULT_PRIMARY_AREA),
    orDefault(ws.subtitleAreas[1], DEFAULT_SECONDARY_AREA)
  ];
  persistAreasToTask(ws);
}

/** Removes a task without asking; the first remaining one becomes current if it was. */
export function deleteTask(ws: SubtitleWorkspace, id: string): void {
  const wasCurrent = ws.currentTaskId === id;
  ws.tasks = ws.tasks.filter((t) => t.id !== id);
  if (wasCurrent) {
    ws.currentTaskId = null;
    setCurrentTask(ws, ws.tasks[0]?.id ?? '');
  }
}

/**
 * One or two areas for the current task. Going to one empties the second area; going
 * from one to two gives an empty second area its default. Unless `preserveTemplate`,
 * the task no longer counts as following its template.
 */
export function changeAreaCount(ws: SubtitleWorkspace, count: number, preserveTemplate = false): void {
  const previous = ws.areaCount;
  ws.areaCount = count === 2 ? 2 : 1;
  if (ws.areaCount === 1) ws.subtitleAreas = [ws.subtitleAreas[0], emptyArea()];
  else if (previous === 1) ws.subtitleAreas = [ws.subtitleAreas[0], orDefault(ws.subtitleAreas[1], DEFAULT_SECONDARY_AREA)];
  const t = currentTask(ws);
  if (t && !preserveTemplate) t.templateId = null;
  persistAreasToTask(ws);
}

/**
 * The end of a drag or resize of area `index` (0 or 1) on the current video: the
 * rectangle moved back into the frame becomes the edited area, the task's area, and the
 * task no longer follows its template. Answers the rectangle to put the node at.
 */
export function settleArea(ws: SubtitleWorkspace, index: 0 | 1, rect: Rect): Rect {
  const { width, height } = ws.videoPos;
  if (!(width > 0 && height > 0)) return rect;
  const settled = settleRect(rect, width, height);
  const areas: AreaPair = [ws.subtitleAreas[0], ws.subtitleAreas[1]];
  areas[index] = settled.area;
  ws.subtitleAreas = areas;
  const t = currentTask(ws);
  if (t) t.templateId = null;
  persistAreasToTask(ws);
  return settled.rect;
}

/** Copies of the areas in use. */
export function getActiveAreas(ws: SubtitleWorkspace): SubtitleArea[] {
  return ws.subtitleAreas.slice(0, ws.areaCount).map(cloneArea);
}

/** A template's areas given to one task (not touching the editor). */
export function applyTemplateToTaskInstance(task: SubtitleTask, templateId: ServiceId, areas: SubtitleArea[]): void {
  task.areas = normalizeTemplateAreas(areas);
  task.areaCount = areas.length >= 2 ? 2 : 1;
  task.templateId = templateId;
}

/** The dialog text when a template's ratio differs from the task's; null when it fits. */
export function ratioMismatchText(taskRatio: Ratio, templateRatio: Ratio): string | null {
  if (sameRatio(taskRatio, templateRatio)) return null;
  return `当前素材比例为 ${formatRatio(taskRatio)}，模板比例为 ${formatRatio(templateRatio)}，无法应用。`;
}

/** Applies a template to the current task and shows its areas in the editor. */
export function applyTemplate(ws: SubtitleWorkspace, templateId: ServiceId, areas: SubtitleArea[]): void {
  const t = currentTask(ws);
  if (!t) return;
  applyTemplateToTaskInstance(t, templateId, areas);
  syncAreasFromTask(ws);
  changeAreaCount(ws, t.areaCount, true);
}

export interface ApplyToAllResult {
  appliedCount: number;
  skipped: Array<{ name: string; ratio: Ratio }>;
}

/** Applies a template to every task of its ratio; the others are skipped. */
export function applyTemplateToAll(
  ws: SubtitleWorkspace,
  templateId: ServiceId,
  areas: SubtitleArea[],
  ratio: Ratio
): ApplyToAllResult {
  persistAreasToTask(ws);
  const result: ApplyToAllResult = { appliedCount: 0, skipped: [] };
  for (const t of ws.tasks) {
    if (sameRatio(t.ratio, ratio)) {
      applyTemplateToTaskInstance(t, templateId, areas);
      result.appliedCount++;
    } else {
      result.skipped.push({ name: t.displayName, ratio: { ...t.ratio } });
    }
  }
  const current = currentTask(ws);
  if (current && sameRatio(current.ratio, ratio)) {
    syncAreasFromTask(ws);
    changeAreaCount(ws, current.areaCount, true);
  }
  return result;
}

/** The report of "应用到全部": which dialog and what it says. */
export function applyToAllReport(r: ApplyToAllResult): { ok: boolean; title: string; text: string } {
  const parts: string[] = [];
  if (r.appliedCount > 0) parts.push(`成功应用到 ${r.appliedCount} 个素材。`);
  if (r.skipped.length > 0) {
    const lines = r.skipped.slice(0, 5).map((s) => `${s.name}（${formatRatio(s.ratio)}）`);
    parts.push('以下素材比例不匹配，已跳过：\n' + lines.join('\n') + (r.skipped.length > 5 ? '\n…' : ''));
  }
  const text = parts.length ? parts.join('\n\n') : '没有可应用的素材。';
  return r.appliedCount > 0 ? { ok: true, title: '批量应用模板', text } : { ok: false, title: '未应用模板', text };
}

/** After a template's deletion: the current task no longer follows it. */
export function forgetDeletedTemplate(ws: SubtitleWorkspace, templateId: ServiceId): void {
  const t = currentTask(ws);
  if (t && t.templateId === templateId) t.templateId = null;
}
