// Submission of the workspace's tasks as remote jobs: one upload grant for the batch,
// then for each task in order the upload and the job's creation.
import { NOT_SIGNED_IN } from '../../web/api';
import { jobAreas } from './areas';
import { ERRORS, type SubtitleClient } from './client';
import type { UploadGrant } from './types';
import { persistAreasToTask, setCurrentTask, type SubtitleWorkspace } from './workspace';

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

/**
 * Submits every task. A task leaves the list as soon as its job exists, so a submission
 * that stops part-way (a failed upload) never sends a created job again; tasks whose job
 * creation was refused stay, and the submission then fails with their number. Afterwards
 * the first remaining task is current (or none). Answers the number of jobs created.
 */
export async function createJobs(ws: SubtitleWorkspace, ports: SubmissionPorts): Promise<number> {
  if (ws.tasks.length === 0) throw new Error(NO_TASKS);
  const batch = [...ws.tasks];
  const total = batch.length;
  let created = 0;
  let failed = 0;
  let ended = false;
  ports.progress.open();
  ports.progress.update({ name: '正在创建任务', count: 0, totalCount: total });
  persistAreasToTask(ws);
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
      const areas = jobAreas(task.areas.slice(0, task.areaCount));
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
