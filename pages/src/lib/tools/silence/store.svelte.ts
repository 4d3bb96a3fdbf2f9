// The silence page's state for the application's run: its tasks (each with peaks and a clip
// list), the current one with its editor view, the shared playback position, the stored
// detection settings, the two export options, and the operations of the page: import with
// peaks and first detection, re-detection, clip edits, threshold pick and the seven exports.
import { ToolPageStore } from '../../kit/frame/toolStore.svelte';
import type { ToolPagePorts } from '../../kit/frame/ports';
import { mediaClient, mediaRoutes } from '../../media/client';
import type { Media, SilenceClip } from '../../media/types';
import { convertFileSrc } from '../../native';
import { alerts } from '../../ui/alerts';
import { toast } from '../../ui/toast';
import {
  REDETECT_ALL_QUESTION,
  REDETECT_QUESTION,
  importAssets,
  pickThreshold,
  redetectAll,
  redetectCurrent,
  type SilenceJobs
} from './detection';
import { runExport, type ExportFormat, type ExportOutcome, type ExportPorts } from './exports';
import { PeaksLoader, type PeaksLoaderPorts } from './loader';
import { createTaskState, filteredDuration, type SilenceTaskState } from './model';
import type { Peaks } from './peaks';
import { frameExportPorts, nativePeaksPorts } from './ports';
import {
  EMPTY_ARGS,
  SilenceSettings,
  taskPreset,
  webStorage,
  type Args,
  type NumberSetting,
  type SilencePreset,
  type SilenceSettingValues,
  type TextStorage
} from './settings';
import { TrackUI } from './trackUI';

/**
 * One imported file. What the page shows of it is reactive; the peaks and the loaded bytes
 * are plain fields, so the peaks' block pyramid (kept per peaks object) is built once and
 * nothing walks them through reactive wrappers. The clip list is replaced, not changed in
 * place, whenever the page should notice (`clipsChanged` after an edit of the editor).
 */
export class SilenceTask implements SilenceTaskState {
  readonly id: string;
  readonly asset: Media;
  readonly duration: number;
  readonly fps: number;
  readonly playerPath: string;
  readonly audioPlayerPath: string;
  readonly waveDataPath: string;
  channelCount: number;
  sampleRate: number;
  arrayBuffer: ArrayBuffer | undefined;
  wave: Peaks | undefined;

  videoSupported = $state(true);
  onlyTrimEnds = $state(false);
  presetId = $state('loose');
  autoLevel = $state(0);
  clips: SilenceClip[] = $state.raw([]);
  lastArgs: Args = $state.raw({ ...EMPTY_ARGS });
  /** Seconds kept: the sum of the kept clips' durations. */
  readonly filteredDuration = $derived(filteredDuration(this.clips));

  constructor(state: SilenceTaskState) {
    this.id = state.id;
    this.asset = state.asset;
    this.duration = state.duration;
    this.fps = state.fps;
    this.playerPath = state.playerPath;
    this.audioPlayerPath = state.audioPlayerPath;
    this.waveDataPath = state.waveDataPath;
    this.channelCount = state.channelCount;
    this.sampleRate = state.sampleRate;
    this.arrayBuffer = state.arrayBuffer;
    this.wave = state.wave;
    this.videoSupported = state.videoSupported;
    this.onlyTrimEnds = state.onlyTrimEnds;
    this.presetId = state.presetId;
    this.autoLevel = state.autoLevel;
    this.clips = state.clips;
    this.lastArgs = state.lastArgs;
  }

  /** Tells the page that the clips were edited in place. */
  clipsChanged(): void {
    this.clips = [...this.clips];
  }
}

/** What the page reaches besides the frame's services (tests hand in doubles). */
export interface SilencePorts {
  jobs: SilenceJobs;
  peaks: PeaksLoaderPorts;
  exports: ExportPorts;
  /** A question with "关闭" and "确定"; true when confirmed. */
  confirm(title: string): Promise<boolean>;
  /** A short notice (3000 ms). */
  notify(kind: 'success' | 'error', message: string): void;
  storage(): TextStorage | undefined;
  /** The window's inner height (the editor's bar heights follow it). */
  innerHeight(): number;
  toSrc(path: string): string;
}

export const frameSilencePorts: SilencePorts = {
  jobs: mediaClient,
  peaks: nativePeaksPorts,
  exports: frameExportPorts,
  confirm: (title) => alerts.confirm({ title }),
  notify: (kind, message) => toast[kind](message),
  storage: webStorage,
  innerHeight: () => (typeof window === 'undefined' ? 1080 : window.innerHeight),
  toSrc: convertFileSrc
};

export class SilenceStore extends ToolPageStore<SilenceTask> {
  /** Export option "只切不删". */
  preserveSilentClips = $state(false);
  /** Export option "启用静音片段". */
  enableSilentClips = $state(true);
  /** The editor's drawing area in pixels. */
  stageWidth = $state(0);
  stageHeight = $state(0);
  /** The editor's view of the current task. */
  trackUI: TrackUI | null = $state.raw(null);
  /** Zoom changes of the view (the transport's slider follows them). */
  viewVersion = $state(0);
  /** The playback position (seconds) and paused flag shared by the player and the editor. */
  currentTime = $state(0);
  paused = $state(true);
  /** The stored settings as the panel shows them. */
  settingValues: SilenceSettingValues = $state({ presetId: 'loose', level: -40, paddingLeft: 0.1, paddingRight: 0.1 });
  /** The stored settings: read once, when the page's code first loads (its first opening). */
  readonly settings: SilenceSettings;

