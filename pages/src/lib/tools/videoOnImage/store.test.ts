import { describe, expect, it } from 'vitest';
import { createMediaClient, mediaRoutes } from '../../media/client';
import type { Media } from '../../media/types';
import { fakeMedia, fakeToolPagePorts, fakeVideos } from '../../testing/fakes';
import { VideoOnImageWorkspace } from './store.svelte';

class FakeImage extends EventTarget {
  src = '';
  released = false;
  constructor(
    public naturalWidth = 1000,
    public naturalHeight = 1000
  ) {
    super();
  }
  removeAttribute(name: string) {
    if (name === 'src') this.released = true;
  }
  loaded() {
    this.dispatchEvent(new Event('load'));
  }
}

const media = (id: string, width = 1920, height = 1080) => fakeMedia(id, { width, height });

function setup(records: Media[][] = [[media('a'), media('b')]]) {
  const { made: videos, create: createVideo } = fakeVideos();
  const images: FakeImage[] = [];
  const notices: string[] = [];
  const jobs: Array<{ route: string; request: unknown }> = [];
  const brief: string[] = [];
  const { ports, updates, published } = fakeToolPagePorts(records);
  // The real request builders over a fake job runner: what the service would receive.
  const client = createMediaClient((async (route: string, request: unknown, options?: { onProgress?: (p: unknown) => void }) => {
    jobs.push({ route, request });
    options?.onProgress?.({ name: 'x', count: 1, totalCount: 1, progress: 0.5, totalProgress: 0.5 });
    return { ok: true, payload: { outputPath: '' } };
  }) as Parameters<typeof createMediaClient>[0]);
  const store = new VideoOnImageWorkspace({
    ports,
    client,
    createVideo,
    createImage: () => {
      const i = new FakeImage();
      images.push(i);
      return i as unknown as HTMLImageElement;
    },
    notify: (t) => notices.push(t),
    briefProgress: { open: () => brief.push('open'), close: () => brief.push('close') }
  });
  return { store, videos, images, notices, jobs, updates, published, brief };
}

