// The shape a video is shown in: the quarter turn its display matrix asks for, the size it
// is displayed at (sides swapped for a sideways turn), and where a preview draws it so that
// the whole picture lies upright inside the preview's pane.
import type { Media } from '../../media/types';
import { videoSize } from '../frame/task';

/** Clockwise degrees that show a stored picture upright. */
export type QuarterTurn = 0 | 90 | 180 | 270;

export interface Size {
  width: number;
  height: number;
}

export interface Box extends Size {
  x: number;
  y: number;
}

/** A video's displayed size and the turn from its stored picture to it. */
export interface VideoShape extends Size {
  turn: QuarterTurn;
  /** Pictures per second, where known. */
  fps?: number;
}

/**
 * Whether the web view turns a video's picture itself. WebKitGTK 4.1 (2.50, GStreamer) does:
 * it reports the displayed size (`videoWidth` × `videoHeight`, sides swapped for a quarter
 * turn) and draws the pictures turned, all but the first one it shows after loading
 * (`redrawTurnedPicture` draws that one again).
 */
export const WEB_VIEW_TURNS_VIDEO = true;

const positive = (n: number) => Number.isFinite(n) && n > 0;

/**
 * The clockwise turn from the degrees of a display matrix as the prober writes them
 * (counter-clockwise, either sign): -90 → 90, 90 → 270, ±180 → 180, rounded to the
 * nearest quarter; 0 for what is not a finite number.
 */
export function clockwiseTurn(rawRotation: unknown): QuarterTurn {
  const degrees = Number(rawRotation);
  if (!Number.isFinite(degrees)) return 0;
  const quarters = Math.round(-degrees / 90);
  return ((((quarters % 4) + 4) % 4) * 90) as QuarterTurn;
}

/** A turn of 90 or 270 degrees: width and height trade places. */
export function isSideways(turn: QuarterTurn): boolean {
  return turn === 90 || turn === 270;
}

/** A stored size as displayed after the turn. */
export function turnedSize(width: number, height: number, turn: QuarterTurn): Size {
  return isSideways(turn) ? { width: height, height: width } : { width, height };
}

/**
 * The displayed size of a stored frame with its display matrix's degrees: the one rule for
 * records that carry the stored size (the application's own prober).
 */
export function displayedSize(storedWidth: number, storedHeight: number, rawRotation: unknown): Size {
  return turnedSize(Number(storedWidth) || 0, Number(storedHeight) || 0, clockwiseTurn(rawRotation));
}

/**
 * The shape of a media record's first video stream: the media service already writes the
 * displayed size (swapped for a sideways source); the turn comes from `raw_rotation`.
 * Null for a record without a video stream of a usable size.
 */
export function videoShape(asset: Media | null | undefined): VideoShape | null {
  if (!asset) return null;
  const { width, height } = videoSize(asset);
  if (!positive(width) || !positive(height)) return null;
  const s = asset.info?.videoStreams?.[0];
  const fps = Number(s?.fps);
  return { width, height, turn: clockwiseTurn(s?.raw_rotation), ...(positive(fps) ? { fps } : {}) };
}

/**
 * The largest box of the shape's proportions inside the pane, centred. Null when the pane
 * or the shape has no area.
 */
export function fitBox(paneWidth: number, paneHeight: number, width: number, height: number): Box | null {
  if (!positive(paneWidth) || !positive(paneHeight) || !positive(width) || !positive(height)) return null;
  const scale = Math.min(paneWidth / width, paneHeight / height);
  const w = width * scale;
  const h = height * scale;
  return { x: (paneWidth - w) / 2, y: (paneHeight - h) / 2, width: w, height: h };
}

export interface VideoPlacement {
  /** Where the picture shows, upright, in the pane's coordinates. */
  box: Box;
  /** The video element's own box before its turn (the stored proportions). */
  element: Box;
  /** The turn the page gives the element about its centre (CSS `rotate`). */
  turn: QuarterTurn;
}

/**
 * Where a preview puts its video element: the displayed shape fitted into the pane; when
 * the web view draws the stored picture without its turn (`webViewTurns` false), the
 * element keeps the stored proportions and is turned about its centre onto the box.
 */
export function placeVideo(paneWidth: number, paneHeight: number, shape: VideoShape, webViewTurns: boolean): VideoPlacement | null {
  const box = fitBox(paneWidth, paneHeight, shape.width, shape.height);
  if (!box) return null;
  const turn: QuarterTurn = webViewTurns ? 0 : shape.turn;
  if (!isSideways(turn)) return { box, element: { ...box }, turn };
  const element = {
    x: box.x + (box.width - box.height) / 2,
    y: box.y + (box.height - box.width) / 2,
    width: box.height,
    height: box.width
  };
  return { box, element, turn };
}
