// The waveform editor's view of one task: layout, the visible time window, the peaks
// re-binned for the window's zoom, what each display frame draws, and the clip edits.
//
// Cost per frame: the window's pixels (about the drawing width) plus one walk over the
// clip list. Re-binning happens on view building and zoom changes only, and even then
// only for the pixels drawn (see `RebinnedPeaks`).
import { levelAt } from './levels';
import type { Clip } from './model';
import { RebinnedPeaks, peaksDuration, samplesPerPixelFor, type Peaks } from './peaks';

export const ClipColor = {
  keep: 'rgba(46, 125, 50, 0.5)',
  drop: 'rgba(183, 28, 28, 0.5)',
  highlight: 'rgba(0, 0, 0, 0.5)'
} as const;

export const EditorColor = {
  playHead: '#f97316',
  wave: 'black',
  overviewWave: 'gray',
  overviewBackground: 'rgba(0,0,0,0.1)',
  marker: 'rgba(0,0,0,0.3)',
  markerHover: 'rgba(0,0,0,0.5)'
} as const;

/** Room above the waveform for the playhead's grip. */
export const WAVE_TOP = 12;
/** Zoom step of the buttons, seconds. */
export const ZOOM_STEP = 5;
/** How far past a dropped clip's end playback jumps, seconds. */
export const SKIP_PAST = 0.01;
/** The most detailed window tried first, seconds. */
export const START_MIN_RANGE = 30;
/** Samples per pixel that the whole file must exceed at the drawing width. */
export const MIN_SAMPLES_PER_PIXEL = 512;
export const NO_WAVE_MESSAGE = '尚未生成波形图';

/** Heights of the time-code band and the overview strip by the window's inner height. */
export function barHeights(innerHeight: number): { timeCodeHeight: number; scrollBarHeight: number } {
  const h = innerHeight <= 1080 ? 20 : innerHeight <= 1440 ? 30 : innerHeight <= 2160 ? 40 : 50;
  return { timeCodeHeight: h, scrollBarHeight: h };
}

export class SizeComputer {
  readonly timeCodeHeight: number;
  readonly scrollBarHeight: number;
  constructor(
    readonly width: number,
    readonly height: number,
    innerHeight: number
  ) {
    const bars = barHeights(innerHeight);
    this.timeCodeHeight = bars.timeCodeHeight;
    this.scrollBarHeight = bars.scrollBarHeight;
  }
  get waveHeight(): number {
    return Math.max(0, this.height - this.timeCodeHeight - this.scrollBarHeight);
  }
}

/**
 * The drawing width: the stage width, less 10 px at a time while the whole file would
 * span 512 samples per pixel or fewer. A file too short for any width stops at the
 * narrowest width in those steps that still has whole pixels (1 to 10 px).
 */
export function drawingWidth(stageWidth: number, duration: number, sampleRate: number): number {
  let width = Math.max(1, Math.floor(Number.isFinite(stageWidth) ? stageWidth : 1));
  const product = duration * sampleRate;
  const samples = Number.isFinite(product) && product > 0 ? product : 0;
  while (width > 10 && Math.floor(samples / width) <= MIN_SAMPLES_PER_PIXEL) width -= 10;
  return width;
}

/**
 * The smallest window (seconds): 30 (or the duration when shorter), grown in steps of 10
 * while the window's re-binned peaks would be finer than the peaks themselves, at most the
 * duration.
 */
export function computeMinRange(duration: number, width: number, peakPixels: number): number {
  if (!(duration > 0)) return 0;
  if (!(peakPixels > 0)) return duration;
  let t = duration < START_MIN_RANGE ? duration : START_MIN_RANGE;
  while (t < duration && (duration * width) / t > peakPixels) t += 10;
  return Math.min(t, duration);
}

/** The visible time window, seconds. */
export class SlidingWindow {
  timeIn = 0;
  range: number;
  minRange = START_MIN_RANGE;
  readonly maxRange: number;

  constructor(
    readonly width: number,
    readonly duration: number,
    readonly waveform: Peaks
  ) {
    this.maxRange = duration;
    this.computeMinRange();
    this.range = this.minRange;
  }

  get timeOut(): number {
    return this.timeIn + this.range;
  }

  computeMinRange(): void {
    this.minRange = computeMinRange(this.duration, this.width, this.waveform.length);
  }

