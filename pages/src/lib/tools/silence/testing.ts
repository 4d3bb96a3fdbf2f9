// Small fixtures for the silence page's tests: hand-made waveform data and media records.
import type { SilenceMedia } from './model';
import type { Peaks } from './peaks';

/**
 * Binary waveform data of the given version and bits: `pixels` holds, per pixel, one
 * [min, max] pair per channel.
 */
export function datFile(opts: {
  version: 1 | 2;
  bits: 8 | 16;
  sampleRate: number;
  samplesPerPixel: number;
  pixels: number[][][];
  length?: number;
}): ArrayBuffer {
  const channels = opts.pixels[0]?.length ?? 1;
  const header = opts.version === 2 ? 24 : 20;
  const bytes = opts.bits === 8 ? 1 : 2;
  const buffer = new ArrayBuffer(header + opts.pixels.length * channels * 2 * bytes);
  const v = new DataView(buffer);
  v.setInt32(0, opts.version, true);
  v.setUint32(4, opts.bits === 8 ? 1 : 0, true);
  v.setInt32(8, opts.sampleRate, true);
  v.setInt32(12, opts.samplesPerPixel, true);
  v.setUint32(16, opts.length ?? opts.pixels.length, true);
  if (opts.version === 2) v.setInt32(20, channels, true);
  let o = header;
  for (const pixel of opts.pixels)
    for (const [min, max] of pixel) {
      if (bytes === 1) {
        v.setInt8(o, min);
        v.setInt8(o + 1, max);
      } else {
        v.setInt16(o, min, true);
        v.setInt16(o + 2, max, true);
      }
      o += 2 * bytes;
    }
  return buffer;
}

/** 8-bit peaks from [min, max] pairs. */
export function peaksOf(pairs: Array<[number, number]>, sampleRate = 48000, samplesPerPixel = 256): Peaks {
  return {
    sampleRate,
    samplesPerPixel,
    bits: 8,
    length: pairs.length,
    min: Int16Array.from(pairs.map((p) => p[0])),
    max: Int16Array.from(pairs.map((p) => p[1]))
  };
}

/** Peaks of `length` pixels that all read (-v, v). */
export function flatPeaks(length: number, v = 50, sampleRate = 48000, samplesPerPixel = 256): Peaks {
  return {
    sampleRate,
    samplesPerPixel,
    bits: 8,
    length,
    min: new Int16Array(length).fill(-v),
    max: new Int16Array(length).fill(v)
  };
}

/** A deterministic pseudo-random source (tests only). */
export function seeded(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

export function mediaRecord(over: {
  id?: string;
  type?: 'audio' | 'video';
  dir?: string;
  base?: string;
  duration?: number;
  video?: Partial<SilenceMedia['info']['videoStreams'][number]> | null;
} = {}): SilenceMedia {
  const base = over.base ?? 'talk.mp4';
  const dir = over.dir ?? '/home/u/录音';
  const dot = base.lastIndexOf('.');
  const name = dot > 0 ? base.slice(0, dot) : base;
  const ext = dot > 0 ? base.slice(dot).toLowerCase() : '';
  const type = over.type ?? 'video';
  const video =
    over.video === null || type === 'audio'
      ? []
      : [
          {
            codec_name: 'h264',
            duration: over.duration ?? 12.5,
            bit_rate: 800000,
            fps: 29.97,
            width: 1080,
            height: 1920,
            pix_fmt: 'yuv420p',
            raw_rotation: 0,
            duration_ts: 1125000,
            time_scale: 90000,
            ...over.video
          }
        ];
  return {
    id: over.id ?? 'a1',
    type,
    original: { absPath: `${dir}/${base}`, dir, base, ext, name, size: 123456 },
    audioCaches: [{ absPath: '/tmp/mrv-run/soundtrack-123.m4a', dir: '/tmp/mrv-run', base: 'soundtrack-123.m4a', ext: '.m4a', name: 'soundtrack-123', size: 999 }],
    infoSum: 'sum-' + (over.id ?? 'a1'),
    audioCount: 1,
    videoCount: video.length,
    info: {
      format: { duration: over.duration ?? 12.5, start_time: 0, bit_rate: 900000, min_duration: over.duration ?? 12.5, start_time_code: '00:00:00:00' },
      audioStreams: [
        { codec_name: 'aac', duration: over.duration ?? 12.5, bit_rate: 128000, sample_fmt: 'fltp', sample_rate: 48000, channels: 2, channel_layout: 'stereo', bits_per_sample: 0 }
      ],
      videoStreams: video
    }
  };
}
