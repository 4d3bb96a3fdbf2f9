import { describe, expect, it } from 'vitest';
import { filteredDuration } from './model';
import type { SilenceClip } from '../../media/types';
import { flatPeaks, peaksOf } from './testing';
import {
  SKIP_PAST,
  SlidingWindow,
  TrackUI,
  barHeights,
  computeFragmentPosition,
  computeMinRange,
  drawingWidth,
  scaleY,
  type PathSink,
  type TrackTask
} from './trackUI';

describe('layout', () => {
  it.each([
    [720, 20],
    [1080, 20],
    [1081, 30],
    [1440, 30],
    [2160, 40],
    [2161, 50]
  ])('a window %i px high has bars of %i px', (h, bar) => {
    expect(barHeights(h)).toEqual({ timeCodeHeight: bar, scrollBarHeight: bar });
  });

  it.each([
    ['a long file keeps the stage width', 1500, 7200, 48000, 1500],
    ['12.5 s: narrower until above 512 samples per pixel', 1500, 12.5, 48000, 1160],
    ['half a second', 1500, 0.5, 48000, 40],
    ['too short for any width: the narrowest whole width', 1500, 0.01, 48000, 10],
    ['too short, another stage width', 1505, 0.01, 48000, 5],
    ['no duration', 1500, 0, 48000, 10],
    ['no sample rate', 1500, 30, 0, 10],
    ['a stage not measured yet', 0, 60, 48000, 1],
    ['a stage width that is no number', NaN, 60, 48000, 1]
  ])('drawing width: %s', (_, stage, duration, rate, width) => {
    const w = drawingWidth(stage, duration, rate);
    expect(w).toBe(width);
    expect(Number.isInteger(w) && w >= 1).toBe(true);
  });

  it.each([
    ['a long file', 7200, 1500, 1350000, 30],
    ['a file shorter than 30 s shows all of it', 12.5, 1160, 2344, 12.5],
    ['coarse peaks (8 kHz) need 40 s', 600, 1500, 25000, 40],
    ['coarser peaks need 50 s', 600, 1500, 18750, 50],
    ['never more than the file', 35, 1500, 100, 35],
    ['no peaks at all', 60, 1500, 0, 60]
  ])('smallest window: %s', (_, duration, width, pixels, range) => {
    expect(computeMinRange(duration, width, pixels)).toBe(range);
  });
});

describe('window moves', () => {
  const make = (timeIn = 20) => {
    const w = new SlidingWindow(1500, 100, flatPeaks(18750));
    w.timeIn = timeIn;
    return w;
  };
  it.each([
    ['before the window: starts there', 10, 10],
    ['inside: no move', 25, 20],
    ['at the window end: no move', 50, 20],
    ['after the window: starts there', 55, 55],
    ['near the end: ends at the file end', 80, 70],
    ['not a number: no move', NaN, 20]
  ])('setTimeIn %s', (_, t, timeIn) => {
    const w = make();
    w.setTimeIn(t);
    expect(w.timeIn).toBe(timeIn);
  });

  it('forceSetTimeIn moves anywhere inside the file', () => {
    const w = make();
    w.forceSetTimeIn(5);
    expect(w.timeIn).toBe(5);
    w.forceSetTimeIn(99);
    expect(w.timeIn).toBe(70);
  });

  it('zooms in steps of 5 s between the smallest window and the whole file', () => {
    const w = make(0);
    expect([w.minRange, w.range, w.maxRange]).toEqual([30, 30, 100]);
    w.zoomIn();
    expect(w.range).toBe(30);
    w.zoomOut();
    expect(w.range).toBe(35);
    for (let i = 0; i < 20; i++) w.zoomOut();
    expect([w.range, w.timeIn]).toEqual([100, 0]);
    for (let i = 0; i < 20; i++) w.zoomIn();
    expect(w.range).toBe(30);
  });

  it('keeps the window inside the file when zooming out near the end', () => {
    const w = make(65);
    w.range = 35;
    w.zoomOut();
    expect([w.range, w.timeIn, w.timeOut]).toEqual([40, 60, 100]);
  });

  it.each([
    [20, 30],
    [50, 50],
    [100, 100],
    [101, 30],
    [NaN, 30]
  ])('setRange(%s) gives %s', (t, range) => {
    const w = make(0);
    w.setRange(t);
    expect(w.range).toBe(range);
  });
});

