// What the web view's 2D canvas can do, found by trying it.

/** Whether the 2D canvas applies `filter` (for example "blur(10px)") when it draws. */
export function canvasFilterSupported(doc: Document = document): boolean {
  try {
    const canvas = doc.createElement('canvas');
    canvas.width = 9;
    canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx || !('filter' in ctx)) return false;
    ctx.filter = 'blur(2px)';
    if (ctx.filter !== 'blur(2px)') return false;
    // A property that is kept but ignored would pass the test above: draw a white dot
    // on black and look for its blur at the edge.
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, 9, 1);
    const dot = doc.createElement('canvas');
    dot.width = 1;
    dot.height = 1;
    const d = dot.getContext('2d');
    if (!d) return false;
    d.fillStyle = '#fff';
    d.fillRect(0, 0, 1, 1);
    ctx.drawImage(dot, 4, 0);
    return ctx.getImageData(2, 0, 1, 1).data[0] > 0;
  } catch {
    return false;
  }
}

/** What a redraw decision looks at of a preview's video element. */
export type PreviewPicture = Pick<HTMLVideoElement, 'currentTime' | 'readyState' | 'paused'>;

/**
 * Whether a canvas preview needs drawing on this display frame: while its video plays;
 * after its video, position, readiness or the given state changed, for a few frames more
 * (the picture of a seek arrives after the position changes). A paused preview that
 * nothing changes draws nothing, so a page left open costs no CPU; changes to the canvas's
 * own nodes redraw through the canvas library by themselves.
 */
export class RedrawGate {
  #video: PreviewPicture | null = null;
  #key = '';
  #left = 0;

  constructor(readonly settleFrames = 15) {}

  due(video: PreviewPicture | null, ...state: unknown[]): boolean {
    const key = JSON.stringify([video ? [video.currentTime, video.readyState] : null, state]);
    if (video !== this.#video || key !== this.#key || (video !== null && !video.paused)) {
      this.#video = video;
      this.#key = key;
      this.#left = this.settleFrames;
    }
    if (this.#left <= 0) return false;
    this.#left--;
    return true;
  }
}
