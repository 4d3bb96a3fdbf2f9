// Erase areas: their defaults, the forms they travel in, and the editor's geometry.
// The editor keeps every rectangle in pixels of the video frame (the canvas scales the
// whole frame to fit); areas are the same rectangles as fractions of the frame.
import { AREA_DECIMALS, type AreaTuple, type SubtitleArea } from './types';

export function emptyArea(): SubtitleArea {
  return { x: 0, y: 0, width: 0, height: 0 };
}

export function cloneArea(a: SubtitleArea): SubtitleArea {
  return { x: a.x, y: a.y, width: a.width, height: a.height };
}

/** The first area of a video: a band across the bottom, 0.05 above the edge, centred. */
export const DEFAULT_PRIMARY_AREA: Readonly<SubtitleArea> = { x: 0.1, y: 0.77, width: 0.8, height: 0.18 };
/** The second area: the top-right corner, 0.05 from the top and right edges. */
export const DEFAULT_SECONDARY_AREA: Readonly<SubtitleArea> = { x: 0.75, y: 0.05, width: 0.2, height: 0.12 };

/** An area without width or height covers nothing. */
export function lacksSize(a: SubtitleArea): boolean {
  return a.width === 0 || a.height === 0;
}

/** The area itself, or a copy of `fallback` when it covers nothing. */
export function orDefault(a: SubtitleArea, fallback: Readonly<SubtitleArea>): SubtitleArea {
  return lacksSize(a) ? cloneArea(fallback) : a;
}

/** Rounds to three decimal places, halves upwards, as the decimal number reads (0.5005 → 0.501). */
export function roundAreaValue(v: number): number {
  const scale = 10 ** AREA_DECIMALS;
  // toPrecision drops the binary noise of the multiplication (0.5005 × 1000 = 500.4999…).
  const r = Math.round(Number((v * scale).toPrecision(12))) / scale;
  return r === 0 ? 0 : r;
}

export function clampUnit(v: number): number {
  if (!(v > 0)) return 0; // also NaN
  return v > 1 ? 1 : v;
}

function tuple(a: SubtitleArea, f: (v: number) => number): AreaTuple {
  return [f(a.x), f(a.y), f(a.width), f(a.height)];
}

/** The areas of a job as sent: each value clamped to 0…1, then rounded to three places. */
export function jobAreas(areas: SubtitleArea[]): AreaTuple[] {
  return areas.map((a) => tuple(a, (v) => roundAreaValue(clampUnit(v))));
}

/** The areas of a template as sent to be saved: rounded to three places, not clamped. */
export function areasToService(areas: SubtitleArea[]): AreaTuple[] {
  return areas.map((a) => tuple(a, roundAreaValue));
}

/** Two areas from a template's one or two; the missing second one is empty. */
export function normalizeTemplateAreas(areas: SubtitleArea[]): [SubtitleArea, SubtitleArea] {
  return [areas[0] ? cloneArea(areas[0]) : emptyArea(), areas[1] ? cloneArea(areas[1]) : emptyArea()];
}

// ---- The editor's geometry, in pixels of the video frame ----

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** How the content layer shows a W × H frame on the stage: its scale and offset. */
export interface Fit {
  scale: number;
  x: number;
  y: number;
}

/** Scales the whole frame to fit the stage and centres it. */
export function fitFrame(frameWidth: number, frameHeight: number, stageWidth: number, stageHeight: number): Fit {
  if (!(frameWidth > 0 && frameHeight > 0 && stageWidth > 0 && stageHeight > 0)) return { scale: 1, x: 0, y: 0 };
  const s = Math.min(stageWidth / frameWidth, stageHeight / frameHeight);
  return { scale: s, x: ((stageWidth / s - frameWidth) / 2) * s, y: ((stageHeight / s - frameHeight) / 2) * s };
}

/** The rectangle of an area on a W × H frame. */
export function rectOfArea(a: SubtitleArea, frameWidth: number, frameHeight: number): Rect {
  return { x: a.x * frameWidth, y: a.y * frameHeight, width: a.width * frameWidth, height: a.height * frameHeight };
}

/** The area of a rectangle on a W × H frame. */
export function areaOfRect(r: Rect, frameWidth: number, frameHeight: number): SubtitleArea {
  return { x: r.x / frameWidth, y: r.y / frameHeight, width: r.width / frameWidth, height: r.height / frameHeight };
}

/**
 * Moves a rectangle back inside the frame: first off the top and left edges, then off the
 * bottom and right ones (a rectangle larger than the frame ends flush with its far edges).
 * Its size is kept.
 */
export function keepInFrame(r: Rect, frameWidth: number, frameHeight: number): Rect {
  let { x, y } = r;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  if (x > frameWidth - r.width) x = frameWidth - r.width;
  if (y > frameHeight - r.height) y = frameHeight - r.height;
  return { x, y, width: r.width, height: r.height };
}

/** A resized node: its scale folded into its size, so the scale goes back to 1. */
export function foldScale(r: Rect & { scaleX: number; scaleY: number }): Rect {
  return { x: r.x, y: r.y, width: r.width * r.scaleX, height: r.height * r.scaleY };
}

/** The end of a drag or resize: the rectangle kept in the frame and its area. */
export function settleRect(r: Rect, frameWidth: number, frameHeight: number): { rect: Rect; area: SubtitleArea } {
  const rect = keepInFrame(r, frameWidth, frameHeight);
  return { rect, area: areaOfRect(rect, frameWidth, frameHeight) };
}

/** The transformer's handles: all eight, no rotation, no flipping, any aspect ratio. */
export const TRANSFORMER_ANCHORS = [
  'top-left',
  'top-center',
  'top-right',
  'middle-right',
  'middle-left',
  'bottom-left',
  'bottom-center',
  'bottom-right'
] as const;

export const TRANSFORMER_OPTIONS = {
  enabledAnchors: [...TRANSFORMER_ANCHORS],
  rotateEnabled: false,
  flipEnabled: false,
  keepRatio: false
};

/** The look of the two area rectangles, and their node names. */
export const AREA_RECT_STYLE = {
  fill: 'rgba(106,237,210,0.5)',
  stroke: '#176e6c',
  strokeWidth: 2,
  draggable: true
};
export const AREA_RECT_NAMES = ['subtitle-rect', 'subtitle-rect-2'] as const;
