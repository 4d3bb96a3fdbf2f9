// The video-on-picture page's workspace: the videos (tasks, all of one frame size), the
// background pictures, the output size, the video layer placed once for all of them, the
// preview's video and picture, and the batch that delivers every chosen (video, picture)
// pair as a new video of the output size.
import type { Progress } from '../../buses';
import type { ToolPagePorts } from '../../kit/frame/ports';
import { ToolPageStore } from '../../kit/frame/toolStore.svelte';
import { videoSize, type ToolTask } from '../../kit/frame/task';
import { PreviewVideo, type VideoFactory } from '../../kit/player/previewVideo.svelte';
import { DeliverMode, type PairingWording, type RandomSource } from '../../kit/variant/pairing';
import { maxDeliverCount, type PairingSettings } from '../../kit/variant/settings';
import { runVariantBatch } from '../../kit/variant/variantBatch';
import { mediaClient, mediaRoutes, type MediaClient } from '../../media/client';
import type { Media } from '../../media/types';
import { alerts } from '../../ui/alerts';
import { briefProgressDialog } from '../../ui/progress';
import {
  centeredX,
  centeredY,
  coverCrop,
  fitVideo,
  frameOnStage,
  initialImageLayerPos,
  initialVideoPos,
  keepInFrame,
  layerGeometry,
  type Crop,
  type LayerGeometry,
  type LayerPos
} from './geometry';
import { addImages, removeImage } from './images';
import { pictureStem, videoOutputKey } from '../../kit/frame/outputNames';

/** Makes the preview's picture element (a test passes a double). */
export type ImageFactory = () => HTMLImageElement;

const domImage: ImageFactory = () => new Image();

export const videoOnImageWording: PairingWording = Object.freeze({
  all: (max: number) => `每个视频与每个图片依次匹配，将导出${max}个作品`,
  perVideo: (total: number) => `个图片匹配，将导出${total}个作品`,
  forAllOpening: '随机匹配视频与图片，直到导出',
  equalResult: '按照当前填写数值，导出结果与“全部导出”相同，请选择“全部导出”，或减小数值'
});

/** A moved or resized video layer as the canvas reports it when the gesture ends. */
export interface LayerNode {
  x: number;
  y: number;
  /** Unscaled size. */
  width: number;
  height: number;
  scaleX: number;
  scaleY: number;
}

export interface VideoOnImageOptions {
  ports?: Partial<ToolPagePorts>;
  client?: Pick<MediaClient, 'videoOnImage'>;
  createVideo?: VideoFactory;
  createImage?: ImageFactory;
  random?: RandomSource;
  notify?: (text: string) => void;
  briefProgress?: { open(): void; close(): void };
}

export class VideoOnImageWorkspace extends ToolPageStore<ToolTask> implements PairingSettings {
  images: string[] = $state([]);
  currentImage = $state('');
  deliverMode: DeliverMode = $state(DeliverMode.ALL);
  deliverCount = $state(0);
  videoWidth = $state(0);
  videoHeight = $state(0);
  imageLayerPos: LayerPos = $state(initialImageLayerPos());
  videoPos: LayerPos = $state(initialVideoPos());
  imageCrop: Crop = $state({ x: 0, y: 0, width: 0, height: 0 });
  imageElement: HTMLImageElement | null = $state.raw(null);
  imageReady = $state(false);
  stageWidth = $state(0);
  stageHeight = $state(0);
  /** The preview's video: element, readiness, play state and position. */
  readonly video: PreviewVideo;

  readonly wording = videoOnImageWording;
  readonly #client: Pick<MediaClient, 'videoOnImage'>;
  readonly #createImage: ImageFactory;
  readonly #random: RandomSource;
  readonly #notify: (text: string) => void;
  readonly #briefProgress: { open(): void; close(): void };

  constructor(options: VideoOnImageOptions = {}) {
    super(mediaRoutes.videoOnImage.createAssets, options.ports);
    this.#client = options.client ?? mediaClient;
    this.video = new PreviewVideo(options.createVideo);
    this.#createImage = options.createImage ?? domImage;
    this.#random = options.random ?? Math.random;
    this.#notify = options.notify ?? ((text) => void alerts.success({ title: text }));
    this.#briefProgress = options.briefProgress ?? briefProgressDialog;
  }

  get videoElement(): HTMLVideoElement | null {
    return this.video.videoElement;
  }

  get videoReady(): boolean {
    return this.video.ready;
  }

  get videoCount(): number {
    return this.tasks.length;
  }

  get variantCount(): number {
    return this.images.length;
  }

  /** Pictures × videos: the size of an "all" batch and the largest batch possible. */
  get maxDeliverCount(): number {
    return maxDeliverCount(this);
  }

  // --- videos -------------------------------------------------------------------------------

  /** The import; the videos' frame size is taken from the first new record. */
  override async createAssets(paths: readonly string[]): Promise<Media[]> {
    const assets = await super.createAssets(paths);
    if (assets.length > 0) {
      const size = videoSize(assets[0]);
      this.videoWidth = size.width;
      this.videoHeight = size.height;
    }
    return assets;
  }

  // The current task's video is loaded into a fresh element; its size fits the layer.
  protected override onCurrentTaskChanged(task: ToolTask | null): void {
    this.video.load(task?.playerPath, {
      metadata: () => this.updatePreview(),
      error: () => {
        if (task) task.videoSupported = false;
      }
    });
  }

