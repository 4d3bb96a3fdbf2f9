// The records the silence page reads from the media service, the clip list, and the
// per-file task record with the values derived from them.
import type { Peaks } from './peaks';
import { EMPTY_ARGS, type Args } from './settings';

/** A file on disk as the media service describes it. */
export interface MediaFile {
  absPath: string;
  dir: string;
  base: string;
  ext: string;
  name: string;
  size: number;
}

export interface AudioStreamInfo {
  codec_name?: string;
  duration?: number;
  bit_rate?: number;
  sample_fmt?: string;
  sample_rate: number;
  channels: number;
  channel_layout?: string;
  bits_per_sample: number;
}

export interface VideoStreamInfo {
  codec_name?: string;
  duration?: number;
  bit_rate?: number;
  fps: number;
  width: number;
  height: number;
  pix_fmt?: string;
  raw_rotation?: number;
  duration_ts: number;
  time_scale: number;
}

export interface FormatInfo {
  duration: number;
  start_time?: number;
  bit_rate?: number;
  min_duration?: number;
  start_time_code?: string;
}

/** The media service's record of an imported file (the fields the page reads). */
export interface SilenceMedia {
  id: string;
  type: 'audio' | 'video';
  original: MediaFile;
  /** One audio copy per audio stream; the page uses the first. */
  audioCaches: MediaFile[];
  infoSum?: string;
  audioCount?: number;
  videoCount?: number;
  info: {
    format: FormatInfo;
    audioStreams: AudioStreamInfo[];
    videoStreams: VideoStreamInfo[];
  };
}

/** A stretch of the recording: kept (sound) or dropped (silence). */
export interface Clip {
  start: number;
  duration: number;
  keep: boolean;
}

/** Frame rate of audio files: their paddings are counted at 60 frames per second. */
export const AUDIO_FPS = 60;

/** The per-file record of the silence page. */
export interface SilenceTaskState {
  id: string;
  asset: SilenceMedia;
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
  clips: Clip[];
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
export function fpsOf(asset: SilenceMedia): number {
  const v = asset.info?.videoStreams?.[0];
  return v && Number.isFinite(v.fps) && v.fps > 0 ? v.fps : AUDIO_FPS;
}

/**
 * A fresh task for an imported record: no peaks, no clips, the stored preset. `toAssetUrl`
 * turns a path into an address the web view may load (the asset protocol).
 */
export function createTaskState(
  asset: SilenceMedia,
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
export function filteredDuration(clips: readonly Clip[]): number {
  let total = 0;
  for (const c of clips) if (c.keep) total += c.duration;
  return total;
}
