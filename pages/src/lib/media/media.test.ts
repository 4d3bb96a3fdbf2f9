import { describe, expect, it } from 'vitest';
import { createMediaClient, mediaRoutes, type JobRunner } from './client';
import {
  createAssetsRequest,
  dimensionDeliverMediaRequest,
  roundHalfUp,
  soundtrackDeliverMediaRequest,
  splitDeliverClipsRequest,
  textShapeDeliverMediaRequest,
  videoOnImageDeliverMediaRequest,
  RequestValueError
} from './requests';
import type { TextItem } from './types';

function recordingRunner(answer: (route: string, request: unknown) => { ok: boolean; payload: unknown }) {
  const calls: Array<{ route: string; request: unknown }> = [];
  const run = (async (route: string, request: unknown, options?: { onProgress?: (p: unknown) => void }) => {
    calls.push({ route, request: JSON.parse(JSON.stringify(request)) });
    options?.onProgress?.({ name: 'a', count: 1, totalCount: 1, progress: 0.5, totalProgress: 0.5 });
    return answer(route, request);
  }) as JobRunner;
  return { run, calls };
}

const dimension = { outputDirPath: '/out', assetId: 'a1', width: 1080, height: 1920, blur: true, crop: false };

describe('request builders', () => {
  it.each([
    ['NaN', Number.NaN],
    ['Infinity', Number.POSITIVE_INFINITY],
    ['null', null],
    ['a text', '1080'],
    ['zero', 0]
  ])('refuse a frame size of %s before any job', (_name, width) => {
    expect(() => dimensionDeliverMediaRequest({ ...dimension, width: width as number })).toThrow(RequestValueError);
    expect(() => dimensionDeliverMediaRequest({ ...dimension, width: width as number })).toThrow(/参数 width 的值无效/);
  });

  it('keep a valid request as it is', () => {
    expect(dimensionDeliverMediaRequest(dimension)).toEqual(dimension);
  });

  it('refuse an emptied volume (NaN) and a missing flag', () => {
    const base = {
      outputDirPath: '/o',
      assetId: 'v',
      muteOriginal: false,
      overlayAudio: true,
      overlayAudioAssetIds: ['x'],
      loop: false,
      volume: 1
    };
    expect(soundtrackDeliverMediaRequest(base).volume).toBe(1);
    expect(() => soundtrackDeliverMediaRequest({ ...base, volume: Number.NaN })).toThrow('参数 volume 的值无效：NaN');
    expect(() => soundtrackDeliverMediaRequest({ ...base, loop: undefined as unknown as boolean })).toThrow(/loop/);
  });

  it('name the clip of a bad split time', () => {
    const r = { outputDirPath: '/o', assetId: 'v', clips: [{ start: 0, end: 10 }, { start: 10, end: Number.NaN }] };
    expect(() => splitDeliverClipsRequest(r)).toThrow('参数 clips[1].end 的值无效：NaN');
  });

  it('round geometry to whole pixels, halves upwards', () => {
    expect([2.5, 2.49, -2.5, 607.5, 0].map(roundHalfUp)).toEqual([3, 2, -2, 608, 0]);
    const r = videoOnImageDeliverMediaRequest({
      outputDirPath: '/o',
      assetId: 'v',
      width: 1080,
      height: 1920,
      imagePath: '/p.png',
      videoWidth: 864,
      videoHeight: 486,
      videoX: 107.5,
      videoY: 716.5
    });
    expect([r.videoWidth, r.videoHeight, r.videoX, r.videoY]).toEqual([864, 486, 108, 717]);
  });

  it('make the integer fields of text items whole and keep the times', () => {
    const item: TextItem = {
      x: 10.4, y: 20.5, fontFamily: '霞鹜文楷', fontSize: 96, fontWeight: 400, fill: '#ee0000', stroke: 0,
      strokeFill: '#ffffff', text: '文字 1', textX: 0, textY: 0, align: 'left', backgroundWidth: 100.6,
      backgroundHeight: 50, backgroundFill: '#66ccff', timeStart: 0.25, timeEnd: 3.75
    };
    const r = textShapeDeliverMediaRequest({ outputDirPath: '/o', assetId: 'v', variantGroupName: '标准组', textItems: [item] });
    expect(r.textItems[0]).toMatchObject({ x: 10, y: 21, backgroundWidth: 101, timeStart: 0.25, timeEnd: 3.75 });
    expect(() =>
      textShapeDeliverMediaRequest({ outputDirPath: '/o', assetId: 'v', variantGroupName: 'g', textItems: [{ ...item, fontSize: Number.NaN }] })
    ).toThrow(/textItems\[0\]\.fontSize/);
  });

  it('refuse empty paths in an import', () => {
    expect(createAssetsRequest(['/a b/视频.mp4'], [])).toEqual({ paths: ['/a b/视频.mp4'], importedAssetIds: [] });
    expect(() => createAssetsRequest([''], [])).toThrow(/paths\[0\]/);
  });
});

describe('media client', () => {
  it('imports through the route with the held ids and answers the new records', async () => {
    const { run, calls } = recordingRunner(() => ({ ok: true, payload: { assets: [{ id: 'n1' }] } }));
    const progress: unknown[] = [];
    const client = createMediaClient(run);
    const got = await client.createAssets(mediaRoutes.dimension.createAssets, ['/m/a.mp4'], ['o1'], (p) => progress.push(p));
    expect(got).toEqual([{ id: 'n1' }]);
    expect(calls).toEqual([
      { route: '/modify/dimension/create-assets', request: { paths: ['/m/a.mp4'], importedAssetIds: ['o1'] } }
    ]);
    expect(progress).toHaveLength(1);
  });

  it('answers no records when the import failed or the payload has none', async () => {
    for (const outcome of [{ ok: false, payload: { name: 'DuplicateError' } }, { ok: true, payload: null }]) {
      const { run } = recordingRunner(() => outcome);
      expect(await createMediaClient(run).createAssets(mediaRoutes.split.createAssets, ['/a.mp4'], [])).toEqual([]);
    }
  });

  it('never opens a job for a refused request', async () => {
    const { run, calls } = recordingRunner(() => ({ ok: true, payload: {} }));
    await expect(createMediaClient(run).dimension.deliverMedia({ ...dimension, height: Number.NaN })).rejects.toThrow(/height/);
    expect(calls).toHaveLength(0);
  });

  it('sends each delivery to its route', async () => {
    const { run, calls } = recordingRunner(() => ({ ok: true, payload: { outputPath: '/out/mrv_a.mp4' } }));
    const client = createMediaClient(run);
    const outcome = await client.dimension.deliverMedia(dimension);
    await client.soundtrack.createAudioAssets(['/a.mp3'], []);
    await client.concatRandom.deliverMedia({ outputDirPath: '/o', assetPathOrders: [['/a.mp4', '/b.mp4']] });
    expect(outcome).toEqual({ ok: true, payload: { outputPath: '/out/mrv_a.mp4' } });
    expect(calls.map((c) => c.route)).toEqual([
      '/modify/dimension/deliver-media',
      '/mux/soundtrack/create-audio-assets',
      '/concat/random/deliver-media'
    ]);
  });
});
