import { describe, expect, it } from 'vitest';
import type { Media, VideoStream } from '../../media/types';
import { fakeMedia } from '../../testing/fakes';
import { redrawTurnedPicture } from './media';
import { clockwiseTurn, displayedSize, fitBox, placeVideo, videoShape, type QuarterTurn } from './shape';

/** A service record whose first video stream has this (displayed) size and display matrix. */
function record(width: number, height: number, raw_rotation?: number, inverse?: boolean): Media {
  const m = fakeMedia('clip');
  m.info.videoStreams = [{ width, height, fps: 25, raw_rotation, inverse } as VideoStream];
  return m;
}

describe('the turn of a display matrix', () => {
  it.each([
    [0, 0],
    [-90, 90],
    [90, 270],
    [180, 180],
    [-180, 180],
    [270, 90],
    [-270, 270],
    [360, 0],
    [-89.5, 90],
    ['-90', 90],
    [NaN, 0],
    [undefined, 0],
    [null, 0],
    ['none', 0]
  ])('%s degrees → %d clockwise', (raw, turn) => {
    expect(clockwiseTurn(raw)).toBe(turn);
  });

  it.each([
    [1920, 1080, -90, 1080, 1920],
    [1920, 1080, 90, 1080, 1920],
    [1920, 1080, 180, 1920, 1080],
    [1920, 1080, 0, 1920, 1080],
    [1080, 1920, -90, 1920, 1080],
    [320, 180, undefined, 320, 180]
  ])('stored %d × %d at %s degrees is displayed %d × %d', (w, h, raw, dw, dh) => {
    expect(displayedSize(w, h, raw)).toEqual({ width: dw, height: dh });
  });
});

describe('the shape of a media record', () => {
  it.each([
    ['landscape', record(1920, 1080), { width: 1920, height: 1080, turn: 0, fps: 25 }],
    ['portrait', record(1080, 1920), { width: 1080, height: 1920, turn: 0, fps: 25 }],
    // The service writes the displayed size: a phone clip stored 1920 × 1080 turned by 90.
    ['phone clip', record(1080, 1920, -90, true), { width: 1080, height: 1920, turn: 90, fps: 25 }],
    ['turned the other way', record(1080, 1920, 90, true), { width: 1080, height: 1920, turn: 270, fps: 25 }],
    ['upside down', record(1920, 1080, 180), { width: 1920, height: 1080, turn: 180, fps: 25 }]
  ])('%s', (_, media, shape) => {
    expect(videoShape(media)).toEqual(shape);
  });

  it.each([
    ['no video stream', fakeMedia('a')],
    ['a zero size', record(0, 1080)],
    ['no record', null]
  ])('none for %s', (_, media) => {
    expect(videoShape(media)).toBeNull();
  });
});

describe('a video fitted into its pane', () => {
  // The worked case: a 606 × 554 pane.
  it.each([
    ['landscape', 606, 554, 1920, 1080, { x: 0, y: 106.5625, width: 606, height: 340.875 }],
    ['portrait', 606, 554, 1080, 1920, { x: 147.1875, y: 0, width: 311.625, height: 554 }],
    ['square', 606, 554, 500, 500, { x: 26, y: 0, width: 554, height: 554 }],
    ['a tiny pane', 2, 1, 180, 320, { x: 0.71875, y: 0, width: 0.5625, height: 1 }],
    ['a huge pane', 10000, 8000, 180, 320, { x: 2750, y: 0, width: 4500, height: 8000 }]
  ])('%s', (_, pw, ph, w, h, box) => {
    expect(fitBox(pw, ph, w, h)).toEqual(box);
  });

  it.each([
    [0, 554, 1920, 1080],
    [606, 0, 1920, 1080],
    [606, 554, 0, 1080],
    [606, 554, NaN, 1080],
    [Infinity, 554, 1920, 1080]
  ])('nothing for %d × %d and %d × %d', (pw, ph, w, h) => {
    expect(fitBox(pw, ph, w, h)).toBeNull();
  });

  const inside = (b: { x: number; y: number; width: number; height: number }, pw: number, ph: number) =>
    b.x >= 0 && b.y >= 0 && b.x + b.width <= pw + 1e-9 && b.y + b.height <= ph + 1e-9;

  it.each([
    [606, 554],
    [1, 1],
    [1280, 300],
    [300, 1280],
    [9999, 7]
  ])('always inside a %d × %d pane with the displayed proportions', (pw, ph) => {
    for (const [w, h] of [[1920, 1080], [1080, 1920], [1, 1], [4096, 16], [16, 4096]]) {
      const b = fitBox(pw, ph, w, h)!;
      expect(inside(b, pw, ph)).toBe(true);
      expect(b.width / b.height).toBeCloseTo(w / h, 9);
      // One side fills the pane.
      expect(Math.max(b.width / pw, b.height / ph)).toBeCloseTo(1, 9);
    }
  });
});

