// The page store of a single-job tool page: its tasks, the current one, the import through
// the page's route (queued: a drop or a pick while an import runs waits for it), selection,
// deletion, output folders and the batch delivery. A page extends it with its settings and
// its preview (override `onCurrentTaskChanged`, `resetSettings`, `makeTask`).
import type { Progress } from '../../buses';
import { findCommonAncestor, outputDirOf } from '../../export/paths';
import type { JobOutcome } from '../../job/runJob';
import type { ImportRoute } from '../../media/client';
import type { Media } from '../../media/types';
import { runBatch, type BatchSummary, type ResultEventName } from './batch';
import { framePorts, type ToolPagePorts } from './ports';
import { SerialQueue } from './queue';
import { makeToolTask, type ToolTask } from './task';

export type DeliveryStep<T> = (
  task: T,
  outputDir: string,
  onProgress: (p: Progress) => void
) => Promise<JobOutcome<unknown>>;

export class ToolPageStore<T extends ToolTask = ToolTask> {
  tasks: T[] = $state([]);
  currentTask: T | null = $state(null);
  /** Imports handed in and not yet ended (the drop box stays while one runs). */
  importsPending = $state(0);

  readonly importRoute: ImportRoute;
  protected readonly ports: ToolPagePorts;
  readonly #queue = new SerialQueue();

  constructor(importRoute: ImportRoute, ports: Partial<ToolPagePorts> = {}) {
    this.importRoute = importRoute;
    this.ports = { ...framePorts, ...ports };
  }

  /** A task of a new record (pages with more fields per task override it). */
  protected makeTask(asset: Media): T {
    return makeToolTask(asset, this.ports.toSrc) as T;
  }

  /** Called after the current task changed (the page loads its preview). */
  protected onCurrentTaskChanged(_task: T | null): void {}

  /** Puts the page's settings back to their defaults (part of `reset`). */
  protected resetSettings(): void {}

  /** Imports files and folders: after every import handed in earlier has ended. */
  importAssets(paths: readonly string[]): Promise<void> {
    this.importsPending++;
    return this.#queue
      .run(() => this.importNow(paths))
      .finally(() => {
        this.importsPending--;
      });
  }

  /**
   * One import, run when the earlier ones have ended: the import job and the new tasks
   * (pages that do more per import override it).
   */
  protected async importNow(paths: readonly string[]): Promise<void> {
    const progress = this.ports.progress;
    progress.open();
    try {
      const assets = await this.createAssets(paths);
      if (assets.length > 0) {
        const added = assets.map((a) => this.makeTask(a));
        this.tasks.push(...added);
        if (!this.currentTask) this.setCurrentTask(added[0].id);
      }
    } finally {
      progress.close();
    }
  }

  /** One job on the import route; the new records, or none after an "error". */
  createAssets(paths: readonly string[]): Promise<Media[]> {
    const held = this.tasks.map((t) => t.asset.id);
    return this.ports.media.createAssets(this.importRoute, paths, held, (p) => this.ports.progress.update(p));
  }

  /** Makes the task of `id` current; an empty id clears it. */
  setCurrentTask(id: string): void {
    if (!id) {
      this.currentTask = null;
      this.onCurrentTaskChanged(null);
      return;
    }
    const task = this.tasks.find((t) => t.id === id);
    if (!task) throw new Error('no task with id ' + id);
    this.currentTask = task;
    this.onCurrentTaskChanged(task);
  }

  /** Removes the task of that asset id; a removed current task hands over to the first left. */
  deleteTask(id: string): void {
    const i = this.tasks.findIndex((t) => t.asset.id === id);
    if (i < 0) return;
    const wasCurrent = this.currentTask?.id === id;
    this.tasks.splice(i, 1);
    if (wasCurrent) this.setCurrentTask(this.tasks[0]?.id ?? '');
  }

  calculateCommonAncestor(): string {
    return findCommonAncestor(this.tasks.map((t) => t.asset.original.dir));
  }

  getOutputDirectoryPath(task: T, ancestor: string): string {
    return outputDirOf(task.asset.original.dir, this.ports.batch.outputMode(), this.ports.batch.exportFolder(), ancestor);
  }

  /**
   * The batch delivery: `step` for every task in list order. `outputKey` names the file
   * each task's result gets (steps of one folder with one key would write the same file).
   */
  deliverEach(resultEvent: ResultEventName, step: DeliveryStep<T>, outputKey?: (task: T) => string): Promise<BatchSummary> {
    const tasks = () => [...this.tasks];
    return runBatch(
      {
        sourceDirs: tasks().map((t) => t.asset.original.dir),
        steps: () =>
          tasks().map((task) => ({
            sourceDir: task.asset.original.dir,
            outputKey: outputKey?.(task),
            subject: task.asset.original.absPath,
            deliver: (dir, onProgress) => step(task, dir, onProgress)
          })),
        resultEvent
      },
      this.ports.batch
    );
  }

  /** Empties the page: no tasks, no current task, settings at their defaults. */
  reset(): void {
    this.tasks = [];
    this.setCurrentTask('');
    this.resetSettings();
  }
}
