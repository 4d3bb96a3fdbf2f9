import { describe, expect, it } from 'vitest';
import {
  centeredX,
  centeredY,
  coverCrop,
  fitVideo,
  frameOnStage,
  keepInFrame,
  LAYER_TOO_SMALL,
  layerGeometry,
  OUTPUT_SIZES,
  sizeText
} from './geometry';

describe('output sizes', () => {
  it('offers the four sizes in order with their descriptions', () => {
    expect(OUTPUT_SIZES.map((s) => `${sizeText(s)} ${s.description}`)).toEqual([
      '1080 × 1920 竖屏 9:16',
      '960 × 1280 竖屏 3:4',
      '1920 × 1080 横屏 16:9',
      '1280 × 960 横屏 4:3'
    ]);
  });
});

describe('fitting the video into the output frame', () => {
  it.each([
    // output, video, fitted
    [1080, 1920, 1920, 1080, { width: 1080, height: 607.5 }],
    [1920, 1080, 1080, 1920, { width: 607.5, height: 1080 }],
    [1920, 1080, 1920, 1080, { width: 1920, height: 1080 }],
    [960, 1280, 90, 160, { width: 720, height: 1280 }],
    [1280, 960, 161, 91, { width: 1280, height: 1280 / (161 / 91) }]
  ])('output %s × %s, video %s × %s', (W, H, vw, vh, fitted) => {
    expect(fitVideo(W, H, vw, vh)).toEqual(fitted);
  });

  it('knows nothing while a size is missing', () => {
    expect(fitVideo(0, 0, 1920, 1080)).toBeNull();
    expect(fitVideo(1080, 1920, 0, 0)).toBeNull();
    expect(fitVideo(1080, 1920, Number.NaN, 1080)).toBeNull();
  });
});

describe('the output frame on the stage', () => {
  it.each([
    // a portrait frame on a wide stage: full height, centred across
    [1080, 1920, 800, 600, { scale: 600 / 1920, x: (800 - 1080 * (600 / 1920)) / 2, y: 0 }],
    // a wide frame on a tall stage: full width, centred down
    [1920, 1080, 480, 600, { scale: 0.25, x: 0, y: (600 - 270) / 2 }]
  ])('%s × %s on %s × %s', (W, H, sw, sh, want) => {
    const got = frameOnStage(W, H, sw, sh)!;
    expect(got.scale).toBeCloseTo(want.scale, 12);
    expect(got.x).toBeCloseTo(want.x, 9);
    expect(got.y).toBeCloseTo(want.y, 9);
  });

  it('is unknown before the stage or the size is', () => {
    expect(frameOnStage(1080, 1920, 0, 600)).toBeNull();
    expect(frameOnStage(0, 0, 800, 600)).toBeNull();
  });
});

describe('the picture cut to the frame', () => {
  it.each([
    // a square picture under a portrait output: the middle part of the full height
    [1000, 1000, 1080, 1920, { x: 218.75, y: 0, width: 562.5, height: 1000 }],
    // a square picture under a wide output: the middle band of the full width
    [1000, 1000, 1920, 1080, { x: 0, y: 218.75, width: 1000, height: 562.5 }],
    // a picture of the output's shape: all of it
    [540, 960, 1080, 1920, { x: 0, y: 0, width: 540, height: 960 }]
  ])('%s × %s under %s × %s', (w, h, W, H, want) => {
    expect(coverCrop(w, h, W, H)).toEqual(want);
  });

  it('shows the whole picture while the output size is unknown', () => {
    expect(coverCrop(640, 480, 0, 0)).toEqual({ x: 0, y: 0, width: 640, height: 480 });
  });
});

describe('keeping a moved layer in the frame', () => {
  const W = 1080;
  const H = 1920;
  it.each([
    ['inside stays', 100, 200, 864, 486, { x: 100, y: 200 }],
    ['past the left and top edges', -40, -1, 864, 486, { x: 0, y: 0 }],
    ['past the right and bottom edges', 500, 1700, 864, 486, { x: 216, y: 1434 }],
    ['larger than the frame: flush right and bottom, negative', -10, 0, 1200, 2000, { x: -120, y: -80 }],
    ['larger than the frame, dragged right', 300, 50, 1200, 2000, { x: -120, y: -80 }]
  ])('%s', (_name, x, y, w, h, want) => {
    expect(keepInFrame(x, y, w, h, W, H)).toEqual(want);
  });
});

describe('the video layer of a delivery', () => {
  // Output 1080 × 1920, videos 1920 × 1080: fitted 1080 × 607.5, start scale 0.8.
  const start = { x: 0, y: 0, width: 1080, height: 607.5, scale: 0.8 };

  it('sends the shown size in whole pixels at the corner', () => {
    expect(layerGeometry(start)).toEqual({ videoWidth: 864, videoHeight: 486, videoX: 0, videoY: 0 });
  });

  it('centres at x 108 and y 717', () => {
    expect(centeredX(1080, start)).toBe(108);
    expect(centeredY(1920, start)).toBe(717);
    expect(layerGeometry({ ...start, x: centeredX(1080, start), y: centeredY(1920, start) })).toMatchObject({ videoX: 108, videoY: 717 });
  });

  it.each([
    [{ x: 10.5, y: 20.49, width: 1080, height: 607.5, scale: 0.5 }, { videoWidth: 540, videoHeight: 304, videoX: 11, videoY: 20 }],
    [{ x: -120.5, y: -80.5, width: 607.5, height: 1080, scale: 1.1 }, { videoWidth: 668, videoHeight: 1188, videoX: -120, videoY: -80 }]
  ])('rounds halves upwards: %o', (pos, want) => {
    expect(layerGeometry(pos)).toEqual(want);
  });

  it.each([
    ['an emptied scale', { ...start, scale: Number.NaN }, '「视频图层大小」不是有效的数值，请重新填写'],
    ['an emptied position', { ...start, x: Number.NaN }, '「视频图层水平位置」不是有效的数值，请重新填写'],
    ['an infinite position', { ...start, y: Number.POSITIVE_INFINITY }, '「视频图层垂直位置」不是有效的数值，请重新填写'],
    ['a scale of 0', { ...start, scale: 0 }, LAYER_TOO_SMALL],
    ['a negative scale', { ...start, scale: -0.5 }, LAYER_TOO_SMALL],
    ['a layer under one pixel', { ...start, scale: 0.0004 }, LAYER_TOO_SMALL],
    ['a video whose size is unknown', { ...start, width: 0, height: 0 }, LAYER_TOO_SMALL]
  ])('refuses %s', (_name, pos, message) => {
    expect(() => layerGeometry(pos)).toThrow(message);
  });
});
