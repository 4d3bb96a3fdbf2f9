// Media notations: the kept stretches of one media file, each with a snapshot of the file's
// probe record. The silence page writes them (".mrvmn", enciphered); the compose tools read
// them in place of the media file. A file that was probed instead becomes, in memory only,
// a notation of one clip spanning the whole file.

import { encipherText } from './cipher';
import { unusedPath } from './names';
import { nativeTextFiles, type FileIo } from './textFiles';

export type MediaType = 'audio' | 'video';

export interface AudioStreamInfo {
  codecName: string;
  duration: number;
  bitRate: number;
  sampleFmt: string;
  sampleRate: number;
  channels: number;
  channelLayout: string;
  bitsPerSample: number;
}

export interface VideoStreamInfo {
  codecName: string;
  duration: number;
  bitRate: number;
  fps: number;
  width: number;
  height: number;
  pixFmt: string;
  rawRotation: number;
}

export interface FormatInfo {
  startTime: number;
  duration: number;
  bitRate: number;
  /** Seconds: the shortest stream's duration. */
  minDuration: number;
  startTimeCode: string;
}

export interface MediaInfo {
  audioStreams: AudioStreamInfo[];
  videoStreams: VideoStreamInfo[];
  format: FormatInfo;
}

export interface MediaFile {
  /** Absolute path. */
  path: string;
  /** The folder (notation snapshots only; probe records have none). */
  dir?: string;
  base: string;
  ext: string;
  name: string;
  size: number;
}

/** What `probe_media` answers (camelCase keys). */
export interface MediaRecord {
  info: MediaInfo;
  infoSum: string;
  original: MediaFile;
  audioCount: number;
  videoCount: number;
  type: MediaType;
}

/** One kept stretch of a source: its record's snapshot and the stretch (seconds). */
export interface NotationClip extends MediaRecord {
  start: number;
  end: number;
  speed: number;
  muted: boolean;
  volume: number;
  flipX: boolean;
  flipY: boolean;
  rotate: number;
  zoom: number;
}

export interface MediaNotation {
  id: string;
  type: MediaType;
  /** True for a notation read from a file, false for a probed file's wrapper. */
  isNotation: boolean;
  clips: NotationClip[];
  /** Seconds: the sum of the clips' stretches. */
  duration: number;
}

function fixedClipValues(start: number, end: number) {
  return { start, end, speed: 1, muted: false, volume: 1, flipX: false, flipY: false, rotate: 0, zoom: 1 };
}

/** True when the record's file has neither a video nor an audio stream (nothing to use). */
export function hasNoStreams(record: Pick<MediaRecord, 'info' | 'audioCount' | 'videoCount'>): boolean {
  const audio = record.info?.audioStreams?.length ?? 0;
  const video = record.info?.videoStreams?.length ?? 0;
  return audio === 0 && video === 0 && !(record.audioCount > 0) && !(record.videoCount > 0);
}

/** The in-memory notation of a probed file: one clip over the whole file. */
export function notationOfRecord(record: MediaRecord, id: string): MediaNotation {
  const length = record.info.format.minDuration;
  const clip: NotationClip = { ...record, ...fixedClipValues(0, length) };
  return { id, type: record.type, isNotation: false, clips: [clip], duration: length };
}

