// The batch delivery of the tool pages: after the export-folder check, one delivery job
// after another in list order, each into the output folder of the chosen mode, with one
// progress dialog for the whole batch; at the end the page's result event, which opens
// the export-success dialog. A batch in which every file failed opens no success dialog;
// one in which some failed says how many, and names each failed file with its reason.
import type { ExportResult, Progress, ResultEvents } from '../../buses';
import type { JobOutcome } from '../../job/runJob';
import { findCommonAncestor, outputDirOf } from '../../export/paths';
import { fraction } from '../../ui/progress';
import { heldNames, numberedPath } from './outputNames';
import { withJobSubject } from '../../job/subject';

export type ResultEventName = keyof ResultEvents;

/** What a batch needs of the page frame (the real ones by default, doubles in tests). */
export interface BatchPorts {
  /** The stored export folder. */
  exportFolder(): string;
  /** The output mode: "beside_asset", "flat", "hierarchy". */
  outputMode(): string;
  /** True when the folder is set and exists; otherwise asks for one and answers false. */
  checkExportFolder(folder: string): Promise<boolean>;
  /** Creates a folder with its missing parents (output folders below the export folder). */
  makeFolder(path: string): Promise<void>;
  progress: { open(): void; update(p: Progress): void; close(): void };
  publish(event: ResultEventName, result: ExportResult): void;
  /**
   * Copies a delivered file to another name (results that a later step of the batch
   * would write over). Without it such results are not kept aside.
   */
  copyFile?(from: string, to: string): Promise<void>;
  /** Whether a file or folder is at the path (for numbered names). */
  exists?(path: string): Promise<boolean>;
}

/** One delivery of a batch: the source's folder and the job that delivers it. */
export interface BatchStep {
  sourceDir: string;
  /**
   * The name the media service gives this step's result in its output folder, as far as
   * the page can tell it (without the extension the service picks). Steps of one folder
   * with one key write the same file: each but the last has its result kept under a
   * numbered name before the next one runs.
   */
  outputKey?: string;
  /**
   * The answer's `outputPath` names a file of this step alone (without an output key):
   * a later step whose answer names the same file has written over it.
   */
  ownFile?: boolean;
  /** The source file of the step: its failure dialogs and the batch's summary name it. */
  subject?: string;
  deliver(outputDir: string, onProgress: (payload: Progress) => void): Promise<JobOutcome<unknown>>;
}

export interface BatchPlan {
  /** The source folders of all the page's files (for the common ancestor). */
  sourceDirs: readonly string[];
  /** The steps, made once the export folder has passed its check. */
  steps: () => readonly BatchStep[];
  resultEvent: ResultEventName;
  /** End the batch at the first failed step (the silence page's rule). */
  stopOnError?: boolean;
  /** What the success dialog says when some steps failed. */
  failureText?: (failed: number, total: number) => string;
}

/** A failed step of a batch: its source file's name and why it failed. */
export interface BatchFailure {
  name: string;
  reason: string;
}

export interface BatchSummary {
  /** False when the export-folder check stopped the batch before any delivery. */
  started: boolean;
  total: number;
  failed: number;
  /** The failed steps, in list order. */
  failures?: BatchFailure[];
  /** Whether the result event was published. */
  published: boolean;
}

/** What the page says to an export or a return while a batch runs. */
export const BATCH_RUNNING_TEXT = '正在导出，请等待导出结束';

/** True while a batch runs: the page starts no second one. */
let running = false;

/** Whether a batch is running (the frame refuses to export or to leave meanwhile). */
export function batchRunning(): boolean {
  return running;
}

export function defaultFailureText(failed: number, total: number): string {
  return `共 ${total} 个文件，其中 ${failed} 个导出失败。`;
}

/** The last part of a path (a step's source file as the summary names it). */
function fileName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

// Failures the media service reports as typed records without a message of their own.
const TYPED_REASONS: Record<string, string> = {
  InputNotFoundError: '找不到素材，可能已被移动、删除或重命名',
  NoSpaceError: '导出文件夹或暂存盘已满',
  OutOfMemoryError: '运行内存已满',
  FileCorruptionError: '素材文件已损坏'
};

/** Why a job failed, from its "error" payload. */
export function jobFailureReason(payload: unknown): string {
  const p = (payload ?? {}) as { message?: unknown; name?: unknown };
  if (typeof p.message === 'string' && p.message) return p.message;
  if (typeof p.name === 'string' && p.name) return TYPED_REASONS[p.name] ?? p.name;
  return '原因不明';
}

/** The summary line of each failure: "a.webm：<reason>". */
export function failureLines(failures: readonly BatchFailure[]): string {
  return failures.map((f) => `\n${f.name}：${f.reason}`).join('');
}

