// Waveform peaks of one recording: the minimum and maximum sample value of every pixel of
// channel 0, as audiowaveform's binary waveform data holds them (the media service writes
// 8-bit values at 256 samples per pixel), or as the page computes them itself from the
// decoded audio copy (8-bit values at 512 samples per pixel).
//
// The editor re-bins these peaks to coarser pixels for every zoom level of a recording that
// may last hours (1.35 million pixels for two hours at 48 kHz). Re-binning the whole file on
// every zoom step would cost tens of milliseconds, so a `MinMaxPyramid` (blocks of 2^k
// pixels) is built once per recording and a re-binned pixel is answered from it in
// O(log n), only for the pixels that are drawn (`RebinnedPeaks` fills itself lazily).

/** Peaks of channel 0. `min[i]`, `max[i]` are pixel i's values (-128..127 or -32768..32767). */
export interface Peaks {
  /** Sample rate of the audio (R). */
  readonly sampleRate: number;
  /** Audio samples per pixel (S). */
  readonly samplesPerPixel: number;
  readonly bits: 8 | 16;
  /** Number of pixels. */
  readonly length: number;
  readonly min: Int16Array;
  readonly max: Int16Array;
}

/** The approximate length of the audio the peaks cover, in seconds. */
export function peaksDuration(p: Peaks): number {
  return p.sampleRate > 0 ? (p.length * p.samplesPerPixel) / p.sampleRate : 0;
}

export class WaveformDataError extends Error {
  constructor(detail: string) {
    super('波形数据无法读取：' + detail);
    this.name = 'WaveformDataError';
  }
}

/**
 * Reads audiowaveform binary waveform data, version 1 or 2, 8- or 16-bit: a little-endian
 * header (version, flags with bit 0 set for 8-bit values, sample rate, samples per pixel,
 * length in pixels, and from version 2 on the channel count), then for each pixel and
 * channel a minimum and a maximum. Only channel 0 is kept. A truncated or foreign file
 * fails with a `WaveformDataError` instead of giving an empty or wrong waveform.
 */
export function readWaveformData(buffer: ArrayBuffer): Peaks {
  if (buffer.byteLength < 20) throw new WaveformDataError('文件过短');
  const view = new DataView(buffer);
  const version = view.getInt32(0, true);
  if (version !== 1 && version !== 2) throw new WaveformDataError('不支持的版本 ' + version);
  const headerSize = version === 2 ? 24 : 20;
  if (buffer.byteLength < headerSize) throw new WaveformDataError('文件过短');
  const bits = (view.getUint32(4, true) & 1) === 1 ? 8 : 16;
  const sampleRate = view.getInt32(8, true);
  const samplesPerPixel = view.getInt32(12, true);
  const length = view.getUint32(16, true);
  const channels = version === 2 ? view.getInt32(20, true) : 1;
  if (sampleRate <= 0 || samplesPerPixel <= 0 || channels <= 0)
    throw new WaveformDataError(`文件头无效（采样率 ${sampleRate}，每像素采样数 ${samplesPerPixel}，声道数 ${channels}）`);
  const bytes = bits === 8 ? 1 : 2;
  const stride = 2 * channels * bytes;
  if (headerSize + length * stride > buffer.byteLength)
    throw new WaveformDataError(`数据不完整（应有 ${length} 像素）`);
  const min = new Int16Array(length);
  const max = new Int16Array(length);
  if (bits === 8) {
    const data = new Int8Array(buffer, headerSize, length * stride);
    for (let i = 0, o = 0; i < length; i++, o += stride) {
      min[i] = data[o];
      max[i] = data[o + 1];
    }
  } else {
    for (let i = 0, o = headerSize; i < length; i++, o += stride) {
      min[i] = view.getInt16(o, true);
      max[i] = view.getInt16(o + 2, true);
    }
  }
  return { sampleRate, samplesPerPixel, bits, length, min, max };
}

