// The soundtrack page's store: the videos (the frame's tasks), the audio list with its own
// import, the processing and play modes, the volume, the preview sound that follows the
// video, and the batch that sends one job per video.
import { mediaClient, mediaRoutes, type MediaClient } from '../../media/client';
import type { Media } from '../../media/types';
import { ToolPageStore } from '../../kit/frame/toolStore.svelte';
import type { ToolPagePorts } from '../../kit/frame/ports';
import { SerialQueue } from '../../kit/frame/queue';
import type { ToolTask } from '../../kit/frame/task';
import { invalidNumberText, requireNumber } from '../../kit/number';
import { exposeToAutomation } from '../../testing/exposed';
import { briefProgressDialog } from '../../ui/progress';
import { modeFlags, playModes, processingModes, volumeFactor, type PlayMode, type ProcessingMode } from './plan';
import { PreviewAudio } from './previewAudio';
import { videoOutputKey } from '../../kit/frame/outputNames';

export const VOLUME_LABEL = '音频素材音量';

export interface SoundtrackStoreOptions {
  ports?: Partial<ToolPagePorts>;
  client?: Pick<MediaClient, 'soundtrack'>;
  preview?: PreviewAudio;
  brief?: { open(): void; close(): void };
}

export class SoundtrackStore extends ToolPageStore<ToolTask> {
  /** The audio list, in import order. */
  audioAssets: Media[] = $state([]);
  /** The processing mode ("叠加声音" at first); it stands for the two flags below. */
  mode: ProcessingMode = $state('overlay');
  playMode: PlayMode = $state('sequence');
  /** Volume of the audio list in percent; NaN when its field was emptied. */
  volume = $state(100);
  /** The preview video's position and play state. */
  currentTime = $state(0);
  paused = $state(true);

  readonly preview: PreviewAudio;
  readonly #client: Pick<MediaClient, 'soundtrack'>;
  readonly #brief: { open(): void; close(): void };
  /** Audio imports and deletions, one after another. */
  readonly #audioQueue = new SerialQueue();

  constructor(options: SoundtrackStoreOptions = {}) {
    super(mediaRoutes.soundtrack.createAssets, options.ports);
    this.#client = options.client ?? mediaClient;
    this.preview = options.preview ?? new PreviewAudio();
    this.#brief = options.brief ?? briefProgressDialog;
  }

  get muteOriginal(): boolean {
    return modeFlags(this.mode).muteOriginal;
  }

  get overlayAudio(): boolean {
    return modeFlags(this.mode).overlayAudio;
  }

  get loop(): boolean {
    return playModes.find((m) => m.value === this.playMode)?.loop ?? false;
  }

  /** The asset addresses of the audio list, in list order. */
  get overlayAudioPlayerPaths(): string[] {
    return this.audioAssets.map((a) => this.ports.toSrc(a.original.absPath));
  }

  // --- the audio list -----------------------------------------------------------------------

  /** The "添加" button's picks: imported, then the preview goes back to the start, paused. */
  async addAudioFiles(paths: readonly string[]): Promise<void> {
    this.#brief.open();
    try {
      await this.importAudioAssets(paths);
      this.paused = true;
      this.currentTime = 0;
      this.pauseAudioAt(0);
    } finally {
      this.#brief.close();
    }
  }

