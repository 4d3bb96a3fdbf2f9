// Import and silence detection: the two media-service jobs of the page, the progress each
// shows, and the order in which new files get their peaks and first clips.
import type { Progress } from '../../buses';
import { batchProgress } from '../../kit/frame/batch';
import { mediaRoutes, type MediaClient } from '../../media/client';
import type { Dialog } from './exports';
import type { LoadedWave } from './loader';
import type { SilenceTaskState } from './model';
import type { Media } from '../../media/types';
import { thresholdNotice } from './levels';
import { detectionArgs, type SilenceSettings, type SilenceSettingValues } from './settings';

export const LEAVE_QUESTION = '返回后，将放弃现有的编辑进度，确定返回？';
export const NO_TASK_MESSAGE = '尚未导入素材';
export const REDETECT_QUESTION =
  '重新过滤将重置对波形图的手动修改，是否继续？建议调整参数直至大体满意后，再手动修改波形图。';
export const REDETECT_ALL_QUESTION =
  '批量重新过滤，将重置所有素材中对波形图的手动修改，请慎重操作，是否继续？建议调整参数直至大体满意后，再手动修改波形图。';

/** The page's help list. */
export const HELP_ITEMS: readonly string[] = [
  '可直接导出过滤后结果，或导出切片（一句话一个文件），或导出工程文件。',
  '纯对白、纯口播素材效果最佳，请勿处理无声素材（如静物、风景拍摄），不建议处理带有持续背景音乐的素材。',
  '只提供简单编辑功能，即反选、分割、取值，均支持快捷键。没有撤销、重做。若需要频繁编辑，建议导出工程文件，去其他剪辑软件中操作。',
  '“设此处音量为过滤阈值”可采集当前位置音量。使用时，将游标置于有声和无声的交界处，偏无声的位置，点击按钮后，音量会自动填入“自定义”模式中的第一个参数，然后点击“重新过滤”，即可看到效果。',
  '红色为无用片段，绿色为有用片段。如果全红或全绿，请调整参数，并重新过滤。',
  '自定义模式中，音量参数优先级最高，间隔其次。当间隔怎么调都不合适的时候，就调整音量参数。',
  '音频素材视为60帧。',
  '如果导出时提示“last clip end time is greater than media duration”或“-to value smaller than -ss”，最可能的原因是素材过长且为有损格式。当遇到此问题时，请导出工程文件，去其他剪辑软件中导出音频。建议设置一下录制设备（无损格式如wav、flac、alac，有损格式如mp3、m4a、aac），确保后续录制的素材均为无损，以避免此问题。',
  '如果macOS在使用途中弹出错误，请使用Homebrew安装audiowaveform。若不知道如何操作，请联系客服。'
];

/** The media service's jobs of the page (import and detection). */
export type SilenceJobs = Pick<MediaClient, 'createAssets' | 'silence'>;

/**
 * Detects the silence of one task: records the settings in `lastArgs`, runs the job and
 * replaces the clips with its result. Answers false when the job failed (its error shown);
 * a task whose preset id names no preset sends nothing and answers true.
 */
export async function detectSilence(
  task: Pick<SilenceTaskState, 'id' | 'presetId' | 'autoLevel' | 'onlyTrimEnds' | 'lastArgs' | 'clips'>,
  settings: SilenceSettingValues,
  media: Pick<MediaClient, 'silence'>,
  onProgress: (p: Progress) => void
): Promise<boolean> {
  const args = detectionArgs(task, settings);
  if (!args) return true;
  task.lastArgs = { ...args };
  const answer = await media.silence.detectSilence({ assetId: task.id, soundtrackIndex: 0, args }, onProgress);
  if (!answer.ok) return false;
  task.clips = (answer.payload?.clips ?? []).map((c) => ({ start: c.start, duration: c.duration, keep: c.keep }));
  return true;
}

/** Detects `tasks` in order with batch progress; stops at the first failed job. */
export async function detectAll(
  tasks: readonly SilenceTaskState[],
  settings: () => SilenceSettingValues,
  media: Pick<MediaClient, 'silence'>,
  progress: Dialog<Progress>
): Promise<boolean> {
  const n = tasks.length;
  for (let i = 0; i < n; i++) {
    const ok = await detectSilence(tasks[i], settings(), media, (p) => progress.update(batchProgress(p, i, n)));
    if (!ok) return false;
  }
  progress.close();
  return true;
}

/** The page state an import changes. */
export interface ImportState<T extends SilenceTaskState> {
  tasks: T[];
  readonly currentTask: T | null | undefined;
  setCurrentTask(id: string): void;
}