/**
 * The peaks with 8-bit values (16-bit values divided by 256, rounded down), the form in
 * which levels and drawing read them; 8-bit peaks are answered unchanged.
 */
export function toEightBit(peaks: Peaks): Peaks {
  if (peaks.bits === 8) return peaks;
  const min = new Int16Array(peaks.length);
  const max = new Int16Array(peaks.length);
  for (let i = 0; i < peaks.length; i++) {
    min[i] = peaks.min[i] >> 8;
    max[i] = peaks.max[i] >> 8;
  }
  return { ...peaks, bits: 8, min, max };
}

/** Decoded audio as the web view's audio decoding gives it. */
export interface DecodedAudio {
  sampleRate: number;
  /** One array of samples (-1..1) per channel, all of the same length. */
  channels: ArrayLike<number>[];
}

/** Samples per pixel of the peaks the page computes itself. */
export const DECODED_SAMPLES_PER_PIXEL = 512;

/**
 * Peaks of decoded audio: one channel, 8-bit values. Each sample is the mean of all
 * channels; a pixel's minimum and maximum are the smallest and largest floor(127 x sample)
 * over its samples (the last pixel over the samples left), limited to -128..127.
 */
export function reduceDecodedAudio(audio: DecodedAudio, samplesPerPixel = DECODED_SAMPLES_PER_PIXEL): Peaks {
  const chans = audio.channels;
  const n = chans.length;
  const samples = n > 0 ? chans[0].length : 0;
  const length = Math.ceil(samples / samplesPerPixel);
  const min = new Int16Array(length);
  const max = new Int16Array(length);
  let pixel = 0;
  for (let start = 0; start < samples; start += samplesPerPixel, pixel++) {
    const end = Math.min(samples, start + samplesPerPixel);
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = start; i < end; i++) {
      let sum = 0;
      for (let c = 0; c < n; c++) sum += chans[c][i];
      // 127 x sum / n rather than 127 x (sum / n): the same value, rounded the same way as
      // waveform-data's generator, so both give identical pixels.
      const v = Math.floor((127 * sum) / n);
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    // NaN samples (a broken decoder) leave a pixel at silence rather than poisoning it.
    min[pixel] = lo === Infinity ? 0 : Math.max(-128, Math.min(127, lo));
    max[pixel] = hi === -Infinity ? 0 : Math.max(-128, Math.min(127, hi));
  }
  return { sampleRate: audio.sampleRate, samplesPerPixel, bits: 8, length, min, max };
}

/** Samples per pixel when `duration` seconds fill `width` pixels: floor(D x R / width). */
export function samplesPerPixelFor(duration: number, sampleRate: number, width: number): number {
  return Math.floor((duration * sampleRate) / width);
}

/** The block pyramid of a recording's peaks, built once and shared by all its views. */
export class MinMaxPyramid {
  /** levels[k] holds blocks of 2^k pixels; level 0 is the peaks themselves. */
  private readonly mins: Int16Array[];
  private readonly maxs: Int16Array[];
  readonly length: number;

  constructor(peaks: Peaks) {
    this.length = peaks.length;
    this.mins = [peaks.min];
    this.maxs = [peaks.max];
    let lo = peaks.min;
    let hi = peaks.max;
    while (lo.length > 1) {
      const n = Math.ceil(lo.length / 2);
      const nlo = new Int16Array(n);
      const nhi = new Int16Array(n);
      for (let j = 0; j < n; j++) {
        const a = 2 * j;
        const b = a + 1 < lo.length ? a + 1 : a;
        nlo[j] = lo[a] < lo[b] ? lo[a] : lo[b];
        nhi[j] = hi[a] > hi[b] ? hi[a] : hi[b];
      }
      this.mins.push(nlo);
      this.maxs.push(nhi);
      lo = nlo;
      hi = nhi;
    }
  }

