import { describe, expect, it } from 'vitest';
import { PreviewVideo } from './previewVideo.svelte';

class FakeVideo extends EventTarget {
  src = '';
  crossOrigin: string | null = null;
  preload = '';
  muted = true;
  paused = true;
  currentTime = 4;
  released = false;
  refuse = false;
  play() {
    if (this.refuse) return Promise.reject(new Error('NotAllowedError'));
    this.paused = false;
    this.dispatchEvent(new Event('play'));
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
    this.dispatchEvent(new Event('pause'));
  }
  load() {}
  removeAttribute(name: string) {
    if (name === 'src') this.released = true;
  }
}

function setup() {
  const made: FakeVideo[] = [];
  const preview = new PreviewVideo(() => {
    const v = new FakeVideo();
    made.push(v);
    return v as unknown as HTMLVideoElement;
  });
  return { preview, made };
}

describe('a canvas preview video', () => {
  it('loads each source into a fresh cross-origin element, ready after its metadata, and releases the one it replaces', () => {
    const { preview, made } = setup();
    const sizes: number[] = [];
    preview.load('asset://a', { metadata: (v) => sizes.push(v.currentTime) });
    expect(made[0]).toMatchObject({ src: 'asset://a', crossOrigin: 'anonymous', preload: 'auto', muted: false });
    expect(preview.ready).toBe(false);
    made[0].dispatchEvent(new Event('loadedmetadata'));
    expect(sizes).toEqual([0]);
    expect(preview.ready).toBe(true);
    preview.load('asset://b');
    expect(made[0].released).toBe(true);
    expect(preview.ready).toBe(false);
    // The replaced element's late events change nothing.
    made[0].dispatchEvent(new Event('loadedmetadata'));
    made[0].dispatchEvent(new Event('play'));
    expect([preview.ready, preview.paused]).toEqual([false, true]);
    preview.load(null);
    expect(made[1].released).toBe(true);
    expect(preview.element).toBeNull();
  });

  it('toggles, stops at 0, and falls back to paused when the web view refuses to play', async () => {
    const { preview, made } = setup();
    const keys = preview.keys();
    keys.Space(); // no video yet: nothing happens
    preview.load('asset://a');
    keys.Space();
    expect(preview.paused).toBe(false);
    preview.tick();
    expect(preview.currentTime).toBe(4);
    keys.Home();
    expect([made[0].paused, made[0].currentTime, preview.currentTime, preview.paused]).toEqual([true, 0, 0, true]);
    made[0].refuse = true;
    preview.paused = false;
    const error = console.error;
    console.error = () => {};
    try {
      preview.play();
      await new Promise((r) => setTimeout(r, 0));
    } finally {
      console.error = error;
    }
    expect(preview.paused).toBe(true);
  });
});
