// The geometry of the video-on-picture editor. Every position and size of the video layer
// is held in pixels of the output frame; the stage only scales the whole frame to fit.
import { roundHalfUp } from '../../media/requests';
import { requireNumber } from '../../kit/number';

/** A layer: top-left corner, size and uniform scale. */
export interface LayerPos {
  x: number;
  y: number;
  width: number;
  height: number;
  scale: number;
}

/** A part of a picture, in the picture's own pixels. */
export interface Crop {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface OutputSize {
  width: number;
  height: number;
  description: string;
  icon: 'phone' | 'monitor';
}

/** The output sizes the page offers. */
export const OUTPUT_SIZES: readonly OutputSize[] = Object.freeze([
  { width: 1080, height: 1920, description: '竖屏 9:16', icon: 'phone' },
  { width: 960, height: 1280, description: '竖屏 3:4', icon: 'phone' },
  { width: 1920, height: 1080, description: '横屏 16:9', icon: 'monitor' },
  { width: 1280, height: 960, description: '横屏 4:3', icon: 'monitor' }
]);

export function sizeText(s: Pick<OutputSize, 'width' | 'height'>): string {
  return `${s.width} × ${s.height}`;
}

/** The output frame on the stage before anything is known. */
export function initialImageLayerPos(): LayerPos {
  return { x: 0, y: 0, width: 0, height: 0, scale: 1 };
}

/** The video layer before anything is known: at the corner, at 0.8 of its fitted size. */
export function initialVideoPos(): LayerPos {
  return { x: 0, y: 0, width: 0, height: 0, scale: 0.8 };
}

const positive = (v: number) => Number.isFinite(v) && v > 0;

/**
 * The video's shape fitted into the output frame W × H: the full width when the video is
 * wider than the frame, else the full height. Null while a size is unknown.
 */
export function fitVideo(W: number, H: number, videoWidth: number, videoHeight: number): { width: number; height: number } | null {
  if (!positive(W) || !positive(H) || !positive(videoWidth) || !positive(videoHeight)) return null;
  const d = videoWidth / videoHeight;
  return d > W / H ? { width: W, height: W / d } : { width: H * d, height: H };
}

/** Where the output frame lies on a stage of the given size: centred, scaled to fit. */
export function frameOnStage(W: number, H: number, stageWidth: number, stageHeight: number): { x: number; y: number; scale: number } | null {
  if (!positive(W) || !positive(H) || !positive(stageWidth) || !positive(stageHeight)) return null;
  const v = Math.min(stageWidth / W, stageHeight / H);
  return { x: ((stageWidth / v - W) / 2) * v, y: ((stageHeight / v - H) / 2) * v, scale: v };
}

/**
 * The part of a w × h picture that covers the output frame W × H, cut around its centre
 * (what the media service draws): the middle band of the full width when the output is
 * wider than the picture, else the middle part of the full height. Without a frame size
 * the whole picture.
 */
export function coverCrop(w: number, h: number, W: number, H: number): Crop {
  if (!positive(w) || !positive(h) || !positive(W) || !positive(H)) return { x: 0, y: 0, width: Math.max(0, w || 0), height: Math.max(0, h || 0) };
  const a = w / h;
  const o = W / H;
  if (o > a) return { x: 0, y: (h - w / o) / 2, width: w, height: w / o };
  return { x: (w - h * o) / 2, y: 0, width: h * o, height: h };
}

/**
 * Where a moved or resized layer ends: its corner (x, y) and shown size w × h kept inside
 * the frame W × H, left and top edges first; a layer larger than the frame ends flush with
 * the right or bottom edge (at a negative position).
 */
export function keepInFrame(x: number, y: number, w: number, h: number, W: number, H: number): { x: number; y: number } {
  let nx = x < 0 ? 0 : x;
  if (nx > W - w) nx = W - w;
  let ny = y < 0 ? 0 : y;
  if (ny > H - h) ny = H - h;
  return { x: nx, y: ny };
}

/** The corner that centres the shown layer horizontally in a frame W wide. */
export function centeredX(W: number, pos: Pick<LayerPos, 'width' | 'scale'>): number {
  return (W - pos.width * pos.scale) / 2;
}

/** The corner that centres the shown layer vertically in a frame H high. */
export function centeredY(H: number, pos: Pick<LayerPos, 'height' | 'scale'>): number {
  return (H - pos.height * pos.scale) / 2;
}

/** The video layer as a delivery sends it: shown size and corner in whole output pixels. */
export interface LayerGeometry {
  videoWidth: number;
  videoHeight: number;
  videoX: number;
  videoY: number;
}

export const LAYER_TOO_SMALL = '视频图层太小，请调大“视频图层大小”';

/**
 * The video layer of a delivery, rounded to whole pixels (halves upwards). The panel's
 * fields may hold anything typed: an emptied or non-numeric one, and a layer that would be
 * drawn smaller than one pixel, are refused with the user's message.
 */
export function layerGeometry(pos: LayerPos): LayerGeometry {
  const scale = requireNumber(pos.scale, '视频图层大小');
  const x = requireNumber(pos.x, '视频图层水平位置');
  const y = requireNumber(pos.y, '视频图层垂直位置');
  const videoWidth = roundHalfUp(requireNumber(pos.width, '') * scale);
  const videoHeight = roundHalfUp(requireNumber(pos.height, '') * scale);
  if (!(videoWidth >= 1) || !(videoHeight >= 1)) throw new Error(LAYER_TOO_SMALL);
  return { videoWidth, videoHeight, videoX: roundHalfUp(x), videoY: roundHalfUp(y) };
}