function task(clips: SilenceClip[], duration = 100, wave = flatPeaks(18750)): TrackTask {
  return { duration, sampleRate: 48000, wave, clips };
}

const clips3 = (): SilenceClip[] => [
  { start: 0, duration: 2, keep: true },
  { start: 2, duration: 3, keep: false },
  { start: 5, duration: 95, keep: true }
];

describe('the view of a task', () => {
  it('needs peaks', () => {
    expect(() => TrackUI.create(1500, 180, { ...task([]), wave: undefined })).toThrow('尚未生成波形图');
  });

  it('starts at 0 with the smallest window and the stage layout', () => {
    const ui = TrackUI.create(1500, 180, task(clips3()), 1080);
    expect([ui.width, ui.timeIn, ui.range, ui.cacheCurrentTime]).toEqual([1500, 0, 30, 0]);
    expect(ui.sizeComputer.waveHeight).toBe(140);
    expect(ui.peaksComputer.waveform.samplesPerPixel).toBe(960); // 100 s x 48000 / 5000 px
    expect(ui.renderer.overviewPeaks.length).toBe(1500);
  });

  it('shows all of a file shorter than 30 s and zooms no further either way', () => {
    const ui = TrackUI.create(1500, 180, task([{ start: 0, duration: 12.5, keep: true }], 12.5, flatPeaks(2344)));
    expect([ui.range, ui.minRange, ui.maxRange]).toEqual([12.5, 12.5, 12.5]);
    ui.zoomOut();
    ui.zoomIn();
    expect(ui.range).toBe(12.5);
  });

  it('opens a file too short for the width rule without failing', () => {
    const ui = TrackUI.create(1500, 180, task([{ start: 0, duration: 0.005, keep: true }], 0.005, peaksOf([[-5, 5]])));
    expect(ui.width).toBe(10);
    expect(ui.range).toBe(0.005);
    expect(Number.isFinite(ui.playHeadX)).toBe(true);
    const sink = recorder();
    ui.renderer.drawWave(sink, ui.timeIn, ui.timeOut);
    expect(sink.ops.length).toBeGreaterThan(0);
  });

  it('never re-bins finer than the peaks when the container is shorter than the audio', () => {
    // 100 s of peaks, 95 s of container duration, peaks coarse enough to need a wider window.
    const ui = TrackUI.create(1500, 180, task(clips3(), 95, flatPeaks(4000, 50, 8000, 200)));
    expect(ui.peaksComputer.waveform.samplesPerPixel).toBeGreaterThanOrEqual(200);
    for (let i = 0; i < 30; i++) ui.zoomOut();
    expect(ui.range).toBe(95);
  });

  it('falls back to the peaks duration when the file reports none', () => {
    const ui = TrackUI.create(1500, 180, task([], 0, flatPeaks(18750)));
    expect(ui.maxRange).toBe(100);
  });

  it('re-bins the window peaks on zoom, reusing earlier zoom levels', () => {
    const ui = TrackUI.create(1500, 180, task(clips3()));
    const first = ui.peaksComputer.waveform;
    ui.zoomOut();
    expect(ui.peaksComputer.waveform.samplesPerPixel).toBe(Math.floor((100 * 48000) / Math.floor((100 * 1500) / 35)));
    ui.zoomIn();
    expect(ui.peaksComputer.waveform).toBe(first);
    ui.zoomTo(100);
    expect([ui.range, ui.peaksComputer.waveform.length]).toEqual([100, 1500]);
  });

  it('maps the zoom slider so that moving right zooms in', () => {
    const ui = TrackUI.create(1500, 180, task(clips3()));
    expect(ui.zoomSliderValue).toBe(100);
    ui.zoomToSlider(30);
    expect(ui.range).toBe(100);
    expect(ui.zoomSliderValue).toBe(30);
    ui.zoomToSlider(80);
    expect(ui.range).toBe(50);
  });
});

