// What the media service sends the pages and what they send it: the media record of an
// imported file, the payloads of the job protocol and the requests of every route the
// tool pages call.
import type { Progress } from '../buses';

export type { Progress };

/** The two kinds of media, as the service writes a record's `type`. */
export type MediaType = 'audio' | 'video';

/** A file on disk as the service describes it. */
export interface MediaFile {
  absPath: string;
  /** The folder; output folders are derived from it. */
  dir: string;
  /** File name with extension: shown in lists, players and messages. */
  base: string;
  /** Extension in lower case with its dot. */
  ext: string;
  /** File name without extension: the service names results after it. */
  name: string;
  size: number;
}

export interface MediaFormat {
  /** Seconds: the container's duration less a positive start time. */
  duration: number;
  start_time?: number;
  bit_rate?: number;
  /** Seconds: the shortest stream. */
  min_duration?: number;
  start_time_code?: string;
  [fact: string]: unknown;
}

export interface AudioStream {
  codec_name?: string;
  duration?: number;
  bit_rate?: number;
  sample_fmt?: string;
  sample_rate: number;
  channels: number;
  channel_layout?: string;
  bits_per_sample?: number;
  [fact: string]: unknown;
}

export interface VideoStream {
  codec_name?: string;
  duration?: number;
  bit_rate?: number;
  fps: number;
  /** Pixels, already swapped for sources rotated by 90 or 270 degrees. */
  width: number;
  height: number;
  pix_fmt?: string;
  raw_rotation?: number;
  duration_ts?: number;
  time_scale?: number;
  [fact: string]: unknown;
}

/** One imported file: its id is the task id of the pages and the `assetId` of deliveries. */
export interface Media {
  id: string;
  type: MediaType;
  original: MediaFile;
  /** One audio copy per audio stream (silence import only). */
  audioCaches: MediaFile[] | null;
  infoSum: string;
  audioCount: number;
  videoCount: number;
  info: {
    format: MediaFormat;
    audioStreams: AudioStream[] | null;
    videoStreams: VideoStream[] | null;
  };
}

// --- the shared shapes of the job routes ---------------------------------------------------

/** The request of every import route. */
export interface CreateAssetsRequest {
  /** Files and folders to import (folders are walked by the service). */
  paths: string[];
  /** Ids of the records the page already holds, for the duplicate and frame-size checks. */
  importedAssetIds: string[];
}

/** The "success" payload of every import route: the new records only. */
export interface AssetsCreatedResponse {
  assets: Media[];
}

/** The "success" payload of the delivery routes. */
export interface MediaDelivered {
  outputPath: string;
}

// --- silence removal -------------------------------------------------------------------------

export interface SilenceClip {
  start: number;
  duration: number;
  keep: boolean;
}

export interface SilenceArgs {
  level: number;
  paddingLeft: number;
  paddingRight: number;
  minSilenceDuration: number;
  onlyTrimEnds: boolean;
}

export interface DetectSilenceRequest {
  assetId: string;
  soundtrackIndex: number;
  args: SilenceArgs;
}

export interface DetectSilenceResponse {
  clips: SilenceClip[];
}

export interface SilenceDeliverMediaRequest {
  outputDirPath: string;
  assetId: string;
  clips: SilenceClip[];
  accurate: boolean;
}

export interface SilenceDeliverClipsRequest {
  outputDirPath: string;
  assetId: string;
  clips: SilenceClip[];
  flat: boolean;
}

// --- split, frame size, soundtrack -----------------------------------------------------------

export interface SplitClip {
  start: number;
  end: number;
}

export interface SplitDeliverClipsRequest {
  outputDirPath: string;
  assetId: string;
  clips: SplitClip[];
}

export interface DimensionDeliverMediaRequest {
  outputDirPath: string;
  assetId: string;
  /** Whole pixels. */
  width: number;
  height: number;
  blur: boolean;
  crop: boolean;
}

export interface SoundtrackDeliverMediaRequest {
  outputDirPath: string;
  assetId: string;
  muteOriginal: boolean;
  overlayAudio: boolean;
  /** Audio record ids in play order. */
  overlayAudioAssetIds: string[];
  loop: boolean;
  /** Factor: 1 leaves the volume as it is. */
  volume: number;
}

// --- timed text, video on picture, random joins ----------------------------------------------

/** One text item of the timed-text route: whole pixels, times in seconds. */
export interface TextItem {
  x: number;
  y: number;
  fontFamily: string;
  fontSize: number;
  fontWeight: number;
  fill: string;
  stroke: number;
  strokeFill: string;
  text: string;
  textX: number;
  textY: number;
  align: string;
  backgroundWidth: number;
  backgroundHeight: number;
  backgroundFill: string;
  timeStart: number;
  timeEnd: number;
}

export interface TextShapeDeliverMediaRequest {
  outputDirPath: string;
  assetId: string;
  variantGroupName: string;
  textItems: TextItem[];
}

export interface VideoOnImageDeliverMediaRequest {
  outputDirPath: string;
  assetId: string;
  /** Output size, whole pixels. */
  width: number;
  height: number;
  imagePath: string;
  /** The video layer: size and top-left corner, whole pixels of the output frame. */
  videoWidth: number;
  videoHeight: number;
  videoX: number;
  videoY: number;
}

export interface ConcatRandomDeliverMediaRequest {
  outputDirPath: string;
  /** Ordered lists of video paths; each list becomes one joined file. */
  assetPathOrders: string[][];
}