export interface ImportPorts<T extends SilenceTaskState> {
  progress: Dialog<Progress>;
  media: SilenceJobs;
  loadWave(asset: Media, waveDataPath: string): Promise<LoadedWave>;
  /** A fresh task of a new record with the given preset (no peaks, no clips). */
  createTask(asset: Media, presetId: string): T;
  settings(): SilenceSettingValues;
}

/** How an import ended. */
export type ImportOutcome = 'done' | 'nothing-new' | 'failed';

/**
 * The whole import: the import job, the peaks of every new file (one after another), the
 * new tasks appended (the first becoming current when none is; a task of the same file
 * replaced in its place), then the first detection of each. A failed peaks load throws
 * before any task is added; a failed job ends the import at that point (an import job's
 * error leaves nothing new).
 */
export async function importAssets<T extends SilenceTaskState>(
  state: ImportState<T>,
  paths: readonly string[],
  ports: ImportPorts<T>
): Promise<ImportOutcome> {
  ports.progress.open();
  const held = state.tasks.map((t) => t.id);
  const assets = await ports.media.createAssets(mediaRoutes.silence.createAssets, paths, held, (p) => ports.progress.update(p));
  if (assets.length === 0) {
    ports.progress.close();
    return 'nothing-new';
  }
  const presetId = ports.settings().presetId;
  const fresh: T[] = [];
  for (const asset of assets) {
    const task = ports.createTask(asset, presetId);
    const loaded = await ports.loadWave(asset, task.waveDataPath);
    task.sampleRate = loaded.sampleRate;
    task.channelCount = loaded.channelCount;
    task.arrayBuffer = loaded.arrayBuffer;
    task.wave = loaded.wave;
    task.autoLevel = loaded.autoLevel;
    fresh.push(task);
  }
  // A file added again after it changed on disk is new to the media service (the old
  // record no longer describes it): its task is brought up to date in its place, with the
  // user's preset and only-trim-ends setting, and its clips are detected again.
  const currentId = state.currentTask?.id;
  let current: string | undefined;
  const places: number[] = [];
  for (const task of fresh) {
    const i = state.tasks.findIndex((t) => t.asset.original.absPath === task.asset.original.absPath);
    if (i < 0) {
      state.tasks.push(task);
      places.push(state.tasks.length - 1);
      continue;
    }
    const old = state.tasks[i];
    task.presetId = old.presetId;
    task.onlyTrimEnds = old.onlyTrimEnds;
    if (old.id === currentId) current = task.id;
    state.tasks[i] = task;
    places.push(i);
  }
  // Read the tasks back from the state: a reactive state may hand out its own wrappers.
  const added = places.map((i) => state.tasks[i]);
  if (current) state.setCurrentTask(current);
  else if (!state.currentTask) state.setCurrentTask(added[0].id);
  return (await detectAll(added, ports.settings, ports.media, ports.progress)) ? 'done' : 'failed';
}

/**
 * "全部重新过滤": every task takes the current task's preset and only-trim-ends setting, the
 * preset id is stored, and all tasks are detected again in order.
 */
export async function redetectAll(
  state: Pick<ImportState<SilenceTaskState>, 'tasks' | 'currentTask'>,
  storePresetId: (id: string) => void,
  settings: () => SilenceSettingValues,
  media: Pick<MediaClient, 'silence'>,
  progress: Dialog<Progress>
): Promise<boolean> {
  const current = state.currentTask;
  if (!current) return false;
  storePresetId(current.presetId);
  for (const t of state.tasks) {
    t.presetId = current.presetId;
    t.onlyTrimEnds = current.onlyTrimEnds;
  }
  return detectAll(state.tasks, settings, media, progress);
}

/** "重新过滤": the current task alone, its events shown as file 1 of 1. */
export async function redetectCurrent(
  state: Pick<ImportState<SilenceTaskState>, 'currentTask'>,
  settings: () => SilenceSettingValues,
  media: Pick<MediaClient, 'silence'>,
  progress: Dialog<Progress>
): Promise<boolean> {
  const task = state.currentTask;
  if (!task) return false;
  return detectAll([task], settings, media, progress);
}

/**
 * "设此处音量为过滤阈值": the level under the playhead becomes the custom level and the task's
 * preset the custom one; nothing is detected. Answers the level and the notice to show.
 */
export function pickThreshold(
  view: { pickLevel(): number },
  task: { presetId: string },
  settings: SilenceSettings
): { level: number; notice: string } {
  const level = view.pickLevel();
  task.presetId = 'custom';
  settings.setNumber('level', level);
  return { level, notice: thresholdNotice(level) };
}