  /** Moves the window only when `t` lies outside it, or keeps it inside the file. */
  setTimeIn(t: number): void {
    if (!Number.isFinite(t)) return;
    if (t + this.range > this.duration) this.timeIn = Math.max(0, this.duration - this.range);
    else if (t < this.timeIn) this.timeIn = Math.max(0, t);
    else if (t > this.timeIn + this.range) this.timeIn = t;
  }

  /** Puts the window's start at `t` (kept within the file). */
  forceSetTimeIn(t: number): void {
    if (!Number.isFinite(t)) return;
    this.timeIn = Math.min(Math.max(0, t), Math.max(0, this.duration - this.range));
  }

  zoomIn(): void {
    if (this.range === this.minRange) return;
    this.range = Math.max(this.minRange, this.range - ZOOM_STEP);
  }

  zoomOut(): void {
    this.range = Math.min(this.maxRange, this.range + ZOOM_STEP);
    this.keepEndInside();
  }

  setRange(t: number): void {
    if (!(t >= this.minRange && t <= this.maxRange)) return;
    this.range = t;
    this.keepEndInside();
  }

  private keepEndInside(): void {
    if (this.timeOut > this.duration) this.timeIn = Math.max(0, this.duration - this.range);
  }
}

/** Peaks for the present window: `range` seconds fill the drawing width. */
export class PeaksComputer {
  waveform: RebinnedPeaks;
  private readonly cache = new Map<number, RebinnedPeaks>();

  constructor(
    readonly width: number,
    readonly duration: number,
    readonly widestWaveform: Peaks,
    range: number
  ) {
    this.waveform = this.rebin(range);
  }

  /** Samples per pixel of the window peaks for `range` (never finer than the peaks). */
  samplesPerPixel(range: number): number {
    const pixels = Math.max(1, Math.floor((this.duration * this.width) / range));
    const s = samplesPerPixelFor(this.duration, this.widestWaveform.sampleRate, pixels);
    return Math.max(this.widestWaveform.samplesPerPixel, Number.isFinite(s) ? s : 0);
  }

  rebin(range: number): RebinnedPeaks {
    const s = this.samplesPerPixel(range);
    let peaks = this.cache.get(s);
    if (!peaks) {
      peaks = new RebinnedPeaks(this.widestWaveform, s);
      // A handful of zoom levels stay ready for going back and forth with the slider.
      if (this.cache.size >= 8) this.cache.delete(this.cache.keys().next().value as number);
      this.cache.set(s, peaks);
    }
    this.waveform = peaks;
    return peaks;
  }
}

/** What a path is drawn into: a 2D canvas context or a canvas library's scene context. */
export interface PathSink {
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  closePath(): void;
}

/** A 8-bit peak value as a y coordinate in a band of height h (0 at the top). */
export function scaleY(v: number, h: number): number {
  const y = Math.floor((-(h - 1) * (v + 128)) / 255 + (h - 1));
  return y < 0 ? 0 : y > h - 1 ? h - 1 : y;
}

/** A clip's rectangle in the window. */
export function computeFragmentPosition(
  clip: Clip,
  timeIn: number,
  timeOut: number,
  width: number
): { x: number; width: number } {
  const factor = width / (timeOut - timeIn);
  return { x: (clip.start - timeIn) * factor, width: clip.duration * factor };
}

/** Appends the closed outline of pixels [from, to] of `peaks` (x of pixel i = i - from + 0.5). */
function tracePeaks(sink: PathSink, min: Int16Array, max: Int16Array, from: number, to: number, h: number): void {
  if (to < from) return;
  sink.moveTo(0.5, scaleY(max[from], h) + 0.5);
  for (let i = from + 1; i <= to; i++) sink.lineTo(i - from + 0.5, scaleY(max[i], h) + 0.5);
  for (let i = to; i >= from; i--) sink.lineTo(i - from + 0.5, scaleY(min[i], h) + 0.5);
  sink.closePath();
}

export class TrackRenderer {
  readonly overviewPeaks: RebinnedPeaks;

