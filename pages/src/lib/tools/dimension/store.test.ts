import { describe, expect, it } from 'vitest';
import type { MediaClient } from '../../media/client';
import { fakeMedia, fakeToolPagePorts, fakeVideos } from '../../testing/fakes';
import { DimensionStore } from './store.svelte';

function setup() {
  const { made: videos, create: createVideo } = fakeVideos();
  const sent: unknown[] = [];
  const { ports } = fakeToolPagePorts([[fakeMedia('a'), fakeMedia('b')]]);
  const client = {
    dimension: {
      deliverMedia: async (r: unknown) => {
        sent.push(r);
        return { ok: true as const, payload: { outputPath: '' } };
      }
    }
  } as unknown as Pick<MediaClient, 'dimension'>;
  const store = new DimensionStore({
    ports,
    client,
    createVideo
  });
  return { store, videos, sent };
}

describe('frame-size store', () => {
  it('loads the current video, fits it when its size is known and releases a replaced one', async () => {
    const { store, videos } = setup();
    await store.importAssets(['/m']);
    store.setStageSize(540, 960);
    store.applySize(1080, 1920);
    expect(videos).toHaveLength(1);
    expect(videos[0].src).toBe('asset:///m/a.mp4');
    expect(videos[0].crossOrigin).toBe('anonymous');
    expect(store.videoReady).toBe(false);
    videos[0].loaded();
    expect(store.videoReady).toBe(true);
    expect(videos[0].currentTime).toBe(0);
    expect(store.videoPos).toMatchObject({ width: 1080, height: 607.5, y: 656.25 });
    store.setCurrentTask('b');
    expect(videos[0].released).toBe(true);
    expect(store.videoReady).toBe(false);
    // A late answer of the replaced video changes nothing.
    videos[0].loaded();
    expect(store.videoReady).toBe(false);
  });

  it('sends every task with the same size and flags, and reset empties the page', async () => {
    const { store, sent } = setup();
    await store.importAssets(['/m']);
    store.applySize(960, 540);
    store.crop = true;
    await store.deliverMedia();
    expect(sent).toEqual([
      { outputDirPath: '/exports', assetId: 'a', width: 960, height: 540, blur: false, crop: true },
      { outputDirPath: '/exports', assetId: 'b', width: 960, height: 540, blur: false, crop: true }
    ]);
    store.reset();
    expect([store.width, store.height, store.blur, store.crop, store.tasks.length, store.videoElement]).toEqual([0, 0, false, false, 0, null]);
  });
});
