// The preview video of a tool page that draws the video itself (on a canvas): one element per
// selected task, loaded from the task's asset address; the replaced element is released. The
// owner (the page's store) keeps the element and its play state as reactive fields.
import type { ToolTask } from '../frame/task';
import { playMedia, releaseMediaElement, stopMedia } from './media';

export interface PreviewVideoOwner {
  videoElement: HTMLVideoElement | null;
  /** True once the current element knows its frame size. */
  videoReady: boolean;
  paused: boolean;
  currentTime: number;
}

/**
 * Shows a task's video (or none): a new element whose metadata, once known, goes to
 * `onMetadata` before the preview counts as ready; an element that cannot load the file
 * clears the task's `videoSupported`.
 */
export function showPreviewVideo(
  owner: PreviewVideoOwner,
  task: ToolTask | null,
  createVideo: () => HTMLVideoElement,
  onMetadata: (video: HTMLVideoElement) => void
): void {
  owner.videoReady = false;
  owner.paused = true;
  owner.currentTime = 0;
  const old = owner.videoElement;
  if (!task) {
    owner.videoElement = null;
    releaseMediaElement(old);
    return;
  }
  const video = createVideo();
  video.crossOrigin = 'anonymous';
  video.preload = 'auto';
  video.muted = false;
  video.addEventListener('loadedmetadata', () => {
    if (owner.videoElement !== video) return;
    video.currentTime = 0;
    onMetadata(video);
    owner.videoReady = true;
  });
  video.addEventListener('error', () => {
    if (owner.videoElement === video) task.videoSupported = false;
  });
  video.addEventListener('play', () => (owner.paused = false));
  video.addEventListener('pause', () => (owner.paused = true));
  video.src = task.playerPath;
  owner.videoElement = video;
  releaseMediaElement(old);
}

export function playPreview(owner: PreviewVideoOwner): void {
  playMedia(owner.videoElement, () => (owner.paused = true));
}

/** Pauses and goes back to the start. */
export function stopPreview(owner: PreviewVideoOwner): void {
  if (!stopMedia(owner.videoElement)) return;
  owner.currentTime = 0;
  owner.paused = true;
}
