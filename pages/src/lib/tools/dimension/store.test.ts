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

describe('frame-size choices', () => {
  it('live in the store: shown again they are what the user chose; leaving puts them back', async () => {
    const { store, sent } = setup();
    await store.importAssets(['/m']);
    store.applyChoices(); // the panel shown first
    expect([store.orientation, store.size, store.fill, store.width, store.height, store.blur, store.crop]).toEqual([
      'landscape', '1920x1080', 'blur', 1920, 1080, true, false
    ]);
    store.chooseOrientation('portrait');
    store.chooseSize('720x1280');
    store.chooseFill('black');
    // The panel goes away under the drop box and is shown again: it applies the same choices.
    store.applyChoices();
    expect([store.orientation, store.size, store.fill, store.width, store.height, store.blur, store.crop]).toEqual([
      'portrait', '720x1280', 'black', 720, 1280, false, false
    ]);
    await store.deliverMedia();
    expect(sent[0]).toMatchObject({ width: 720, height: 1280, blur: false, crop: false });
    // A size of the other orientation or an unknown fill changes nothing.
    store.chooseSize('1920x1080');
    store.chooseFill('sepia');
    expect([store.size, store.fill]).toEqual(['720x1280', 'black']);
    store.reset();
    expect([store.orientation, store.size, store.fill]).toEqual(['landscape', '1920x1080', 'blur']);
  });
});