  constructor(
    readonly duration: number,
    readonly peaksProvider: PeaksComputer,
    readonly sizeProvider: SizeComputer
  ) {
    const peaks = peaksProvider.widestWaveform;
    const s = Math.max(peaks.samplesPerPixel, samplesPerPixelFor(duration, peaks.sampleRate, sizeProvider.width) || 0);
    this.overviewPeaks = new RebinnedPeaks(peaks, s).ensureAll();
  }

  /** The window peaks' pixel at `t` seconds, at most their pixel count. */
  timeToPixels(t: number): number {
    const w = this.peaksProvider.waveform;
    return Math.min(Math.floor((t * w.sampleRate) / w.samplesPerPixel), w.length);
  }

  scaleY(v: number, h: number): number {
    return scaleY(v, h);
  }

  computeFragmentPosition(clip: Clip, timeIn: number, timeOut: number): { x: number; width: number } {
    return computeFragmentPosition(clip, timeIn, timeOut, this.sizeProvider.width);
  }

  /** The waveform of the window [timeIn, timeOut] as one closed outline. */
  drawWave(sink: PathSink, timeIn: number, timeOut: number): void {
    const w = this.peaksProvider.waveform;
    if (w.length === 0) return;
    const d = Math.max(0, this.timeToPixels(timeIn));
    const c = Math.min(this.timeToPixels(timeOut), w.length - 1);
    w.ensure(d, c + 1);
    tracePeaks(sink, w.min, w.max, d, c, this.sizeProvider.waveHeight);
  }

  /** The whole file's waveform in the overview strip. */
  drawOverviewWave(sink: PathSink): void {
    const o = this.overviewPeaks;
    if (o.length === 0) return;
    tracePeaks(sink, o.min, o.max, 0, o.length - 1, this.sizeProvider.scrollBarHeight);
  }
}

/** What one display frame shows and does. */
export interface FrameResult {
  /** Indexes into the task's clips of the clips to draw, in order. */
  visible: number[];
  /** Index of the clip under the playhead, or -1. */
  underPlayHead: number;
  /** A position playback must jump to (past a dropped clip), or null. */
  seekTo: number | null;
}

/** What the view needs of a task. */
export interface TrackTask {
  duration: number;
  sampleRate: number;
  wave: Peaks | undefined;
  clips: Clip[];
}

/** Rounds to six decimals (decimal text of six places read back). */
function round6(value: number): number {
  return Number(value.toFixed(6));
}

export class TrackUI {
  cacheCurrentTime = 0;

  private constructor(
    readonly task: TrackTask,
    readonly sizeComputer: SizeComputer,
    readonly slidingWindow: SlidingWindow,
    readonly peaksComputer: PeaksComputer,
    readonly renderer: TrackRenderer
  ) {}

  /**
   * A fresh view of `task` on a stage of `stageWidth` x `stageHeight` px, starting at time
   * 0 with the smallest window. `innerHeight` is the window's inner height.
   */
  static create(stageWidth: number, stageHeight: number, task: TrackTask, innerHeight = 1080): TrackUI {
    const wave = task.wave;
    if (!wave) throw new Error(NO_WAVE_MESSAGE);
    const duration = viewDuration(task.duration, wave);
    const rate = task.sampleRate > 0 ? task.sampleRate : wave.sampleRate;
    const width = drawingWidth(stageWidth, duration, rate);
    const size = new SizeComputer(width, Math.max(0, stageHeight), innerHeight);
    const window = new SlidingWindow(width, duration, wave);
    const peaks = new PeaksComputer(width, duration, wave, window.range);
    const renderer = new TrackRenderer(duration, peaks, size);
    return new TrackUI(task, size, window, peaks, renderer);
  }

  get width(): number {
    return this.sizeComputer.width;
  }
  get duration(): number {
    return this.slidingWindow.duration;
  }
  get timeIn(): number {
    return this.slidingWindow.timeIn;
  }
  get timeOut(): number {
    return this.slidingWindow.timeOut;
  }
  get range(): number {
    return this.slidingWindow.range;
  }
  get minRange(): number {
    return this.slidingWindow.minRange;
  }
  get maxRange(): number {
    return this.slidingWindow.maxRange;
  }

  get playHeadX(): number {
    return ((this.cacheCurrentTime - this.timeIn) / this.range) * this.width;
  }

  get overviewPlayHeadX(): number {
    return (this.cacheCurrentTime / this.duration) * this.width;
  }