  /**
   * The smallest minimum and largest maximum of the pixels [from, to) (from < to), written
   * to out[0] and out[1].
   */
  query(from: number, to: number, out: Int32Array): void {
    let lo = 32767;
    let hi = -32768;
    const top = this.mins.length - 1;
    let a = from;
    while (a < to) {
      // The largest aligned block that starts at a and fits in [a, to).
      const align = a === 0 ? 31 : 31 - Math.clz32(a & -a);
      const fit = 31 - Math.clz32(to - a);
      let k = align < fit ? align : fit;
      if (k > top) k = top;
      const j = a >>> k;
      const m = this.mins[k][j];
      const x = this.maxs[k][j];
      if (m < lo) lo = m;
      if (x > hi) hi = x;
      a += 1 << k;
    }
    out[0] = lo;
    out[1] = hi;
  }
}

const pyramids = new WeakMap<Peaks, MinMaxPyramid>();

/** The pyramid of `peaks`, built on first use. */
export function pyramidOf(peaks: Peaks): MinMaxPyramid {
  let p = pyramids.get(peaks);
  if (!p) {
    p = new MinMaxPyramid(peaks);
    pyramids.set(peaks, p);
  }
  return p;
}

export class RebinError extends Error {
  constructor(target: number, own: number) {
    super(`cannot re-bin peaks of ${own} samples per pixel to ${target}`);
    this.name = 'RebinError';
  }
}

const CHUNK = 256;

/**
 * Peaks re-binned to `samplesPerPixel` (S' >= S): pixel j takes the smallest minimum and
 * largest maximum of the source pixels [floor(j S' / S), floor((j + 1) S' / S)), the
 * same pixels as waveform-data's resampler. Pixels are computed when first asked for,
 * in chunks, so a zoom step costs only what is drawn.
 */
export class RebinnedPeaks {
  readonly sampleRate: number;
  readonly samplesPerPixel: number;
  readonly length: number;
  readonly min: Int16Array;
  readonly max: Int16Array;
  private readonly done: Uint8Array;
  private readonly source: Peaks;
  private readonly tmp = new Int32Array(2);

  constructor(source: Peaks, samplesPerPixel: number) {
    if (!(samplesPerPixel >= source.samplesPerPixel) || !Number.isInteger(samplesPerPixel))
      throw new RebinError(samplesPerPixel, source.samplesPerPixel);
    this.source = source;
    this.sampleRate = source.sampleRate;
    this.samplesPerPixel = samplesPerPixel;
    this.length = Math.ceil((source.length * source.samplesPerPixel) / samplesPerPixel);
    this.min = new Int16Array(this.length);
    this.max = new Int16Array(this.length);
    this.done = new Uint8Array(Math.ceil(this.length / CHUNK));
  }

  /** Makes pixels [from, to) available in `min` and `max`. */
  ensure(from: number, to: number): void {
    const first = Math.max(0, Math.floor(from / CHUNK));
    const last = Math.min(this.done.length, Math.ceil(to / CHUNK));
    for (let c = first; c < last; c++) if (!this.done[c]) this.fill(c);
  }

  /** Every pixel, computed at once (the overview strip and tests). */
  ensureAll(): this {
    this.ensure(0, this.length);
    return this;
  }

  private fill(chunk: number): void {
    const src = this.source;
    const pyramid = pyramidOf(src);
    const S = src.samplesPerPixel;
    const T = this.samplesPerPixel;
    const end = Math.min(this.length, (chunk + 1) * CHUNK);
    for (let j = chunk * CHUNK; j < end; j++) {
      const a = Math.floor((j * T) / S);
      let b = Math.floor(((j + 1) * T) / S);
      if (b > src.length) b = src.length;
      if (a >= b) {
        this.min[j] = 0;
        this.max[j] = 0;
        continue;
      }
      pyramid.query(a, b, this.tmp);
      this.min[j] = this.tmp[0];
      this.max[j] = this.tmp[1];
    }
    this.done[chunk] = 1;
  }
}