  // --- output size and layout ---------------------------------------------------------------

  /** The output size chosen in the size dialog. */
  chooseOutputSize(width: number, height: number): void {
    this.imageLayerPos = { ...this.imageLayerPos, width, height };
    this.updatePreview();
    // The picture's cut follows the frame's shape.
    if (this.imageReady && this.imageElement) this.imageCrop = this.#cropOf(this.imageElement);
  }

  setStageSize(width: number, height: number): void {
    this.stageWidth = width;
    this.stageHeight = height;
    this.updatePreview();
  }

  /** Fits the video's shape into the output frame and the frame into the stage. */
  updatePreview(): void {
    const { width: W, height: H } = this.imageLayerPos;
    const fitted = fitVideo(W, H, this.videoWidth, this.videoHeight);
    if (fitted) this.videoPos = { ...this.videoPos, ...fitted };
    const placed = frameOnStage(W, H, this.stageWidth, this.stageHeight);
    if (placed) this.imageLayerPos = { ...this.imageLayerPos, ...placed };
  }

  centerHorizontally(): void {
    this.videoPos = { ...this.videoPos, x: centeredX(this.imageLayerPos.width, this.videoPos) };
  }

  centerVertically(): void {
    this.videoPos = { ...this.videoPos, y: centeredY(this.imageLayerPos.height, this.videoPos) };
  }

  /**
   * A drag or resize of the video layer has ended: the layer is kept inside the frame and
   * taken as the new position, size and scale. Answers the corner the node must move to.
   */
  endLayerGesture(node: LayerNode): { x: number; y: number } {
    const { width: W, height: H } = this.imageLayerPos;
    const at = keepInFrame(node.x, node.y, node.width * node.scaleX, node.height * node.scaleY, W, H);
    this.videoPos = { x: at.x, y: at.y, width: node.width, height: node.height, scale: node.scaleX };
    return at;
  }

  // --- pictures -----------------------------------------------------------------------------

  /** Adds chosen pictures (repeats skipped) and tells the user how many were new. */
  importImages(paths: readonly string[]): void {
    this.#briefProgress.open();
    let notice: string;
    try {
      const result = addImages(this.images, paths);
      notice = result.notice;
      if (result.added > 0) {
        this.images = result.images;
        if (result.current !== null) this.setCurrentImage(result.current);
      }
    } finally {
      this.#briefProgress.close();
    }
    this.#notify(notice);
  }

  /** Shows a picture: loaded through the asset protocol, cut to the frame's shape once known. */
  setCurrentImage(path: string): void {
    this.currentImage = path;
    this.imageReady = false;
    const old = this.imageElement;
    const image = this.#createImage();
    image.addEventListener('load', () => {
      if (this.imageElement !== image) return;
      this.imageCrop = this.#cropOf(image);
      this.imageReady = true;
    });
    image.src = this.ports.toSrc(path);
    this.imageElement = image;
    old?.removeAttribute('src');
  }

  /** Removes a picture from the list; the picture shown stays as it is. */
  deleteImage(path: string): void {
    this.images = removeImage(this.images, path);
  }

  #cropOf(image: HTMLImageElement): Crop {
    return coverCrop(image.naturalWidth, image.naturalHeight, this.imageLayerPos.width, this.imageLayerPos.height);
  }

  // --- delivery -----------------------------------------------------------------------------

  /**
   * Delivers the chosen pairs, every one with the same output size and video layer (taken
   * before the batch starts; a field that holds no number refuses the export).
   */
  async deliverMedia() {
    const width = this.imageLayerPos.width;
    const height = this.imageLayerPos.height;
    const layer = layerGeometry(this.videoPos);
    return runVariantBatch(
      {
        videos: [...this.tasks],
        variants: [...this.images],
        deliverMode: this.deliverMode,
        deliverCount: this.deliverCount,
        random: this.#random,
        outputKey: (task, imagePath) => videoOutputKey(pictureStem(imagePath) + '+' + task.asset.original.name, task.asset.original.ext),
        deliver: (task, imagePath, outputDirPath, onProgress) =>
          this.#deliverPair(task, imagePath, { width, height }, layer, outputDirPath, onProgress)
      },
      this.ports.batch
    );
  }

  /** One (video, picture) pair as one job. */
  #deliverPair(
    task: ToolTask,
    imagePath: string,
    frame: { width: number; height: number },
    layer: LayerGeometry,
    outputDirPath: string,
    onProgress: (p: Progress) => void
  ) {
    return this.#client.videoOnImage.deliverMedia(
      { outputDirPath, assetId: task.asset.id, width: frame.width, height: frame.height, imagePath, ...layer },
      onProgress
    );
  }

  /** Leaving with files: no videos, no pictures, batch settings and layers at their start values. */
  protected override resetSettings(): void {
    this.images = [];
    this.deliverMode = DeliverMode.ALL;
    this.deliverCount = 0;
    this.imageLayerPos = initialImageLayerPos();
    this.videoPos = initialVideoPos();
  }
}

/** The page's workspace: made when the page's code first loads, kept for the application's run. */
export const videoOnImageWorkspace = new VideoOnImageWorkspace();
