// The off-screen video of a canvas preview (frame size, video on picture): one element per
// source, loaded cross-origin so the canvas may draw it, the replaced one released so that
// switching through many videos does not hold their decoders. Its play state and position
// are kept for the playback controls, the time labels and the seek bar.
import { releaseMediaElement } from './media';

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
  element: HTMLVideoElement | null = $state.raw(null);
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
    const old = this.element;
    if (!src) {
      this.element = null;
      releaseMediaElement(old);
      return;
    }
    const video = this.#create();
    const current = () => this.element === video;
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
    this.element = video;
    releaseMediaElement(old);
  }

  play(): void {
    this.element?.play().catch((reason) => {
      console.error('视频播放失败:', reason);
      this.paused = true;
    });
  }

  pause(): void {
    this.element?.pause();
  }

  /** Pauses and goes back to the start. */
  stop(): void {
    const v = this.element;
    if (!v) return;
    v.pause();
    v.currentTime = 0;
    this.currentTime = 0;
    this.paused = true;
  }

  /** Plays a paused video, else pauses it. */
  toggle(): void {
    if (!this.element) return;
    if (this.element.paused) this.play();
    else this.pause();
  }

  /** Takes the element's play position (called on every display frame). */
  tick(): void {
    if (this.element) this.currentTime = this.element.currentTime;
  }

  /** The workspace keys of a preview: Space plays or pauses, Home stops; nothing without a video. */
  keys(): { Space: () => void; Home: () => void } {
    return { Space: () => this.toggle(), Home: () => this.stop() };
  }
}