/** The batch's view of one job's progress: the file's place in the batch and the whole's share. */
export function batchProgress(payload: Partial<Progress> | null | undefined, index: number, total: number): Progress {
  const progress = fraction(payload?.progress);
  return {
    name: typeof payload?.name === 'string' ? payload.name : '',
    progress,
    count: index + 1,
    totalCount: total,
    totalProgress: total > 0 ? (index + progress) / total : 0
  };
}

/**
 * Runs one batch. A step whose job ended with "error" has shown its dialog (and closed the
 * progress dialog); the batch goes on with the next, whose progress opens the dialog again.
 * A step that cannot start (the media service unreachable, a refused request) ends the
 * batch: the failure goes to the caller, the progress dialog closed.
 */
export async function runBatch(plan: BatchPlan, ports: BatchPorts): Promise<BatchSummary> {
  // One batch at a time: a second one would write the same names into the same folders
  // while the first runs.
  if (running) return { started: false, total: 0, failed: 0, published: false };
  running = true;
  try {
    return await runBatchNow(plan, ports);
  } finally {
    running = false;
  }
}

/** The delivered file of a step's answer, when it names one. */
function deliveredPath(payload: unknown): string | null {
  const path = (payload as { outputPath?: unknown } | null)?.outputPath;
  return typeof path === 'string' && path ? path : null;
}

async function runBatchNow(plan: BatchPlan, ports: BatchPorts): Promise<BatchSummary> {
  ports.progress.open();
  const folder = ports.exportFolder();
  if (!(await ports.checkExportFolder(folder))) {
    ports.progress.close();
    return { started: false, total: 0, failed: 0, published: false };
  }
  const ancestor = findCommonAncestor([...plan.sourceDirs]);
  let steps: readonly BatchStep[];
  try {
    steps = plan.steps();
  } catch (err) {
    ports.progress.close();
    throw err;
  }
  const total = steps.length;
  const mode = ports.outputMode();
  const outputDirs = steps.map((step) => outputDirOf(step.sourceDir, mode, folder, ancestor));
  const held = heldNames(steps.map((step, i) => (step.outputKey === undefined ? null : outputDirs[i] + '\0' + step.outputKey)));
  // Files this batch wrote (and kept), each with the step whose result it holds: a numbered
  // name never takes one of them, and a step that writes one again has replaced that result.
  const written = new Map<string, number>();
  const failures: { index: number; failure: BatchFailure }[] = [];
  const nameOf = (i: number) => fileName(steps[i].subject ?? '') || `第 ${i + 1} 个文件`;
  for (let i = 0; i < total; i++) {
    const step = steps[i];
    const outputDir = outputDirs[i];
    let outcome: JobOutcome<unknown>;
    try {
      // Keeping the folder structure leads into folders below the export folder that do
      // not exist yet; the media service moves its results into existing folders only.
      if (mode === 'hierarchy' && outputDir !== folder) await ports.makeFolder(outputDir);
      outcome = await withJobSubject(step.subject ?? '', () =>
        step.deliver(outputDir, (p) => ports.progress.update(batchProgress(p, i, total)))
      );
    } catch (err) {
      ports.progress.close();
      throw err;
    }
    if (!outcome.ok) {
      failures.push({ index: i, failure: { name: nameOf(i), reason: jobFailureReason(outcome.payload) } });
      if (plan.stopOnError) return { started: true, total, failed: failures.length, failures: failures.map((f) => f.failure), published: false };
      continue;
    }
    // Only steps with an output key (or that say so) deliver one file each; other answers
    // may name a folder that every step shares.
    const path = step.outputKey === undefined && !step.ownFile ? null : deliveredPath(outcome.payload);
    if (!path) continue;
    if (held[i] && ports.copyFile && ports.exists) {
      // A later step writes this name again: this result is kept under the first
      // numbered name that neither the folder nor this batch holds.
      const exists = ports.exists;
      let keep: string;
      try {
        keep = await numberedPath(path, async (p) => written.has(p) || p === path || (await exists(p)));
        await ports.copyFile(path, keep);
      } catch (err) {
        ports.progress.close();
        throw err;
      }
      written.set(keep, i);
    } else {
      // A result written over by this one (its name was not the one the page expected)
      // counts as not delivered: the count says how many files exist, and says which.
      const before = written.get(path);
      if (before !== undefined) {
        failures.push({
          index: before,
          failure: { name: nameOf(before), reason: `导出的 ${fileName(path)} 被 ${nameOf(i)} 的导出结果覆盖` }
        });
      }
      written.set(path, i);
    }
  }
  ports.progress.close();
  failures.sort((a, b) => a.index - b.index);
  const failed = failures.length;
  const listed = failures.map((f) => f.failure);
  if (total > 0 && failed === total) return { started: true, total, failed, failures: listed, published: false };
  const text = failed > 0 ? (plan.failureText ?? defaultFailureText)(failed, total) + failureLines(listed) : '';
  ports.publish(plan.resultEvent, { outputPath: folder, text });
  return { started: true, total, failed, failures: listed, published: true };
}
