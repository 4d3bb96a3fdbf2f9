import { describe, expect, it } from 'vitest';
import { initialGeometry, updatePreview, type PreviewGeometry } from './geometry';

function withVideo(w: number, h: number): PreviewGeometry {
  const g = initialGeometry();
  g.videoPos = { ...g.videoPos, width: w, height: h };
  return g;
}

const round2 = (v: number) => Math.round(v * 100) / 100;

describe('frame-size preview geometry', () => {
  it('fits a 1920 × 1080 video into 1080x1920 over the centre cut of a 3413.33 × 1920 cover', () => {
    const g = updatePreview(1080, 1920, 540, 960, withVideo(1920, 1080));
    expect(g.videoPos).toMatchObject({ x: 0, y: 656.25, width: 1080, height: 607.5 });
    expect(round2(g.backdropScrollWidth)).toBe(3413.33);
    expect(g.backdropScrollHeight).toBe(1920);
    expect(round2(g.backdropPos.cropX)).toBe(1166.67);
    expect(g.backdropPos).toMatchObject({ cropY: 0, cropWidth: 1080, cropHeight: 1920, width: 1080, height: 1920, scale: 1 });
  });

  it('fits a 1080 × 1920 video into 1920x1080 at x = 656.25', () => {
    const g = updatePreview(1920, 1080, 1000, 500, withVideo(1080, 1920));
    expect(g.videoPos).toMatchObject({ x: 656.25, y: 0, width: 607.5, height: 1080 });
    expect(g.backdropScrollWidth).toBe(1920);
    expect(round2(g.backdropScrollHeight)).toBe(3413.33);
    expect(round2(g.backdropPos.cropY)).toBe(1166.67);
  });

  it('gives a video of the frame ratio the whole frame', () => {
    const g = updatePreview(1280, 720, 640, 360, withVideo(1920, 1080));
    expect(g.videoPos).toMatchObject({ x: 0, y: 0, width: 1280, height: 720 });
    expect(g.backdropPos).toMatchObject({ cropX: 0, cropY: 0, cropWidth: 1280, cropHeight: 720 });
  });

  it('centres the frame on the stage at the fitting scale', () => {
    const g = updatePreview(1080, 1920, 800, 600, withVideo(1920, 1080));
    expect(g.contentLayerPos.scale).toBe(600 / 1920);
    expect(g.contentLayerPos.x).toBeCloseTo((800 - 1080 * (600 / 1920)) / 2, 9);
    expect(g.contentLayerPos.y).toBeCloseTo(0, 9);
  });

  it('scales again from the last fitted size, keeping the ratio', () => {
    const once = updatePreview(1080, 1920, 540, 960, withVideo(1920, 1080));
    const twice = updatePreview(1920, 1080, 540, 960, once);
    expect(twice.videoPos).toMatchObject({ x: 0, y: 0, width: 1920, height: 1080 });
  });

  it('does not fail on zero sizes', () => {
    const none = updatePreview(0, 0, 0, 0, initialGeometry());
    expect(none.contentLayerPos.scale).toBe(0);
    const noVideo = updatePreview(1920, 1080, 0, 0, initialGeometry());
    expect(noVideo.videoPos).toEqual(initialGeometry().videoPos);
    expect(noVideo.contentLayerPos.scale).toBe(0);
    expect(Object.values(noVideo.contentLayerPos).every(Number.isFinite)).toBe(true);
  });
});