describe('frames', () => {
  it('follows the playhead while playing and skips dropped clips', () => {
    const ui = TrackUI.create(1500, 180, task(clips3()));
    let f = ui.frame(1, true);
    expect(f).toEqual({ visible: [0, 1, 2], underPlayHead: 0, seekTo: null });
    f = ui.frame(3, true);
    expect(f.underPlayHead).toBe(1);
    expect(f.seekTo).toBe(5 + SKIP_PAST);
    f = ui.frame(2, true); // on the boundary: not inside the dropped clip yet
    expect(f.seekTo).toBeNull();
    f = ui.frame(3, false); // paused: no skipping
    expect([f.underPlayHead, f.seekTo]).toEqual([1, null]);
  });

  it('moves the window only while playing, and when the playhead leaves it', () => {
    const ui = TrackUI.create(1500, 180, task(clips3()));
    ui.frame(45, false);
    expect(ui.timeIn).toBe(0);
    ui.frame(45, true);
    expect(ui.timeIn).toBe(45);
    ui.frame(50, true);
    expect(ui.timeIn).toBe(45);
    ui.frame(90, true);
    expect(ui.timeIn).toBe(70);
    expect(ui.playHeadX).toBe(((90 - 70) / 30) * 1500);
    expect(ui.overviewPlayHeadX).toBe(1350);
  });

  it('draws the clips that reach into the window', () => {
    const clips: SilenceClip[] = [
      { start: 0, duration: 10, keep: true },
      { start: 10, duration: 10, keep: false },
      { start: 20, duration: 0, keep: true },
      { start: 20, duration: 40, keep: true },
      { start: 60, duration: 40, keep: false }
    ];
    const ui = TrackUI.create(1500, 180, task(clips));
    ui.slidingWindow.forceSetTimeIn(15);
    expect(ui.frame(0, false).visible).toEqual([1, 2, 3]);
    ui.slidingWindow.forceSetTimeIn(25);
    expect(ui.frame(0, false).visible).toEqual([3]); // spans the whole window
    ui.slidingWindow.forceSetTimeIn(30);
    expect(ui.frame(0, false).visible).toEqual([3]); // ends exactly at the window end
  });

  it('seeks from the canvas, the overview strip and the window marker', () => {
    const ui = TrackUI.create(1500, 180, task(clips3()));
    expect(ui.positionAt(750)).toBe(15);
    ui.overviewClick(750);
    expect(ui.timeIn).toBe(50);
    ui.overviewClick(1480);
    expect(ui.timeIn).toBe(70);
    expect(ui.marker).toEqual({ x: 1050, width: 450 });
    expect(ui.dragMarker(2000)).toBe(1050);
    expect(ui.dragMarker(-5)).toBe(0);
    expect(ui.timeIn).toBe(0);
    ui.dragMarker(151);
    expect(ui.timeIn).toBe(10);
  });
});

