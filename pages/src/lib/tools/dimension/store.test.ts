import { describe, expect, it } from 'vitest';
import { FakeVideoElement } from '../../testing/fakes';
import type { Media } from '../../media/types';
import type { MediaClient } from '../../media/client';
import type { ToolPagePorts } from '../../kit/frame/ports';
import { DimensionStore } from './store.svelte';


function media(id: string): Media {
  return {
    id, type: 'video', infoSum: '', audioCount: 1, videoCount: 1, audioCaches: null,
    original: { absPath: `/m/${id}.mp4`, dir: '/m', base: `${id}.mp4`, ext: '.mp4', name: id, size: 1 },
    info: { format: { duration: 2 }, audioStreams: [], videoStreams: [] }
  };
}

function setup() {
  const videos: FakeVideoElement[] = [];
  const sent: unknown[] = [];
  const ports: Partial<ToolPagePorts> = {
    media: { createAssets: (async () => [media('a'), media('b')]) as unknown as ToolPagePorts['media']['createAssets'] },
    progress: { open() {}, update() {}, close() {} },
    toSrc: (p) => 'asset://' + p,
    batch: {
      exportFolder: () => '/exports',
      outputMode: () => 'flat',
      checkExportFolder: async () => true,
      makeFolder: async () => {},
      progress: { open() {}, update() {}, close() {} },
      publish() {}
    }
  };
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
    createVideo: () => {
      const v = new FakeVideoElement();
      videos.push(v);
      return v as unknown as HTMLVideoElement;
    }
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
