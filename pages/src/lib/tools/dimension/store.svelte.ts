// The frame-size page's store: the chosen frame size and fill mode, the preview's geometry
// and its off-screen video, and the batch that renders every video at the chosen size.
import { mediaClient, type MediaClient } from '../../media/client';
import { PreviewVideo, type VideoFactory } from '../../kit/player/previewVideo.svelte';
import { ToolPageStore } from '../../kit/frame/toolStore.svelte';
import type { ToolPagePorts } from '../../kit/frame/ports';
import type { ToolTask } from '../../kit/frame/task';
import { mediaRoutes } from '../../media/client';
import { initialGeometry, updatePreview, type BackdropPos, type LayerPos } from './geometry';
import { videoOutputKey } from '../../kit/frame/outputNames';
import { fillFlags, fillModes, orientations, sizeLabel, type FillMode, type Orientation, type SizePreset } from './presets';

/** The settings panel's choices as they start: "横屏", 1920x1080, "模糊填充". */
export function defaultChoices(): { orientation: Orientation['value']; size: string; fill: FillMode } {
  return { orientation: orientations[0].value, size: sizeLabel(orientations[0].sizes[0]), fill: 'blur' };
}

export class DimensionStore extends ToolPageStore<ToolTask> {
  /**
   * The panel's choices. They live here, not in the panel: the panel goes away whenever
   * the drop box takes the workspace's place (a drag that merely passes over the window),
   * and a choice must not fall back to its default under the user.
   */
  orientation: Orientation['value'] = $state(defaultChoices().orientation);
  size: string = $state(defaultChoices().size);
  fill: FillMode = $state(defaultChoices().fill);
  width = $state(0);
  height = $state(0);
  blur = $state(false);
  crop = $state(false);
  stageWidth = $state(0);
  stageHeight = $state(0);
  contentLayerPos: LayerPos = $state(initialGeometry().contentLayerPos);
  backdropPos: BackdropPos = $state(initialGeometry().backdropPos);
  backdropScrollWidth = $state(0);
  backdropScrollHeight = $state(0);
  videoPos: LayerPos = $state(initialGeometry().videoPos);
  /** The preview's video: element, readiness, play state and position. */
  readonly video: PreviewVideo;

  readonly #client: Pick<MediaClient, 'dimension'>;

  constructor(options: { ports?: Partial<ToolPagePorts>; client?: Pick<MediaClient, 'dimension'>; createVideo?: VideoFactory } = {}) {
    super(mediaRoutes.dimension.createAssets, options.ports);
    this.#client = options.client ?? mediaClient;
    this.video = new PreviewVideo(options.createVideo);
  }

  get videoElement(): HTMLVideoElement | null {
    return this.video.videoElement;
  }

  get videoReady(): boolean {
    return this.video.ready;
  }

  updatePreview(): void {
    const g = updatePreview(this.width, this.height, this.stageWidth, this.stageHeight, {
      contentLayerPos: this.contentLayerPos,
      backdropPos: this.backdropPos,
      backdropScrollWidth: this.backdropScrollWidth,
      backdropScrollHeight: this.backdropScrollHeight,
      videoPos: this.videoPos
    });
    this.contentLayerPos = g.contentLayerPos;
    this.backdropPos = g.backdropPos;
    this.backdropScrollWidth = g.backdropScrollWidth;
    this.backdropScrollHeight = g.backdropScrollHeight;
    this.videoPos = g.videoPos;
  }

  /** The sizes of the chosen orientation. */
  get sizes(): readonly SizePreset[] {
    return orientations.find((o) => o.value === this.orientation)?.sizes ?? [];
  }

  /** Applies the chosen size and fill mode (the panel does so whenever it is shown). */
  applyChoices(): void {
    const flags = fillFlags(this.fill);
    this.blur = flags.blur;
    this.crop = flags.crop;
    const s = this.sizes.find((x) => sizeLabel(x) === this.size);
    if (s) this.applySize(s.width, s.height);
  }

  /** An orientation: its first size becomes the choice. */
  chooseOrientation(value: string): void {
    const o = orientations.find((x) => x.value === value);
    if (!o) return;
    this.orientation = o.value;
    this.size = sizeLabel(o.sizes[0]);
    this.applyChoices();
  }

  chooseSize(label: string): void {
    if (!this.sizes.some((x) => sizeLabel(x) === label)) return;
    this.size = label;
    this.applyChoices();
  }

  chooseFill(value: string): void {
    if (!fillModes.some((f) => f.value === value)) return;
    this.fill = value as FillMode;
    this.applyChoices();
  }

  applySize(width: number, height: number): void {
    this.width = width;
    this.height = height;
    this.updatePreview();
  }

  setStageSize(width: number, height: number): void {
    this.stageWidth = width;
    this.stageHeight = height;
    this.updatePreview();
  }

  // Each selection loads its own preview video; the replaced one is released.
  protected override onCurrentTaskChanged(task: ToolTask | null): void {
    this.video.load(task?.playerPath, {
      metadata: (video) => {
        this.videoPos = { ...this.videoPos, width: video.videoWidth, height: video.videoHeight };
        this.updatePreview();
      },
      error: () => {
        if (task) task.videoSupported = false;
      }
    });
  }

  /** Every task rendered at the chosen size and fill into its output folder. */
  deliverMedia() {
    const { width, height, blur, crop } = this;
    return this.deliverEach(
      'Media',
      (task, outputDirPath, onProgress) =>
        this.#client.dimension.deliverMedia({ outputDirPath, assetId: task.asset.id, width, height, blur, crop }, onProgress),
      (task) => videoOutputKey(task.asset.original.name, task.asset.original.ext)
    );
  }

  protected override resetSettings(): void {
    const d = defaultChoices();
    this.orientation = d.orientation;
    this.size = d.size;
    this.fill = d.fill;
    this.width = 0;
    this.height = 0;
    this.blur = false;
    this.crop = false;
  }
}

/** The page's store: made when the page's code first loads, kept for the application's run. */
export const dimensionStore = new DimensionStore();