function fail(why: string): never {
  throw new Error('not a media notation: ' + why);
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function isNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

/**
 * Reads a notation's plain JSON text. Checks what the compose tools rely on (type, clips
 * with their source path, format and streams, numeric stretches) and keeps the rest as read.
 */
export function parseNotation(plain: string): MediaNotation {
  let v: unknown;
  try {
    v = JSON.parse(plain);
  } catch (e) {
    fail(e instanceof Error ? e.message : String(e));
  }
  if (!isObject(v)) fail('no object');
  if (v.type !== 'audio' && v.type !== 'video') fail('unknown type');
  if (!Array.isArray(v.clips)) fail('no clip list');
  if (!isNumber(v.duration)) fail('no duration');
  v.clips.forEach((c: unknown, i: number) => {
    if (!isObject(c)) fail(`clip ${i + 1} is no object`);
    if (!isObject(c.original) || typeof c.original.path !== 'string' || c.original.path === '')
      fail(`clip ${i + 1} has no source path`);
    const info = c.info;
    if (!isObject(info) || !isObject(info.format) || !Array.isArray(info.audioStreams) || !Array.isArray(info.videoStreams))
      fail(`clip ${i + 1} has no media information`);
    if (!isNumber(c.start) || !isNumber(c.end)) fail(`clip ${i + 1} has no stretch`);
  });
  if (typeof v.id !== 'string' || v.id === '') fail('no id');
  return v as unknown as MediaNotation;
}

/** The notation's JSON text (no white space), as it is enciphered into a file. */
export function notationText(notation: MediaNotation): string {
  return JSON.stringify(notation);
}

// ---- writing a notation from the media service's record ----

/** The media service's record of a source as its import routes send it (snake_case info). */
export interface ServiceMedia {
  info: {
    audioStreams: Array<Record<string, unknown>>;
    videoStreams: Array<Record<string, unknown>>;
    format: Record<string, unknown>;
  };
  infoSum: string;
  original: { absPath: string; dir: string; base: string; ext: string; name: string; size: number };
  audioCount: number;
  videoCount: number;
  type: MediaType;
}

/** A kept stretch of the source in seconds. */
export interface KeptStretch {
  start: number;
  duration: number;
}

function pick(source: Record<string, unknown>, fields: ReadonlyArray<readonly [string, string]>) {
  const out: Record<string, unknown> = {};
  for (const [to, from] of fields) out[to] = source[from];
  return out;
}

const AUDIO_FIELDS = [
  ['codecName', 'codec_name'],
  ['duration', 'duration'],
  ['bitRate', 'bit_rate'],
  ['sampleFmt', 'sample_fmt'],
  ['sampleRate', 'sample_rate'],
  ['channels', 'channels'],
  ['channelLayout', 'channel_layout'],
  ['bitsPerSample', 'bits_per_sample']
] as const;

const VIDEO_FIELDS = [
  ['codecName', 'codec_name'],
  ['duration', 'duration'],
  ['bitRate', 'bit_rate'],
  ['fps', 'fps'],
  ['width', 'width'],
  ['height', 'height'],
  ['pixFmt', 'pix_fmt'],
  ['rawRotation', 'raw_rotation']
] as const;

const FORMAT_FIELDS = [
  ['startTime', 'start_time'],
  ['duration', 'duration'],
  ['bitRate', 'bit_rate'],
  ['minDuration', 'min_duration'],
  ['startTimeCode', 'start_time_code']
] as const;

/** The camelCase snapshot of a service record that every clip of its notation carries. */
export function snapshotOfMedia(media: ServiceMedia): MediaRecord {
  const o = media.original;
  return {
    info: {
      audioStreams: media.info.audioStreams.map((s) => pick(s, AUDIO_FIELDS)) as unknown as AudioStreamInfo[],
      videoStreams: media.info.videoStreams.map((s) => pick(s, VIDEO_FIELDS)) as unknown as VideoStreamInfo[],
      format: pick(media.info.format, FORMAT_FIELDS) as unknown as FormatInfo
    },
    infoSum: media.infoSum,
    original: { path: o.absPath, dir: o.dir, base: o.base, ext: o.ext, name: o.name, size: o.size },
    audioCount: media.audioCount,
    videoCount: media.videoCount,
    type: media.type
  };
}

/**
 * The notation of a source's kept stretches, in the editor's order (zero-length stretches
 * included); `duration` is their sum, not rounded.
 */
export function notationFromMedia(media: ServiceMedia, kept: readonly KeptStretch[], id: string): MediaNotation {
  const snapshot = snapshotOfMedia(media);
  const clips = kept.map((k) => ({ ...structuredClone(snapshot), ...fixedClipValues(k.start, k.start + k.duration) }));
  const duration = kept.reduce((sum, k) => sum + k.duration, 0);
  return { id, type: media.type, isNotation: true, clips, duration };
}

export const NOTATION_FILE_EXT = '.mrvmn';

/** The file name of a source's notation: its whole file name with ".mrvmn" added. */
export function notationFileName(base: string): string {
  return base + NOTATION_FILE_EXT;
}

/**
 * Writes a notation, enciphered, into `folder` as the source's file name + ".mrvmn"; a file
 * already there is kept and the new one gets " (1)", " (2)", … before the extension.
 * Answers the path written.
 */
export async function writeNotation(folder: string, base: string, notation: MediaNotation, io: FileIo = {}): Promise<string> {
  const files = io.files ?? nativeTextFiles;
  const text = await encipherText(notationText(notation), io.passPhrase);
  const path = await unusedPath(folder, base, NOTATION_FILE_EXT, (p) => files.exists(p));
  await files.writeTextFile(path, text);
  return path;
}
