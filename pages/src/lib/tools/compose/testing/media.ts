// Test fixtures of the compose tools: probe records, assets and a small in-memory disk.
import type { MediaNotation, MediaRecord, NotationClip } from '../../../files/notation';

let counter = 0;

export interface RecordOptions {
  type?: 'audio' | 'video';
  duration?: number;
  channels?: number;
  fps?: number;
  audio?: boolean;
  video?: boolean;
}

/** A probe record as `probe_media` answers it. */
export function record(path: string, o: RecordOptions = {}): MediaRecord {
  const video = o.video ?? o.type !== 'audio';
  const audio = o.audio ?? true;
  const duration = o.duration ?? 5;
  const base = path.slice(path.lastIndexOf('/') + 1);
  const dot = base.lastIndexOf('.');
  return {
    info: {
      audioStreams: audio
        ? [
            {
              codecName: 'aac',
              duration,
              bitRate: 128000,
              sampleFmt: 'fltp',
              sampleRate: 48000,
              channels: o.channels ?? 2,
              channelLayout: 'stereo',
              bitsPerSample: 0
            }
          ]
        : [],
      videoStreams: video
        ? [{ codecName: 'h264', duration, bitRate: 1e6, fps: o.fps ?? 30, width: 1080, height: 1920, pixFmt: 'yuv420p', rawRotation: 0 }]
        : [],
      format: { startTime: 0, duration, bitRate: 1e6, minDuration: duration, startTimeCode: '00:00:00:00' }
    },
    infoSum: 'sum-' + path,
    original: { path, base, ext: dot > 0 ? base.slice(dot).toLowerCase() : '', name: dot > 0 ? base.slice(0, dot) : base, size: 1000 },
    audioCount: audio ? 1 : 0,
    videoCount: video ? 1 : 0,
    type: video ? 'video' : 'audio'
  };
}

function clipOf(r: MediaRecord, start: number, end: number): NotationClip {
  return { ...r, start, end, speed: 1, muted: false, volume: 1, flipX: false, flipY: false, rotate: 0, zoom: 1 };
}

/** An asset of one clip over the whole file. */
export function asset(name: string, duration = 5, o: RecordOptions = {}): MediaNotation {
  const r = record(`/work/${name}`, { duration, ...o });
  return { id: `id-${name}-${++counter}`, type: r.type, isNotation: false, clips: [clipOf(r, 0, duration)], duration };
}

/** Assets v1 … vn of the given durations (5 s each by default). */
export function videos(n: number, duration = 5, prefix = 'v'): MediaNotation[] {
  return Array.from({ length: n }, (_, i) => asset(`${prefix}${i + 1}.mp4`, duration));
}

export function audios(durations: number[], prefix = 'a'): MediaNotation[] {
  return durations.map((d, i) => asset(`${prefix}${i + 1}.m4a`, d, { type: 'audio' }));
}

/** A notation of kept stretches of one source. */
export function notation(path: string, stretches: Array<[number, number]>, o: RecordOptions = {}): MediaNotation {
  const r = record(path, { duration: 60, ...o });
  return {
    id: `n-${++counter}`,
    type: r.type,
    isNotation: true,
    clips: stretches.map(([s, e]) => clipOf(r, s, e)),
    duration: stretches.reduce((sum, [s, e]) => sum + (e - s), 0)
  };
}