describe('video-on-picture workspace', () => {
  it('takes the frame size of the first new record and fits the loaded video into the output', async () => {
    const { store, videos } = setup([[media('a', 1920, 1080)]]);
    store.chooseOutputSize(1080, 1920);
    await store.importAssets(['/m']);
    expect([store.videoWidth, store.videoHeight]).toEqual([1920, 1080]);
    expect(store.currentTask?.id).toBe('a');
    expect(videos[0].src).toBe('asset:///m/a.mp4');
    expect(videos[0].crossOrigin).toBe('anonymous');
    expect(store.videoReady).toBe(false);
    store.setStageSize(540, 960);
    videos[0].loaded();
    expect(store.videoReady).toBe(true);
    expect(videos[0].currentTime).toBe(0);
    expect(store.videoPos).toEqual({ x: 0, y: 0, width: 1080, height: 607.5, scale: 0.8 });
    expect(store.imageLayerPos).toEqual({ x: 0, y: 0, width: 1080, height: 1920, scale: 0.5 });
  });

  it('fits 1080 × 1920 videos into a 1920 × 1080 output as 607.5 × 1080', async () => {
    const { store } = setup([[media('a', 1080, 1920)]]);
    store.chooseOutputSize(1920, 1080);
    await store.importAssets(['/m']);
    store.updatePreview();
    expect(store.videoPos).toMatchObject({ width: 607.5, height: 1080 });
  });

  it('releases a replaced video and ignores its late answers; a missing task id fails', async () => {
    const { store, videos } = setup();
    await store.importAssets(['/m']);
    store.setCurrentTask('b');
    expect(videos[0].released).toBe(true);
    videos[0].loaded();
    expect(store.videoReady).toBe(false);
    expect(() => store.setCurrentTask('zz')).toThrow('no task with id zz');
    store.deleteTask('b');
    expect(store.currentTask?.id).toBe('a');
  });

  it('centres the layer: x 108 and y 717 for 1080 × 1920 over 1920 × 1080 videos', async () => {
    const { store, videos } = setup([[media('a')]]);
    store.chooseOutputSize(1080, 1920);
    await store.importAssets(['/m']);
    videos[0].loaded();
    store.centerHorizontally();
    store.centerVertically();
    expect(store.videoPos).toMatchObject({ x: 108, y: 717 });
  });

  it('keeps a dragged or resized layer in the frame and takes its unscaled size and scale', () => {
    const { store } = setup();
    store.chooseOutputSize(1080, 1920);
    expect(store.endLayerGesture({ x: -30, y: 100, width: 1080, height: 607.5, scaleX: 0.5, scaleY: 0.5 })).toEqual({ x: 0, y: 100 });
    expect(store.videoPos).toEqual({ x: 0, y: 100, width: 1080, height: 607.5, scale: 0.5 });
    // Resized larger than the frame: flush with the right edge, at a negative position.
    expect(store.endLayerGesture({ x: 0, y: 0, width: 1080, height: 607.5, scaleX: 1.2, scaleY: 1.2 })).toEqual({ x: 1080 - 1296, y: 0 });
  });

  it('adds pictures under the brief progress, tells how many were new and shows the first chosen', () => {
    const { store, images, notices, brief } = setup();
    store.chooseOutputSize(1080, 1920);
    store.importImages(['/p/a.png', '/p/b.png']);
    expect(store.images).toEqual(['/p/a.png', '/p/b.png']);
    expect(store.currentImage).toBe('/p/a.png');
    expect(images[0].src).toBe('asset:///p/a.png');
    expect(store.imageReady).toBe(false);
    images[0].loaded();
    expect(store.imageReady).toBe(true);
    expect(store.imageCrop).toEqual({ x: 218.75, y: 0, width: 562.5, height: 1000 });

    store.setCurrentImage('/p/b.png');
    store.importImages(['/p/a.png', '/p/c.png']);
    expect(store.images).toEqual(['/p/a.png', '/p/b.png', '/p/c.png']);
    expect(store.currentImage).toBe('/p/a.png');
    store.importImages(['/p/c.png']);
    expect(store.currentImage).toBe('/p/a.png');
    expect(notices).toEqual(['成功导入2张图片，已自动跳过重复图片', '成功导入1张图片，已自动跳过重复图片', '没有新图片，已全部跳过']);
    expect(brief).toEqual(['open', 'close', 'open', 'close', 'open', 'close']);
    // A replaced picture is dropped, and its late answer changes nothing.
    expect(images[0].released).toBe(true);
    images[1].loaded();
    expect(store.imageReady).toBe(false);

    // Deleting the shown picture keeps it shown.
    store.deleteImage('/p/a.png');
    expect(store.images).toEqual(['/p/b.png', '/p/c.png']);
    expect(store.currentImage).toBe('/p/a.png');
  });

  it('cuts the shown picture again when the output size changes', () => {
    const { store, images } = setup();
    store.chooseOutputSize(1080, 1920);
    store.importImages(['/p/a.png']);
    images[0].loaded();
    store.chooseOutputSize(1920, 1080);
    expect(store.imageCrop).toEqual({ x: 0, y: 218.75, width: 1000, height: 562.5 });
  });

  it('sends every pair of "all" with the same geometry, pictures in list order per video', async () => {
    const { store, videos, jobs, updates, published } = setup();
    store.chooseOutputSize(1080, 1920);
    await store.importAssets(['/m']);
    videos[0].loaded();
    store.importImages(['/p/1.png', '/p/2.jpg', '/p/3.gif']);
    expect(store.maxDeliverCount).toBe(6);
    await store.deliverMedia();
    expect(jobs.map((j) => j.route)).toEqual(Array(6).fill(mediaRoutes.videoOnImage.deliverMedia));
    expect(jobs.map((j) => j.request)).toEqual(
      ['a', 'b'].flatMap((assetId) =>
        ['/p/1.png', '/p/2.jpg', '/p/3.gif'].map((imagePath) => ({
          outputDirPath: '/exports', assetId, width: 1080, height: 1920, imagePath, videoWidth: 864, videoHeight: 486, videoX: 0, videoY: 0
        }))
      )
    );
    expect(updates.map((u) => [u.count, u.totalCount])).toEqual([1, 2, 3, 4, 5, 6].map((c) => [c, 6]));
    expect(updates[3].totalProgress).toBeCloseTo(3.5 / 6, 12);
    expect(published).toEqual([{ outputPath: '/exports', text: '' }]);
  });

  it('draws random pairs with the injected source and refuses what cannot be drawn', async () => {
    const { store, jobs } = setup();
    await store.importAssets(['/m']);
    store.chooseOutputSize(960, 1280);
    store.updatePreview();
    store.importImages(['/p/1.png', '/p/2.png']);
    store.deliverMode = 'random_for_all';
    store.deliverCount = 5;
    await expect(store.deliverMedia()).rejects.toThrow('最多可导出4个作品，请减小数值');
    expect(jobs).toHaveLength(0);
  });

  it('refuses an emptied layer field before anything is sent', async () => {
    const { store, jobs } = setup();
    await store.importAssets(['/m']);
    store.chooseOutputSize(1080, 1920);
    store.importImages(['/p/1.png']);
    store.videoPos.scale = Number.NaN;
    await expect(store.deliverMedia()).rejects.toThrow('「视频图层大小」不是有效的数值，请重新填写');
    expect(jobs).toHaveLength(0);
  });

  it('reset empties the page and puts the layers and batch settings back, keeping the shown picture', async () => {
    const { store } = setup();
    await store.importAssets(['/m']);
    store.chooseOutputSize(1080, 1920);
    store.importImages(['/p/1.png']);
    store.deliverMode = 'random_for_each_video';
    store.deliverCount = 1;
    store.videoPos.scale = 0.3;
    store.reset();
    expect(store.tasks).toEqual([]);
    expect(store.currentTask).toBeNull();
    expect(store.images).toEqual([]);
    expect([store.deliverMode, store.deliverCount]).toEqual(['all', 0]);
    expect(store.imageLayerPos).toEqual({ x: 0, y: 0, width: 0, height: 0, scale: 1 });
    expect(store.videoPos).toEqual({ x: 0, y: 0, width: 0, height: 0, scale: 0.8 });
    expect(store.currentImage).toBe('/p/1.png');
  });
});