  readonly #silence: SilencePorts;
  readonly #loader: PeaksLoader;

  constructor(options: { ports?: Partial<ToolPagePorts>; silence?: Partial<SilencePorts> } = {}) {
    super(mediaRoutes.silence.createAssets, options.ports);
    this.#silence = { ...frameSilencePorts, ...options.silence };
    this.#loader = new PeaksLoader(this.#silence.peaks);
    this.settings = new SilenceSettings(this.#silence.storage());
    this.settingValues = this.settings.snapshot();
  }

  #settingsChanged(): void {
    this.settingValues = this.settings.snapshot();
  }

  /** The preset the current task shows (its level the automatic one unless custom). */
  get currentPreset(): SilencePreset | undefined {
    const task = this.currentTask;
    if (!task) return undefined;
    return taskPreset(task.presetId, task.autoLevel, this.settingValues);
  }

  /**
   * One import (after those handed in earlier): the import job, the peaks of every new
   * file, the new tasks, then the first detection of each.
   */
  protected override async importNow(paths: readonly string[]): Promise<void> {
    const settings = this.settings;
    await importAssets(this, paths, {
      progress: this.ports.progress,
      media: this.#silence.jobs,
      loadWave: (asset, waveDataPath) => this.#loader.load(asset, waveDataPath),
      createTask: (asset, presetId) => new SilenceTask(createTaskState(asset, presetId, this.#silence.toSrc)),
      settings: () => settings.snapshot()
    });
  }

  protected override onCurrentTaskChanged(): void {
    this.paused = true;
    this.currentTime = 0;
    this.updatePreview();
  }

  /** A fresh editor view of the current task at the present stage size (none without either). */
  updatePreview(): void {
    const task = this.currentTask;
    if (!task || !(this.stageWidth > 0) || !(this.stageHeight > 0)) {
      this.trackUI = null;
      return;
    }
    this.trackUI = TrackUI.create(this.stageWidth, this.stageHeight, task, this.#silence.innerHeight());
    this.viewVersion++;
  }

  /** The editor's area was measured: a fresh view at that size. */
  setStageSize(width: number, height: number): void {
    this.stageWidth = width;
    this.stageHeight = height;
    this.updatePreview();
  }

  /** The custom level or a padding changed (field or slider); a non-number keeps the last value and says so. */
  setCustom(which: NumberSetting, value: unknown): void {
    const written = this.settings.setNumber(which, value);
    this.#settingsChanged();
    if (!written.ok) this.#silence.notify('error', written.message);
  }

  /** "重新过滤": the current file detected again after the question. */
  async redetectCurrent(): Promise<void> {
    if (!this.currentTask || !(await this.#silence.confirm(REDETECT_QUESTION))) return;
    const settings = this.settings;
    await redetectCurrent(this, () => settings.snapshot(), this.#silence.jobs, this.ports.progress);
  }

  /** "全部重新过滤": every file with the current file's preset and only-trim-ends setting. */
  async redetectAll(): Promise<void> {
    if (!(await this.#silence.confirm(REDETECT_ALL_QUESTION)) || !this.currentTask) return;
    const settings = this.settings;
    await redetectAll(
      this,
      (id) => {
        settings.setPresetId(id);
        this.#settingsChanged();
      },
      () => settings.snapshot(),
      this.#silence.jobs,
      this.ports.progress
    );
  }

  /** "设此处音量为过滤阈值": the level under the playhead becomes the custom level. */
  pickThreshold(): void {
    const view = this.trackUI;
    const task = this.currentTask;
    if (!view || !task) return;
    this.#playheadToPosition();
    const { notice } = pickThreshold(view, task, this.settings);
    this.#settingsChanged();
    this.#silence.notify('success', notice);
  }

  /** Flips the clip under the playhead ("F"). */
  reverseClip(): void {
    this.#playheadToPosition();
    if (this.trackUI?.reverseClip()) this.currentTask?.clipsChanged();
  }

  /** Splits the clip under the playhead at the playhead ("G"). */
  splitClip(): void {
    this.#playheadToPosition();
    if (this.trackUI?.splitClip()) this.currentTask?.clipsChanged();
  }

  /**
   * The editor takes the position at its next display frame; a flip, split or
   * threshold pick that comes before it (a click or seek, then a key or button at
   * once, on a busy machine) acts at the position the user chose and the page
   * shows, not where the last frame left the playhead.
   */
  #playheadToPosition(): void {
    if (this.trackUI && Number.isFinite(this.currentTime)) this.trackUI.cacheCurrentTime = this.currentTime;
  }

  zoomIn(): void {
    this.trackUI?.zoomIn();
    this.viewVersion++;
  }

  zoomOut(): void {
    this.trackUI?.zoomOut();
    this.viewVersion++;
  }

  /** The zoom slider moved (right zooms in). */
  zoomToSlider(value: number): void {
    this.trackUI?.zoomToSlider(value);
    this.viewVersion++;
  }

  /** Runs one of the seven exports over all tasks. */
  deliver(format: ExportFormat): Promise<ExportOutcome> {
    return runExport(
      format,
      { tasks: [...this.tasks], preserveSilentClips: this.preserveSilentClips, enableSilentClips: this.enableSilentClips },
      this.#silence.exports
    );
  }

  protected override resetSettings(): void {
    this.preserveSilentClips = false;
    this.enableSilentClips = true;
    this.trackUI = null;
    this.paused = true;
    this.currentTime = 0;
  }
}

/** The page's store: made when the page's code first loads, kept for the application's run. */
export const silenceStore = new SilenceStore();
