// The split page's store: the interval, each file's clip list with its kept clips, the
// clip that follows the play position, and the batch that sends one job per file.
import { mediaClient, mediaRoutes, type MediaClient } from '../../media/client';
import type { Media } from '../../media/types';
import { ToolPageStore } from '../../kit/frame/toolStore.svelte';
import type { ToolPagePorts } from '../../kit/frame/ports';
import { makeToolTask, type ToolTask } from '../../kit/frame/task';
import { exposeToAutomation } from '../../testing/exposed';
import {
  checkIntervalArgs,
  clipIndexAt,
  exportRefusal,
  initialClip,
  intervalOf,
  splitClips,
  tooManyClipsText,
  TooManyClipsError,
  type Clip,
  type IntervalArgs
} from './clips';

export interface SplitTask extends ToolTask {
  clips: Clip[];
  /** The clip the preview shows. */
  currentClip: Clip;
}

const durationOf = (task: { asset: Media }) => Number(task.asset.info?.format?.duration);

/** A new clip list; the current clip is its first (read back, so both name the same clip). */
function setClips(task: SplitTask, clips: Clip[]): void {
  task.clips = clips;
  task.currentClip = task.clips[0] ?? initialClip();
}

export class SplitStore extends ToolPageStore<SplitTask> {
  /** The interval as last confirmed (kept for the application's run). */
  args: IntervalArgs = $state({ min: 0, sec: 0, ms: 0 });
  /** The interval in force, in seconds; 0 until one is confirmed. */
  intervalDuration = $state(0);
  autoPlayNext = $state(true);
  /** The preview's position and play state. */
  currentTime = $state(0);
  paused = $state(true);

  readonly #client: Pick<MediaClient, 'split'>;
  /** The position the last follow step saw (a seek sets it, so a jump is not playback). */
  #lastPosition = 0;
  /** Files of the running import that the interval in force would cut into too many clips. */
  #refused: string[] = [];

  constructor(options: { ports?: Partial<ToolPagePorts>; client?: Pick<MediaClient, 'split'> } = {}) {
    super(mediaRoutes.split.createAssets, options.ports);
    this.#client = options.client ?? mediaClient;
  }

  /** A new file's task, cut with the interval in force. */
  protected override makeTask(asset: Media): SplitTask {
    const task: SplitTask = { ...makeToolTask(asset, this.ports.toSrc), clips: [], currentClip: initialClip() };
    try {
      this.apply(this.intervalDuration, task);
    } catch (err) {
      if (!(err instanceof TooManyClipsError)) throw err;
      this.#refused.push(asset.original.base);
    }
    return task;
  }

  /**
   * The frame's import. A file that the interval in force would cut into too many clips
   * joins without clips, and the import ends with the message that names it.
   */
  override async importAssets(paths: readonly string[]): Promise<void> {
    await super.importAssets(paths);
    const refused = this.#refused.splice(0);
    if (refused.length > 0) throw new Error(tooManyClipsText(refused));
  }

  /** Makes the task's clip list for an interval; a non-positive interval changes nothing. */
  apply(interval: number, task: SplitTask): void {
    const clips = splitClips(interval, durationOf(task));
    if (clips) setClips(task, clips);
  }

  /**
   * Sets the interval and cuts every file with it. When any file would get too many clips
   * nothing changes and the failure names the files.
   */
  setIntervalDuration(min: number, sec: number, ms: number): void {
    const interval = intervalOf(min, sec, ms);
    const refused: string[] = [];
    const lists = this.tasks.map((task) => {
      try {
        return splitClips(interval, durationOf(task));
      } catch (err) {
        if (!(err instanceof TooManyClipsError)) throw err;
        refused.push(task.asset.original.base);
        return null;
      }
    });
    if (refused.length > 0) throw new Error(tooManyClipsText(refused));
    this.intervalDuration = interval;
    this.tasks.forEach((task, i) => {
      const clips = lists[i];
      if (clips) setClips(task, clips);
    });
    this.followPosition();
  }

  /** The interval dialog's "确定": checks the three values, cuts every file, keeps the values. */
  applyInterval(args: IntervalArgs): void {
    checkIntervalArgs(args);
    this.setIntervalDuration(args.min, args.sec, args.ms);
    this.args = { ...args };
  }

  selectAllClips(task: SplitTask | null = this.currentTask): void {
    task?.clips.forEach((c) => (c.keep = true));
  }

  toggleAllClips(task: SplitTask | null = this.currentTask): void {
    task?.clips.forEach((c) => (c.keep = !c.keep));
  }

  selectAllClipsOfAll(): void {
    this.tasks.forEach((t) => this.selectAllClips(t));
  }

  toggleAllClipsOfAll(): void {
    this.tasks.forEach((t) => this.toggleAllClips(t));
  }

  // --- the preview --------------------------------------------------------------------------

  /** Moves the play position by the user's hand (a clip row, the seek bar, "Home"). */
  seek(position: number): void {
    this.#lastPosition = position;
    this.currentTime = position;
  }

  /**
   * Runs on every change of the position and of the current clip list: pauses at the end
   * of the current clip when clips do not play on, makes the clip under the position
   * current, and answers the row to scroll to (none at or after the file's end).
   */
  followPosition(): number | null {
    const task = this.currentTask;
    if (!task) return null;
    const position = this.currentTime;
    const clip = task.currentClip;
    if (!this.autoPlayNext && !this.paused && this.#lastPosition < clip.end && position >= clip.end) this.paused = true;
    this.#lastPosition = position;
    const i = clipIndexAt(task.clips, position);
    if (i >= 0 && task.currentClip !== task.clips[i]) task.currentClip = task.clips[i];
    if (position >= durationOf(task)) return null;
    return Math.max(0, i);
  }

  // --- export ---------------------------------------------------------------------------------

  exportRefusal(): string | null {
    return exportRefusal(this.tasks);
  }

  /** One job per file with its kept clips in list order. */
  deliverClips() {
    return this.deliverEach('Clips', (task, outputDirPath, onProgress) =>
      this.#client.split.deliverClips(
        { outputDirPath, assetId: task.asset.id, clips: task.clips.filter((c) => c.keep).map((c) => ({ start: c.start, end: c.end })) },
        onProgress
      )
    );
  }

  // --- the frame's hooks ------------------------------------------------------------------------

  protected override onCurrentTaskChanged(): void {
    this.paused = true;
    this.seek(0);
  }

  /** `args` and `autoPlayNext` stay for the next visit. */
  protected override resetSettings(): void {
    this.intervalDuration = 0;
    this.paused = true;
    this.seek(0);
  }
}

/** The page's store: made when the page's code first loads, kept for the application's run. */
export const splitStore = new SplitStore();

exposeToAutomation('split', () => ({
  intervalDuration: splitStore.intervalDuration,
  args: { ...splitStore.args },
  currentTime: splitStore.currentTime,
  paused: splitStore.paused,
  tasks: splitStore.tasks.map((t) => ({ name: t.asset.original.base, clips: t.clips.length, kept: t.clips.filter((c) => c.keep).length }))
}));
