// Submission of the workspace's tasks as remote jobs: one upload grant for the batch,
// then for each task in order the upload and the job's creation.
import { NOT_SIGNED_IN } from '../../web/api';
import { cloneArea, DEFAULT_PRIMARY_AREA, DEFAULT_SECONDARY_AREA, jobAreas, lacksSize } from './areas';
import { ERRORS, type SubtitleClient } from './client';
import type { AreaTuple, UploadGrant } from './types';
import { currentTask, persistAreasToTask, setCurrentTask, type SubtitleTask, type SubtitleWorkspace } from './workspace';

export const NO_TASKS = '尚未导入素材';

export function submissionFailureText(failed: number): string {
  return `${failed}个素材提交失败，请检查网络后重试。如开启了网络代理，请暂时关闭。`;
}

export interface SubmissionPorts {
  client: Pick<SubtitleClient, 'fetchUploadGrant' | 'uploadToObjectStorage' | 'createSubtitleJob'>;
  /** The whole file, read through its local-file address. */
  readFile(path: string): Promise<Blob>;
  progress: {
    open(): void;
    update(p: { name: string; count: number; totalCount: number }): void;
    close(): void;
  };
}

export function emptyAreaText(displayName: string): string {
  return `素材「${displayName}」的字幕区域大小为0，无法擦除任何字幕。请重新设置字幕区域后再提交。`;
}

/**
 * Gives every task the areas it is submitted with. A task never shown (nor given a template)
 * has empty areas: the
 * areas are shared by all tasks (as the confirmation tells the user), so it takes those of
 * the current task when that one has its area, else the default area a task gets when its
 * video is shown; a second area in use but empty gets its default, as on showing. Then every
 * task's job areas are checked: an area of zero size (after rounding) erases nothing, so the
 * submission is refused, naming the task, before anything is uploaded.
 */
export function prepareJobAreas(ws: SubtitleWorkspace): Map<string, AreaTuple[]> {
  persistAreasToTask(ws);
  const shown = currentTask(ws);
  const shared =
    shown && !lacksSize(shown.areas[0])
      ? { areas: shown.areas, count: shown.areaCount }
      : { areas: [DEFAULT_PRIMARY_AREA, DEFAULT_SECONDARY_AREA], count: 1 as const };
  const out = new Map<string, AreaTuple[]>();
  for (const task of ws.tasks) {
    const neverShown = task.templateId === null && lacksSize(task.areas[0]) && (task.areaCount === 1 || lacksSize(task.areas[1]));
    if (neverShown) {
      task.areas = [cloneArea(shared.areas[0]), cloneArea(shared.areas[1])];
      task.areaCount = shared.count;
    } else if (task.areaCount === 2 && lacksSize(task.areas[1])) {
      task.areas = [task.areas[0], cloneArea(DEFAULT_SECONDARY_AREA)];
    }
    out.set(task.id, checkedAreas(task));
  }
  return out;
}

function checkedAreas(task: SubtitleTask): AreaTuple[] {
  const areas = jobAreas(task.areas.slice(0, task.areaCount));
  if (areas.length === 0 || areas.some(([, , w, h]) => !(w > 0) || !(h > 0))) throw new Error(emptyAreaText(task.displayName));
  return areas;
}

/**
 * Submits every task. A task leaves the list as soon as its job exists, so a submission
 * that stops part-way (a failed upload) never sends a created job again; tasks whose job
 * creation was refused stay, and the submission then fails with their number. Afterwards
 * the first remaining task is current (or none). Answers the number of jobs created.
 */
export async function createJobs(ws: SubtitleWorkspace, ports: SubmissionPorts): Promise<number> {
  if (ws.tasks.length === 0) throw new Error(NO_TASKS);
  const areasOf = prepareJobAreas(ws);
  const batch = [...ws.tasks];
  const total = batch.length;
  let created = 0;
  let failed = 0;
  let ended = false;
  ports.progress.open();
  ports.progress.update({ name: '正在创建任务', count: 0, totalCount: total });
  try {
    // The grant lives in this call only: never stored, logged or shown.
    let grant: UploadGrant;
    try {
      grant = await ports.client.fetchUploadGrant();
    } catch (e) {
      if (e instanceof Error && e.message === NOT_SIGNED_IN) throw e;
      throw new Error(ERRORS.grant);
    }
    for (const task of batch) {
      const areas = areasOf.get(task.id) as AreaTuple[];
      const bytes = await ports.readFile(task.asset.original.path);
      await ports.client.uploadToObjectStorage(bytes, task.fileName, grant);
      let ok = false;
      try {
        ok = await ports.client.createSubtitleJob(areas, task.asset.info.format.duration, task.fileName);
      } catch {
        ok = false; // the connection failed: counted like a refused job
      }
      if (ok) {
        ws.tasks = ws.tasks.filter((t) => t.id !== task.id);
        created++;
        ports.progress.update({ name: '正在创建任务', count: created, totalCount: total });
      } else {
        failed++;
      }
    }
    ended = true;
  } finally {
    ports.progress.close();
    // After a whole run the first remaining task is current; after a run that stopped,
    // only when the current task has left the list.
    const currentGone = !ws.tasks.some((t) => t.id === ws.currentTaskId);
    if (ended || currentGone) {
      if (currentGone) ws.currentTaskId = null;
      setCurrentTask(ws, ws.tasks[0]?.id ?? '');
    }
  }
  if (failed > 0) throw new Error(submissionFailureText(failed));
  return created;
}

/** The question after a submission without failures. */
export const SUBMITTED_QUESTION = {
  title: '所有素材已提交成功',
  confirmText: '查看队列',
  cancelText: '继续导入'
};
