import { describe, expect, it } from 'vitest';
import { fakeVideos } from '../../testing/fakes';
import { PreviewVideo } from './previewVideo.svelte';

function setup() {
  const { made, create } = fakeVideos();
  return { preview: new PreviewVideo(create), made };
}

describe('a canvas preview video', () => {
  it('loads each source into a fresh cross-origin element, ready after its metadata, and releases the one it replaces', () => {
    const { preview, made } = setup();
    const sizes: number[] = [];
    preview.load('asset://a', { metadata: (v) => sizes.push(v.currentTime) });
    expect(made[0]).toMatchObject({ src: 'asset://a', crossOrigin: 'anonymous', preload: 'auto', muted: false });
    expect(preview.ready).toBe(false);
    made[0].loaded();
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
    expect(preview.videoElement).toBeNull();
  });

  it('plays, stops at 0, and falls back to paused when the web view refuses to play', async () => {
    const { preview, made } = setup();
    preview.play(); // no video yet: nothing happens
    preview.stop();
    expect([preview.paused, preview.currentTime]).toEqual([true, 0]);
    preview.load('asset://a');
    preview.play();
    expect(preview.paused).toBe(false);
    preview.tick();
    expect(preview.currentTime).toBe(5);
    preview.stop();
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
