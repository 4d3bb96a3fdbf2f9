import { describe, expect, it } from 'vitest';
import {
  areasToService,
  fitFrame,
  foldScale,
  jobAreas,
  keepInFrame,
  rectOfArea,
  roundAreaValue,
  settleRect,
  TRANSFORMER_OPTIONS
} from './areas';

const area = (v: number) => ({ x: v, y: v, width: v, height: v });

describe('area values as they travel', () => {
  it.each([
    // value, job (clamped, rounded), template (rounded only)
    [1.0004, 1, 1],
    [-0.01, 0, -0.01],
    [0.12345, 0.123, 0.123],
    [0.1235, 0.124, 0.124],
    [0.5005, 0.501, 0.501], // half rounds up, though 0.5005 × 1000 computes to 500.4999…
    [0.1234999, 0.123, 0.123],
    [0.0005, 0.001, 0.001],
    [0.00049, 0, 0],
    [1.2, 1, 1.2],
    [0.9996, 1, 1],
    [-0.0004, 0, 0],
    [0.77, 0.77, 0.77]
  ])('%f → job %f, template %f', (v, job, template) => {
    expect(jobAreas([area(v)])).toEqual([[job, job, job, job]]);
    expect(areasToService([area(v)])).toEqual([[template, template, template, template]]);
  });

  it('no value comes out as -0', () => {
    expect(Object.is(roundAreaValue(-0.0001), 0)).toBe(true);
    expect(Object.is(jobAreas([area(-0)])[0][0], 0)).toBe(true);
  });

  it('keeps the order x, y, width, height and first area first', () => {
    expect(
      jobAreas([
        { x: 0.1, y: 0.2, width: 0.3, height: 0.4 },
        { x: 0.5, y: 0.6, width: 0.7, height: 0.8 }
      ])
    ).toEqual([
      [0.1, 0.2, 0.3, 0.4],
      [0.5, 0.6, 0.7, 0.8]
    ]);
  });
});

describe('the editor geometry in frame pixels', () => {
  it.each([
    // frame, stage → scale, offset
    [1920, 1080, 960, 540, 0.5, 0, 0],
    [1080, 1920, 1000, 500, 500 / 1920, (1000 - 1080 * (500 / 1920)) / 2, 0],
    [1920, 1080, 800, 800, 800 / 1920, 0, (800 - 1080 * (800 / 1920)) / 2]
  ])('fits %dx%d into %dx%d', (W, H, sw, sh, s, x, y) => {
    const f = fitFrame(W, H, sw, sh);
    expect(f.scale).toBeCloseTo(s, 10);
    expect(f.x).toBeCloseTo(x, 9);
    expect(f.y).toBeCloseTo(y, 9);
  });

  it('fits nothing before the video has a size', () => {
    expect(fitFrame(0, 0, 800, 600)).toEqual({ scale: 1, x: 0, y: 0 });
  });

  it.each([
    ['inside stays', { x: 10, y: 20, width: 100, height: 50 }, { x: 10, y: 20 }],
    ['beyond the right edge touches it', { x: 1900, y: 20, width: 100, height: 50 }, { x: 1820, y: 20 }],
    ['above and left of the frame', { x: -30, y: -5, width: 100, height: 50 }, { x: 0, y: 0 }],
    ['below the bottom', { x: 0, y: 1070, width: 100, height: 50 }, { x: 0, y: 1030 }],
    ['larger than the frame: the far edges win', { x: 5, y: -3, width: 2000, height: 1200 }, { x: -80, y: -120 }]
  ])('%s', (_name, rect, at) => {
    expect(keepInFrame(rect, 1920, 1080)).toEqual({ ...at, width: rect.width, height: rect.height });
  });

  it('a rectangle dragged off the right edge gives fractions within 0…1', () => {
    const { rect, area: a } = settleRect({ x: 1700, y: 900, width: 384, height: 216 }, 1920, 1080);
    expect(rect).toEqual({ x: 1536, y: 864, width: 384, height: 216 });
    expect(a).toEqual({ x: 0.8, y: 0.8, width: 0.2, height: 0.2 });
    expect(a.x + a.width).toBeLessThanOrEqual(1);
  });

  it('a resize folds its scale into the size, free in both directions', () => {
    expect(foldScale({ x: 1, y: 2, width: 100, height: 50, scaleX: 2.5, scaleY: 0.5 })).toEqual({
      x: 1,
      y: 2,
      width: 250,
      height: 25
    });
  });

  it('areas and rectangles convert on an odd frame', () => {
    const r = rectOfArea({ x: 0.1, y: 0.77, width: 0.8, height: 0.18 }, 853, 479);
    expect(r.x).toBeCloseTo(85.3);
    expect(r.height).toBeCloseTo(86.22);
    expect(settleRect(r, 853, 479).area.y).toBeCloseTo(0.77, 12);
  });

  it('the transformer has eight anchors and keeps no ratio', () => {
    expect(TRANSFORMER_OPTIONS.enabledAnchors).toHaveLength(8);
    expect(TRANSFORMER_OPTIONS).toMatchObject({ rotateEnabled: false, flipEnabled: false, keepRatio: false });
  });
});
