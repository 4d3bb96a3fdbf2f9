// The pure parts of the media player and the seek bar: the picture filter, pitch
// preservation under whichever property the web view offers, frame dropping, seek
// positions and the release of a media element that is replaced.

/** The element's style filter of the picture adjustment (settings in percent, 0 = unchanged). */
export function filterString(brightness: number, saturation: number, contrast: number): string {
  const f = (v: number) => 1 + (Number.isFinite(v) ? v : 0) / 100;
  return `brightness(${f(brightness)}) saturate(${f(saturation)}) contrast(${f(contrast)})`;
}

const PITCH_PROPERTIES = ['preservesPitch', 'webkitPreservesPitch', 'mozPreservesPitch'] as const;
export type PitchProperty = (typeof PITCH_PROPERTIES)[number];

/** The pitch-preservation property the element offers, or null (found by feature test). */
export function pitchProperty(el: object): PitchProperty | null {
  for (const p of PITCH_PROPERTIES) if (p in el) return p;
  return null;
}

/** Applies pitch preservation where the element offers it; answers the property used. */
export function applyPreservePitch(el: object, preserve: boolean): PitchProperty | null {
  const p = pitchProperty(el);
  if (p) (el as Record<string, unknown>)[p] = preserve;
  return p;
}

/** Pauses a media element and drops its source, so the web view frees the file's decoder. */
export function releaseMediaElement(el: HTMLMediaElement | null | undefined): void {
  if (!el) return;
  try {
    el.pause();
  } catch {
    // an element that never loaded
  }
  el.removeAttribute('src');
  try {
    el.load();
  } catch {
    // nothing to reset
  }
}

/**
 * Plays a preview's own media element; a refusal (the web view may refuse to play) is
 * written to the console and `refused` runs, so the owner shows it paused again.
 */
export function playMedia(el: HTMLMediaElement | null | undefined, refused: () => void): void {
  el?.play().catch((reason) => {
    console.error('视频播放失败:', reason);
    refused();
  });
}

/** Pauses a preview's element and returns it to the start; false without an element. */
export function stopMedia(el: HTMLMediaElement | null | undefined): boolean {
  if (!el) return false;
  el.pause();
  el.currentTime = 0;
  return true;
}

/** One 1/60-second frame. */
export const FRAME = 1 / 60;

/**
 * Frame dropping: on every animation frame the loop calls `step` with the element's state;
 * it counts the 1/60-second frames that passed and, each time the count reaches a multiple
 * of N, answers a position 1/60 s further on (never at or past the end), else null.
 */
export class FrameSkipper {
  #last: number | null = null;
  #counter = 1;

  /** Starts counting afresh (the loop started, or N rose above 1). */
  restart(): void {
    this.#last = null;
    this.#counter = 1;
  }

  step(position: number, paused: boolean, n: number, duration: number): number | null {
    if (paused || !(n > 1)) return null;
    if (this.#last === null) {
      this.#last = position;
      return null;
    }
    if (position === this.#last) return null;
    this.#counter += Math.round((position - this.#last) * 60);
    let next: number | null = null;
    if (this.#counter % Math.round(n) === 0) {
      const t = position + FRAME;
      if (t < duration) next = t;
    }
    this.#last = next ?? position;
    return next;
  }
}

/** The played fraction of a seek bar (not clamped). */
export function seekFraction(currentTime: number, timeIn: number, range: number): number {
  if (!(range > 0)) return 0;
  return (currentTime - timeIn) / range;
}

/** The position of a click or drag at x on a bar w wide (not clamped). */
export function seekPosition(x: number, width: number, timeIn: number, range: number): number {
  if (!(width > 0)) return timeIn;
  return timeIn + range * (x / width);
}

/** The play head's outline: a small marker above a line 2 pixels wide down to the bottom. */
export function playHeadPoints(height: number): number[] {
  return [-8, 0, 8, 0, 8, 6, 1, 12, 1, height, -1, height, -1, 12, -8, 6];
}

/**
 * Draws a turned video's first picture again, upright. WebKitGTK draws the picture shown
 * when a video has loaded before it has read the turn of its display matrix; from the
 * next picture it decodes on, pictures come turned. A seek one frame on (back when the
 * video ends there) and, once that has landed, back to where it was, draws it again;
 * `landed` is called when the seek back has landed (at once when there is nothing to do).
 */
export function redrawTurnedPicture(el: HTMLMediaElement, frameSeconds: number, landed: () => void = () => {}): void {
  const at = el.currentTime;
  const step = Number.isFinite(frameSeconds) && frameSeconds > 0 ? frameSeconds : 0.04;
  const end = Number.isFinite(el.duration) ? el.duration : Infinity;
  const away = at + step < end ? at + step : Math.max(0, at - step);
  if (away === at) return landed();
  el.addEventListener(
    'seeked',
    () => {
      el.addEventListener('seeked', () => landed(), { once: true });
      el.currentTime = at;
    },
    { once: true }
  );
  el.currentTime = away;
}