  /** Imports audio files after any audio import or deletion handed in earlier. */
  importAudioAssets(paths: readonly string[]): Promise<void> {
    return this.#audioQueue.run(async () => {
      const progress = this.ports.progress;
      progress.open();
      try {
        const added = await this.createAudioAssets(paths);
        if (added.length === 0) return;
        this.audioAssets.push(...added);
        await this.setupAudioContext();
      } finally {
        progress.close();
      }
    });
  }

  /** One job on the audio import route; the new records, or none after an "error". */
  createAudioAssets(paths: readonly string[]): Promise<Media[]> {
    const held = this.audioAssets.map((a) => a.id);
    return this.#client.soundtrack.createAudioAssets(paths, held, (p) => this.ports.progress.update(p));
  }

  deleteAudioAsset(id: string): Promise<void> {
    return this.#audioQueue.run(async () => {
      const progress = this.ports.progress;
      progress.open();
      try {
        this.audioAssets = this.audioAssets.filter((a) => a.id !== id);
        await this.setupAudioContext();
      } finally {
        progress.close();
      }
    });
  }

  /** Rebuilds the preview buffer from the audio list; the resume point follows the video. */
  async setupAudioContext(): Promise<void> {
    const files = this.audioAssets.map((a) => ({
      url: this.ports.toSrc(a.original.absPath),
      name: a.original.base,
      sampleRate: Number(a.info?.audioStreams?.[0]?.sample_rate)
    }));
    if (await this.preview.rebuild(files)) this.preview.pauseAt(this.currentTime);
  }

  // --- the preview sound ----------------------------------------------------------------------

  /**
   * Plays the audio list with the video from position `t`. Silent in "去除声音", whose
   * export adds no sound.
   */
  playAudioFrom(t: number): void {
    if (!this.overlayAudio) {
      this.preview.stop();
      return;
    }
    this.preview.playFrom(t, this.loop, this.volume);
  }

  pauseAudioAt(t: number): void {
    this.preview.pauseAt(t);
  }

  /** The media player's events. */
  onPlay(): void {
    this.playAudioFrom(this.currentTime);
  }

  onPause(): void {
    this.pauseAudioAt(this.currentTime);
  }

  /** A seek moves the resume point; while the video plays the sound restarts there. */
  onSeeked(): void {
    this.pauseAudioAt(this.currentTime);
    if (!this.paused) this.playAudioFrom(this.currentTime);
  }

  onEnded(): void {
    this.preview.rewind();
  }

  /** Back to the start, paused ("Home"). */
  stop(): void {
    this.paused = true;
    this.currentTime = 0;
    this.pauseAudioAt(0);
  }

  /** A changed setting that the sound depends on applies at once while the video plays. */
  #restartIfPlaying(): void {
    if (this.paused) return;
    this.pauseAudioAt(this.currentTime);
    this.playAudioFrom(this.currentTime);
  }

  setVolume(volume: number): void {
    this.volume = volume;
    this.#restartIfPlaying();
  }

  setMode(mode: string): void {
    this.mode = processingModes.some((m) => m.value === mode) ? (mode as ProcessingMode) : 'overlay';
    this.#restartIfPlaying();
  }

  setPlayMode(mode: string): void {
    this.playMode = playModes.some((m) => m.value === mode) ? (mode as PlayMode) : 'sequence';
    this.#restartIfPlaying();
  }

  // --- export -----------------------------------------------------------------------------------

  /** The export button's refusal, or null. */
  exportRefusal(): string | null {
    if (this.tasks.length === 0) return '尚未导入视频素材';
    if (this.overlayAudio && this.audioAssets.length === 0) return '尚未导入音频素材';
    if (this.overlayAudio && !Number.isFinite(this.volume)) return invalidNumberText(VOLUME_LABEL);
    return null;
  }

  /** One job per video, each with the same mode, audio list, loop flag and volume factor. */
  deliverMedia() {
    const { muteOriginal, overlayAudio, loop } = this;
    const overlayAudioAssetIds = this.audioAssets.map((a) => a.id);
    // Without added sound the volume plays no part; an emptied field is then sent as 100.
    const percent = overlayAudio ? requireNumber(this.volume, VOLUME_LABEL) : Number.isFinite(this.volume) ? this.volume : 100;
    const volume = volumeFactor(percent);
    return this.deliverEach(
      'Media',
      (task, outputDirPath, onProgress) =>
        this.#client.soundtrack.deliverMedia(
          { outputDirPath, assetId: task.asset.id, muteOriginal, overlayAudio, overlayAudioAssetIds, loop, volume },
          onProgress
        ),
      (task) => videoOutputKey(task.asset.original.name, task.asset.original.ext)
    );
  }

  // --- the frame's hooks ------------------------------------------------------------------------

  protected override onCurrentTaskChanged(): void {
    this.preview.rewind();
    this.paused = true;
    this.currentTime = 0;
  }

  protected override resetSettings(): void {
    this.audioAssets = [];
    this.mode = 'overlay';
    this.playMode = 'sequence';
    this.volume = 100;
    this.paused = true;
    this.currentTime = 0;
    this.preview.clear();
  }
}

/** The page's store: made when the page's code first loads, kept for the application's run. */
export const soundtrackStore = new SoundtrackStore();

exposeToAutomation('soundtrack', () => ({
  ...soundtrackStore.preview.state(),
  audioAssets: soundtrackStore.audioAssets.map((a) => a.original.base),
  mode: soundtrackStore.mode,
  loop: soundtrackStore.loop,
  volume: soundtrackStore.volume,
  currentTime: soundtrackStore.currentTime,
  paused: soundtrackStore.paused
}));