describe('clip edits', () => {
  it('flips the clip under the playhead and changes the kept total at once', () => {
    const t = task(clips3());
    const ui = TrackUI.create(1500, 180, t);
    ui.frame(3, false);
    expect(ui.reverseClip()).toBe(true);
    expect(t.clips[1].keep).toBe(true);
    expect(filteredDuration(t.clips)).toBe(100);
    expect(t.clips.length).toBe(3); // neighbours are not merged
  });

  it.each([
    ['inside a clip', 10 / 3, [{ start: 2, duration: 1.333333, keep: false }, { start: 10 / 3, duration: 1.666667, keep: false }]],
    ['at its exact start: a zero-length first part', 2, [{ start: 2, duration: 0, keep: false }, { start: 2, duration: 3, keep: false }]]
  ])('splits %s', (_, at, parts) => {
    const t = task(clips3());
    const ui = TrackUI.create(1500, 180, t);
    ui.frame(at, false);
    expect(ui.splitClip()).toBe(true);
    expect(t.clips).toEqual([clips3()[0], ...parts, clips3()[2]]);
  });

  it('does nothing outside every clip', () => {
    const t = task([{ start: 0, duration: 5, keep: true }]);
    const ui = TrackUI.create(1500, 180, t);
    ui.frame(50, false);
    expect([ui.reverseClip(), ui.splitClip()]).toEqual([false, false]);
    expect(t.clips).toEqual([{ start: 0, duration: 5, keep: true }]);
  });

  it('picks the level of the peaks under the playhead', () => {
    const wave = peaksOf(Array.from({ length: 18750 }, (_, i) => (i < 100 ? [0, 0] : [-10, 10])));
    const ui = TrackUI.create(1500, 180, task(clips3(), 100, wave));
    ui.frame(0.1, false);
    // Peaks that read 0 there: the level of one 8-bit step, at which that stretch counts as silence.
    expect(ui.pickLevel()).toBe(-35.447);
    ui.frame(50, false);
    expect(ui.pickLevel()).toBe(-30.447);
  });
});

function recorder(): PathSink & { ops: string[]; points: Array<[number, number]> } {
  const ops: string[] = [];
  const points: Array<[number, number]> = [];
  return {
    ops,
    points,
    moveTo: (x, y) => {
      ops.push('M');
      points.push([x, y]);
    },
    lineTo: (x, y) => {
      ops.push('L');
      points.push([x, y]);
    },
    closePath: () => ops.push('Z')
  };
}

describe('scale and drawing', () => {
  it.each([
    [-128, 100, 99],
    [127, 100, 0],
    [0, 100, 49],
    [-200, 100, 99],
    [300, 100, 0]
  ])('scaleY(%i, %i) = %i', (v, h, y) => {
    expect(scaleY(v, h)).toBe(y);
  });

  it('places clip rectangles by the window', () => {
    expect(computeFragmentPosition({ start: 10, duration: 5, keep: true }, 5, 35, 1500)).toEqual({ x: 250, width: 250 });
    expect(computeFragmentPosition({ start: 0, duration: 10, keep: true }, 5, 35, 1500)).toEqual({ x: -250, width: 500 });
  });

  it('draws only the window pixels as one closed outline', () => {
    const ui = TrackUI.create(1500, 180, task(clips3()));
    ui.slidingWindow.forceSetTimeIn(40);
    const w = ui.peaksComputer.waveform;
    const d = ui.renderer.timeToPixels(40);
    const c = ui.renderer.timeToPixels(70);
    expect([d, c]).toEqual([2000, 3500]);
    expect(ui.renderer.timeToPixels(1000)).toBe(w.length);
    const sink = recorder();
    ui.renderer.drawWave(sink, ui.timeIn, ui.timeOut);
    expect(sink.ops.filter((o) => o === 'M').length).toBe(1);
    expect(sink.ops.length).toBe(2 * (c - d + 1) + 1);
    expect(sink.points[0]).toEqual([0.5, scaleY(50, 140) + 0.5]);
    expect(sink.points[c - d]).toEqual([c - d + 0.5, scaleY(50, 140) + 0.5]);
    expect(sink.points[c - d + 1]).toEqual([c - d + 0.5, scaleY(-50, 140) + 0.5]);
  });

  it('draws the overview over the drawing width', () => {
    const ui = TrackUI.create(1500, 180, task(clips3()));
    const sink = recorder();
    ui.renderer.drawOverviewWave(sink);
    expect(sink.points.length).toBe(3000);
    expect(sink.points[1499][0]).toBe(1499.5);
  });
});
