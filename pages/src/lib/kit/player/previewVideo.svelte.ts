// The off-screen video of a canvas preview (frame size, video on picture): one element per
// source, loaded cross-origin so the canvas may draw it, the replaced one released so that
// switching through many videos does not hold their decoders. Its play state and position
// are kept for `PreviewControls` (it is that component's `player`).
import { playMedia, releaseMediaElement, stopMedia } from './media';

/** Makes the preview's video element (a test passes a double). */
export type VideoFactory = () => HTMLVideoElement;

const domVideo: VideoFactory = () => document.createElement('video');

export interface PreviewVideoHandlers {
  /** The element's size and duration are known; runs before `ready` turns true. */
  metadata?: (video: HTMLVideoElement) => void;
  /** The web view cannot load the file. */
  error?: () => void;
}

export class PreviewVideo {
  videoElement: HTMLVideoElement | null = $state.raw(null);
  /** True once the current element's metadata is known. */
  ready = $state(false);
  paused = $state(true);
  currentTime = $state(0);

  readonly #create: VideoFactory;

  constructor(create: VideoFactory = domVideo) {
    this.#create = create;
  }

  /** Loads `src` into a fresh element (none for an empty source); the replaced one is released. */
  load(src: string | null | undefined, handlers: PreviewVideoHandlers = {}): void {
    this.ready = false;
    this.paused = true;
    this.currentTime = 0;
    const old = this.videoElement;
    if (!src) {
      this.videoElement = null;
      releaseMediaElement(old);
      return;
    }
    const video = this.#create();
    const current = () => this.videoElement === video;
    video.crossOrigin = 'anonymous';
    video.preload = 'auto';
    video.muted = false;
    video.addEventListener('loadedmetadata', () => {
      if (!current()) return;
      video.currentTime = 0;
      handlers.metadata?.(video);
      this.ready = true;
    });
    video.addEventListener('error', () => {
      if (current()) handlers.error?.();
    });
    video.addEventListener('play', () => {
      if (current()) this.paused = false;
    });
    video.addEventListener('pause', () => {
      if (current()) this.paused = true;
    });
    video.src = src;
    this.videoElement = video;
    releaseMediaElement(old);
  }

  play(): void {
    playMedia(this.videoElement, () => (this.paused = true));
  }

  pause(): void {
    this.videoElement?.pause();
  }

  /** Pauses and goes back to the start. */
  stop(): void {
    if (!stopMedia(this.videoElement)) return;
    this.currentTime = 0;
    this.paused = true;
  }

  /** Takes the element's play position (called on every display frame). */
  tick(): void {
    if (this.videoElement) this.currentTime = this.videoElement.currentTime;
  }
}
