// One meaning of a time on the silence page: the clip list's time t is the delivery's time t,
// counted from the container's start (the media service cuts with an input seek of t, which
// ffmpeg counts from the container's start time). The page's player plays the source itself,
// and the web view's media pipeline gives the element's `currentTime` its own origin:
// - MP4, MOV, M4A (ISO base media files): the presentation time as the file states it, edit
//   lists applied, so a file whose streams start at 1.978 s shows its first picture at
//   `currentTime` 1.978 (and nothing earlier);
// - other containers (Matroska, WebM, ...): the first timestamp of the file is 0, which is
//   the container's start time, the clip list's 0.
// (MPEG-TS does not play in the web view at all; the player shows its notice.)
import type { Media } from '../../media/types';

/** Seconds added to a clip-list time to get the player element's `currentTime`. */
export function playerOffset(asset: Pick<Media, 'info'> | undefined): number {
  const format = asset?.info?.format;
  const start = Number(format?.start_time);
  if (!Number.isFinite(start) || start <= 0) return 0;
  const name = typeof format?.format_name === 'string' ? format.format_name : '';
  return isIsoMedia(name) ? start : 0;
}

/** True for ffprobe's name of the ISO base media family ("mov,mp4,m4a,3gp,3g2,mj2"). */
function isIsoMedia(formatName: string): boolean {
  return formatName.split(',').some((n) => n === 'mov' || n === 'mp4' || n === 'm4a' || n === '3gp' || n === '3g2');
}

/**
 * The page's two-way link between the clip-list position and the player element's
 * `currentTime`. The element's own value is answered back unchanged while the position has
 * not moved, so a report of the element never comes back to it as a (slightly different)
 * seek through rounding.
 */
export class PlayerClock {
  #reported = NaN;
  #position = NaN;

  constructor(readonly offset: number) {}

  /** The element's time for a clip-list position. */
  toPlayer(position: number): number {
    if (position === this.#position && Number.isFinite(this.#reported)) return this.#reported;
    return position + this.offset;
  }

  /** The clip-list position for a time the element reported (never before 0). */
  fromPlayer(elementTime: number): number {
    const position = Math.max(0, elementTime - this.offset);
    this.#reported = elementTime;
    this.#position = position;
    return position;
  }
}