  /** Index of the first clip with start <= position < start + duration, or -1. */
  get currentClipIndex(): number {
    const t = this.cacheCurrentTime;
    const clips = this.task.clips;
    for (let i = 0; i < clips.length; i++) {
      const c = clips[i];
      if (c.start <= t && t < c.start + c.duration) return i;
    }
    return -1;
  }

  get currentClip(): Clip | undefined {
    const i = this.currentClipIndex;
    return i < 0 ? undefined : this.task.clips[i];
  }

  /**
   * One display frame: takes the shared position, follows it while playing, finds the
   * visible clips and the one under the playhead, and while playing answers where to jump
   * when the position lies inside a dropped clip.
   */
  frame(position: number, playing: boolean): FrameResult {
    if (Number.isFinite(position)) this.cacheCurrentTime = position;
    const t = this.cacheCurrentTime;
    if (playing) this.slidingWindow.setTimeIn(t);
    const timeIn = this.timeIn;
    const timeOut = this.timeOut;
    const clips = this.task.clips;
    const visible: number[] = [];
    let underPlayHead = -1;
    let seekTo: number | null = null;
    for (let i = 0; i < clips.length; i++) {
      const c = clips[i];
      if (c.start >= timeOut) break;
      const end = c.start + c.duration;
      // Starts inside the window, or reaches into it from before.
      if (c.start < timeIn && end <= timeIn) continue;
      visible.push(i);
      if (c.start < t && t < end) {
        underPlayHead = i;
        if (playing && !c.keep && seekTo === null) seekTo = end + SKIP_PAST;
      }
    }
    return { visible, underPlayHead, seekTo };
  }

  /** The position a click or drag at `x` px in the waveform seeks to. */
  positionAt(x: number): number {
    return this.timeIn + this.range * (x / this.width);
  }

  /** A click on the overview strip at `x` px. */
  overviewClick(x: number): void {
    this.slidingWindow.setTimeIn(Math.floor((x / this.width) * this.duration));
  }

  /** The window marker in the overview strip. */
  get marker(): { x: number; width: number } {
    return { x: (this.timeIn / this.duration) * this.width, width: (this.range / this.duration) * this.width };
  }

  /** Drags the marker to `x` px; answers the x it is kept at. */
  dragMarker(x: number): number {
    const mx = Math.min(Math.max(0, x), Math.max(0, this.width - this.marker.width));
    this.slidingWindow.forceSetTimeIn(Math.floor((mx / this.width) * this.duration));
    return mx;
  }

  /** Flips the clip under the playhead; neighbours are not merged. */
  reverseClip(): boolean {
    const c = this.currentClip;
    if (!c) return false;
    c.keep = !c.keep;
    return true;
  }

  /** Splits the clip under the playhead at the playhead. */
  splitClip(): boolean {
    const i = this.currentClipIndex;
    if (i < 0) return false;
    const c = this.task.clips[i];
    const t = this.cacheCurrentTime;
    this.task.clips.splice(
      i,
      1,
      { start: c.start, duration: round6(t - c.start), keep: c.keep },
      { start: t, duration: round6(c.duration - (t - c.start)), keep: c.keep }
    );
    return true;
  }

  zoomIn(): void {
    this.slidingWindow.zoomIn();
    this.peaksComputer.rebin(this.range);
  }

  zoomOut(): void {
    this.slidingWindow.zoomOut();
    this.peaksComputer.rebin(this.range);
  }

  zoomTo(range: number): void {
    this.slidingWindow.setRange(range);
    this.peaksComputer.rebin(this.range);
  }

  /** The zoom slider's value for the present window (moving right zooms in). */
  get zoomSliderValue(): number {
    return this.maxRange - (this.range - this.minRange);
  }

  /** The slider moved to `value`. */
  zoomToSlider(value: number): void {
    this.zoomTo(this.maxRange - (value - this.minRange));
  }

  /** The threshold under the playhead (task's own peaks). */
  pickLevel(): number {
    return levelAt(this.task.wave!, this.cacheCurrentTime);
  }
}

/** The duration the view spans: the file's, or the peaks' when the file reports none. */
export function viewDuration(duration: number, wave: Peaks): number {
  if (Number.isFinite(duration) && duration > 0) return duration;
  const d = peaksDuration(wave);
  return d > 0 ? d : 1;
}
