// The silence page's per-file task record and the values derived from the media service's
// record of the file and from its clip list.
import type { Media, SilenceClip } from '../../media/types';
import type { Peaks } from './peaks';
import { EMPTY_ARGS, type Args } from './settings';

/** Frame rate of audio files: their paddings are counted at 60 frames per second. */
export const AUDIO_FPS = 60;

/** The per-file record of the silence page. */
export interface SilenceTaskState {
  id: string;
  asset: Media;
  videoSupported: boolean;
  duration: number;
  fps: number;
  channelCount: number;
  sampleRate: number;
  playerPath: string;
  audioPlayerPath: string;
  waveDataPath: string;
  arrayBuffer: ArrayBuffer | undefined;
  wave: Peaks | undefined;
  onlyTrimEnds: boolean;
  presetId: string;
  autoLevel: number;
  clips: SilenceClip[];
  lastArgs: Args;
}

/**
 * The waveform data's path beside an audio copy: the copy's trailing extension (a dot and
 * letters, digits or underscores) replaced by ".dat"; ".dat" added when it has none.
 */
export function waveDataPathOf(audioPath: string): string {
  return /\.\w+$/.test(audioPath) ? audioPath.replace(/\.\w+$/, '.dat') : audioPath + '.dat';
}

/** The first video stream's frame rate, or 60 for a record without video. */
export function fpsOf(asset: Media): number {
  const v = asset.info?.videoStreams?.[0];
  return v && Number.isFinite(v.fps) && v.fps > 0 ? v.fps : AUDIO_FPS;
}

/**
 * A fresh task for an imported record: no peaks, no clips, the stored preset. `toAssetUrl`
 * turns a path into an address the web view may load (the asset protocol).
 */
export function createTaskState(
  asset: Media,
  storedPresetId: string,
  toAssetUrl: (path: string) => string
): SilenceTaskState {
  const audio = asset.audioCaches?.[0];
  return {
    id: asset.id,
    asset,
    videoSupported: true,
    duration: asset.info?.format?.duration ?? 0,
    fps: fpsOf(asset),
    channelCount: 1,
    sampleRate: 0,
    playerPath: toAssetUrl(asset.original.absPath),
    audioPlayerPath: audio ? toAssetUrl(audio.absPath) : '',
    waveDataPath: audio ? waveDataPathOf(audio.absPath) : '',
    arrayBuffer: undefined,
    wave: undefined,
    onlyTrimEnds: false,
    presetId: storedPresetId,
    autoLevel: 0,
    clips: [],
    lastArgs: { ...EMPTY_ARGS }
  };
}

/** Seconds kept: the sum of the kept clips' durations. */
export function filteredDuration(clips: readonly SilenceClip[]): number {
  let total = 0;
  for (const c of clips) if (c.keep) total += c.duration;
  return total;
}
