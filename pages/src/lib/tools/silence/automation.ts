// A probe of the silence editor for the application's end-to-end tests and benchmarks,
// installed only while WebDriver controls the web view: what the page holds (tasks, clips,
// the editor's window and geometry), the durations of the editor's display frames, and the
// zoom and scroll steps the transport bar and the window marker take.
import type { FrameTimes } from './frameTimes';
import type { SilenceStore } from './store.svelte';
import { WAVE_TOP } from './trackUI';

export interface EditorProbeState {
  tasks: Array<{
    id: string;
    name: string;
    clips: Array<{ start: number; duration: number; keep: boolean }>;
    filteredDuration: number;
    presetId: string;
    autoLevel: number;
    lastArgs: Record<string, unknown>;
    audioCopy: string;
    samplesPerPixel: number;
  }>;
  current: string;
  currentTime: number;
  paused: boolean;
  settings: Record<string, unknown>;
  view: null | {
    width: number;
    timeIn: number;
    range: number;
    minRange: number;
    maxRange: number;
    playHeadX: number;
    waveTop: number;
    waveHeight: number;
    overviewY: number;
    scrollBarHeight: number;
  };
}

export interface EditorProbe {
  state(): EditorProbeState;
  /** Durations (ms) of the display frames since the last `clearFrameTimes`. */
  frameTimes(): number[];
  clearFrameTimes(): void;
  /** Display frames drawn by this editor so far (cheap to ask every frame). */
  framesDrawn(): number;
  /** The current task's number of clips (cheap). */
  currentClipCount(): number;
  /** The zoom slider moved to `value`, and the frame drawn at once; answers the milliseconds taken. */
  zoomAndDraw(value: number): number;
  /** The window marker dragged to x pixels, and the frame drawn at once; answers the milliseconds taken. */
  scrollAndDraw(x: number): number;
  /** Both layers drawn in full; answers the milliseconds taken. */
  fullRedraw(): number;
  /** Moves the playback position. */
  seek(seconds: number): void;
}

/** What the editor hands the probe. */
export interface EditorHandle {
  store: SilenceStore;
  times: FrameTimes;
  /** One display frame (follow, skip, draw what changed). */
  step(): void;
  /** Draws both layers in full. */
  redraw(): void;
}

function timed(fn: () => void): number {
  const started = performance.now();
  fn();
  return performance.now() - started;
}

declare global {
  interface Window {
    __morvaneSilenceEditor?: EditorProbe;
  }
}

/** Installs the probe under WebDriver; answers the function that removes it. */
export function registerEditorProbe(editor: EditorHandle): () => void {
  if (typeof window === 'undefined' || !navigator.webdriver) return () => {};
  const { store, times } = editor;
  const probe: EditorProbe = {
    state() {
      const v = store.trackUI;
      return {
        tasks: store.tasks.map((t) => ({
          id: t.id,
          name: t.asset.original.base,
          clips: t.clips.map((c) => ({ start: c.start, duration: c.duration, keep: c.keep })),
          filteredDuration: t.filteredDuration,
          presetId: t.presetId,
          autoLevel: t.autoLevel,
          lastArgs: { ...t.lastArgs },
          audioCopy: t.asset.audioCaches?.[0]?.absPath ?? '',
          samplesPerPixel: t.wave?.samplesPerPixel ?? 0
        })),
        current: store.currentTask?.id ?? '',
        currentTime: store.currentTime,
        paused: store.paused,
        settings: { ...store.settingValues },
        view: v && {
          width: v.width,
          timeIn: v.timeIn,
          range: v.range,
          minRange: v.minRange,
          maxRange: v.maxRange,
          playHeadX: v.playHeadX,
          waveTop: WAVE_TOP,
          waveHeight: v.sizeComputer.waveHeight,
          overviewY: v.sizeComputer.timeCodeHeight + v.sizeComputer.waveHeight,
          scrollBarHeight: v.sizeComputer.scrollBarHeight
        }
      };
    },
    frameTimes: () => times.values(),
    clearFrameTimes: () => times.clear(),
    framesDrawn: () => times.count,
    currentClipCount: () => store.currentTask?.clips.length ?? 0,
    zoomAndDraw: (value) =>
      timed(() => {
        store.zoomToSlider(value);
        editor.step();
      }),
    scrollAndDraw: (x) =>
      timed(() => {
        store.trackUI?.dragMarker(x);
        editor.step();
      }),
    fullRedraw: () => timed(editor.redraw),
    seek: (seconds) => {
      store.currentTime = seconds;
    }
  };
  window.__morvaneSilenceEditor = probe;
  return () => {
    if (window.__morvaneSilenceEditor === probe) delete window.__morvaneSilenceEditor;
  };
}
