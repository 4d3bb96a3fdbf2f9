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
  /** The zoom slider's step (moving right zooms in). */
  zoomToSlider(value: number): void;
  /** The window marker dragged to x pixels. */
  dragMarker(x: number): void;
}

declare global {
  interface Window {
    __morvaneSilenceEditor?: EditorProbe;
  }
}

/** Installs the probe under WebDriver; answers the function that removes it. */
export function registerEditorProbe(editor: { store: SilenceStore; times: FrameTimes }): () => void {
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
    zoomToSlider: (value) => store.zoomToSlider(value),
    dragMarker: (x) => {
      store.trackUI?.dragMarker(x);
    }
  };
  window.__morvaneSilenceEditor = probe;
  return () => {
    if (window.__morvaneSilenceEditor === probe) delete window.__morvaneSilenceEditor;
  };
}