describe('the placement of a preview video', () => {
  const portraitBox = { x: 147.1875, y: 0, width: 311.625, height: 554 };
  it.each<[string, QuarterTurn, boolean, { x: number; y: number; width: number; height: number }, QuarterTurn]>([
    // The element keeps the stored proportions and is turned onto the box about its centre.
    ['90, turned by the page', 90, false, { x: 26, y: 121.1875, width: 554, height: 311.625 }, 90],
    ['270, turned by the page', 270, false, { x: 26, y: 121.1875, width: 554, height: 311.625 }, 270],
    ['90, turned by the web view', 90, true, portraitBox, 0],
    ['not turned', 0, false, portraitBox, 0]
  ])('%s', (_, turn, webViewTurns, element, applied) => {
    const p = placeVideo(606, 554, { width: 1080, height: 1920, turn }, webViewTurns)!;
    expect(p.box).toEqual(portraitBox);
    expect(p.element).toEqual(element);
    expect(p.turn).toBe(applied);
    // The turned element covers exactly the box: same centre, sides traded.
    expect(p.element.x + p.element.width / 2).toBeCloseTo(p.box.x + p.box.width / 2, 9);
    expect(p.element.y + p.element.height / 2).toBeCloseTo(p.box.y + p.box.height / 2, 9);
  });

  it('upside down keeps the box and turns by half', () => {
    const p = placeVideo(606, 554, { width: 1920, height: 1080, turn: 180 }, false)!;
    expect(p.element).toEqual(p.box);
    expect(p.turn).toBe(180);
  });

  it('nothing in a pane without area', () => {
    expect(placeVideo(0, 0, { width: 1080, height: 1920, turn: 90 }, false)).toBeNull();
  });
});

describe('the first picture of a turned video drawn again', () => {
  /** A media element that records the positions it is sent to and lands each seek when told. */
  class Seeking extends EventTarget {
    currentTime: number;
    seeks: number[] = [];
    constructor(at: number, public duration: number) {
      super();
      this.currentTime = at;
      return new Proxy(this, {
        set: (t, k, v) => {
          if (k === 'currentTime') t.seeks.push(v);
          return Reflect.set(t, k, v);
        }
      });
    }
    land() {
      this.dispatchEvent(new Event('seeked'));
    }
  }

  it.each([
    ['at the start: one frame on, then back', 0, 10, 0.04, [0.04, 0]],
    ['at the end: one frame back, then forward', 10, 10, 0.04, [9.96, 10]],
    ['an unknown frame rate takes 25 frames a second', 2, 10, NaN, [2.04, 2]],
    ['a length unknown yet', 0, NaN, 0.5, [0.5, 0]]
  ])('%s', (_, at, duration, frame, seeks) => {
    const el = new Seeking(at, duration);
    let landed = 0;
    redrawTurnedPicture(el as unknown as HTMLMediaElement, frame, () => landed++);
    expect(el.seeks).toEqual([seeks[0]]);
    el.land();
    expect(landed).toBe(0);
    el.land();
    expect(landed).toBe(1);
    el.land(); // a later seek of the user's stays where it lands
    expect(el.seeks.map((t) => Math.round(t * 1e6) / 1e6)).toEqual(seeks);
    expect(landed).toBe(1);
  });

  it('nothing for a video without length', () => {
    const el = new Seeking(0, 0);
    let landed = 0;
    redrawTurnedPicture(el as unknown as HTMLMediaElement, 0.04, () => landed++);
    expect(el.seeks).toEqual([]);
    expect(landed).toBe(1);
  });
});
