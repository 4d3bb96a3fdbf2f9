import WaveformData from 'waveform-data';
import { describe, expect, it } from 'vitest';
import {
  MinMaxPyramid,
  RebinError,
  RebinnedPeaks,
  WaveformDataError,
  readWaveformData,
  reduceDecodedAudio,
  toEightBit,
  type Peaks
} from './peaks';
import { datFile, peaksOf, seeded } from './testing';

function reference(buffer: ArrayBuffer) {
  const w = WaveformData.create(buffer.slice(0));
  return { min: w.channel(0).min_array(), max: w.channel(0).max_array(), w };
}

describe('reading waveform data', () => {
  const mono8 = [[[-3, 4]], [[-128, 127]], [[0, 0]], [[-1, 100]]];
  const stereo8 = [
    [[-3, 4], [-50, 60]],
    [[-128, 127], [0, 0]],
    [[-7, 9], [-1, 1]]
  ];
  const mono16 = [[[-300, 400]], [[-32768, 32767]], [[0, 0]]];
  const stereo16 = [
    [[-1000, 2000], [-5, 5]],
    [[-32768, 32767], [7, 8]]
  ];
  it.each([
    ['version 1, 8-bit', 1, 8, mono8],
    ['version 2, 8-bit, one channel', 2, 8, mono8],
    ['version 2, 8-bit, two channels', 2, 8, stereo8],
    ['version 1, 16-bit', 1, 16, mono16],
    ['version 2, 16-bit, two channels', 2, 16, stereo16]
  ] as const)('%s: channel 0 as waveform-data reads it', (_, version, bits, pixels) => {
    const buffer = datFile({ version, bits, sampleRate: 44100, samplesPerPixel: 256, pixels: pixels as unknown as number[][][] });
    const peaks = readWaveformData(buffer);
    const ref = reference(buffer);
    expect(peaks).toMatchObject({ sampleRate: 44100, samplesPerPixel: 256, bits, length: pixels.length });
    expect(Array.from(peaks.min)).toEqual(ref.min);
    expect(Array.from(peaks.max)).toEqual(ref.max);
    expect(Array.from(peaks.min)).toEqual(pixels.map((p) => p[0][0]));
  });

  it.each([
    ['an empty file', new ArrayBuffer(0), '文件过短'],
    ['version 3', datFile({ version: 1, bits: 8, sampleRate: 1, samplesPerPixel: 1, pixels: [] }), null],
    ['a header that promises more pixels than the file holds', datFile({ version: 2, bits: 8, sampleRate: 48000, samplesPerPixel: 256, pixels: [[[1, 2]]], length: 5 }), '数据不完整'],
    ['a zero sample rate', datFile({ version: 2, bits: 8, sampleRate: 0, samplesPerPixel: 256, pixels: [[[1, 2]]] }), '文件头无效']
  ])('%s fails clearly', (name, buffer, text) => {
    if (name === 'version 3') new DataView(buffer).setInt32(0, 3, true);
    expect(() => readWaveformData(buffer)).toThrow(WaveformDataError);
    expect(() => readWaveformData(buffer)).toThrow(text ?? '不支持的版本 3');
  });

  it('takes 16-bit values down to 8 bits for levels and drawing', () => {
    const peaks = readWaveformData(datFile({ version: 2, bits: 16, sampleRate: 48000, samplesPerPixel: 256, pixels: [[[-32768, 32767]], [[-256, 255]], [[-1, 1]]] }));
    const eight = toEightBit(peaks);
    expect(eight.bits).toBe(8);
    expect(Array.from(eight.min)).toEqual([-128, -1, -1]);
    expect(Array.from(eight.max)).toEqual([127, 0, 0]);
    const already = peaksOf([[1, 2]]);
    expect(toEightBit(already)).toBe(already);
  });
});

function fakeAudioBuffer(channels: Float32Array[], sampleRate: number) {
  return {
    numberOfChannels: channels.length,
    length: channels[0].length,
    sampleRate,
    duration: channels[0].length / sampleRate,
    getChannelData: (i: number) => channels[i]
  } as unknown as AudioBuffer;
}

function waveformDataReduction(channels: Float32Array[], sampleRate: number): Promise<WaveformData> {
  return new Promise((resolve, reject) =>
    WaveformData.createFromAudio(
      { audio_buffer: fakeAudioBuffer(channels, sampleRate), scale: 512, bits: 8, disable_worker: true },
      (err, data) => (err ? reject(err) : resolve(data))
    )
  );
}

describe('peaks of decoded audio', () => {
  const random = seeded(7);
  const noise = (n: number, amp: number) => Float32Array.from({ length: n }, () => (random() * 2 - 1) * amp);
  it.each([
    ['one channel, whole pixels', [noise(512 * 4, 0.9)]],
    ['two channels, a partial last pixel', [noise(512 * 3 + 17, 0.5), noise(512 * 3 + 17, 1)]],
    ['three channels (mean of all)', [noise(1500, 1), noise(1500, 0.3), noise(1500, 0.7)]],
    ['samples beyond full scale are limited', [Float32Array.from({ length: 1030 }, (_, i) => (i % 2 ? 1.6 : -1.7))]],
    ['pure silence', [new Float32Array(600)]],
    ['shorter than one pixel', [noise(100, 0.2)]]
  ])('%s: the same pixels as waveform-data', async (_, channels) => {
    const ours = reduceDecodedAudio({ sampleRate: 22050, channels });
    const ref = await waveformDataReduction(channels, 22050);
    expect(ours).toMatchObject({ sampleRate: 22050, samplesPerPixel: 512, bits: 8, length: ref.length });
    expect(Array.from(ours.min)).toEqual(ref.channel(0).min_array());
    expect(Array.from(ours.max)).toEqual(ref.channel(0).max_array());
  });

  it('rounds down 127 x the mean sample', () => {
    const p = reduceDecodedAudio({ sampleRate: 8000, channels: [Float32Array.from([0.5, -0.5, 0.004]), Float32Array.from([0.5, 0.5, 0])] }, 2);
    // pixel 0: means 0.5 and 0 -> 63 and 0; pixel 1: mean 0.002 -> floor(0.254) = 0
    expect(Array.from(p.min)).toEqual([0, 0]);
    expect(Array.from(p.max)).toEqual([63, 0]);
  });

  it('gives no pixels for no audio', () => {
    expect(reduceDecodedAudio({ sampleRate: 48000, channels: [] }).length).toBe(0);
  });
});

function randomPeaks(length: number, seed: number, samplesPerPixel = 256): Peaks {
  const r = seeded(seed);
  const pairs: Array<[number, number]> = [];
  for (let i = 0; i < length; i++) {
    const a = Math.floor(r() * 256) - 128;
    const b = Math.floor(r() * 256) - 128;
    pairs.push([Math.min(a, b), Math.max(a, b)]);
  }
  return peaksOf(pairs, 48000, samplesPerPixel);
}

function asDat(p: Peaks): ArrayBuffer {
  return datFile({ version: 2, bits: 8, sampleRate: p.sampleRate, samplesPerPixel: p.samplesPerPixel, pixels: Array.from(p.min, (m, i) => [[m, p.max[i]]]) });
}

describe('re-binning', () => {
  const peaks = randomPeaks(5003, 11);
  it.each([256, 512, 700, 1000, 2560, 25600, 256 * 5003, 256 * 6000])('to %i samples per pixel as waveform-data resamples', (scale) => {
    const ours = new RebinnedPeaks(peaks, scale).ensureAll();
    const ref = WaveformData.create(asDat(peaks)).resample({ scale });
    expect(ours.length).toBe(ref.length);
    expect(Array.from(ours.min)).toEqual(ref.channel(0).min_array());
    expect(Array.from(ours.max)).toEqual(ref.channel(0).max_array());
  });

  it('computes only the chunks asked for, with the same values', () => {
    const lazy = new RebinnedPeaks(peaks, 700);
    lazy.ensure(1000, 1010);
    const full = new RebinnedPeaks(peaks, 700).ensureAll();
    expect(Array.from(lazy.min.slice(1000, 1010))).toEqual(Array.from(full.min.slice(1000, 1010)));
    expect(lazy.min[0] === 0 && lazy.max[0] === 0).toBe(true); // not computed yet
  });

  it.each([255, 100.5, NaN])('refuses %s samples per pixel (finer than the peaks or not whole)', (scale) => {
    expect(() => new RebinnedPeaks(peaks, scale)).toThrow(RebinError);
  });

  it('answers any range of the pyramid like a plain scan', () => {
    const p = randomPeaks(1237, 5);
    const pyramid = new MinMaxPyramid(p);
    const r = seeded(3);
    const out = new Int32Array(2);
    for (let k = 0; k < 500; k++) {
      const a = Math.floor(r() * p.length);
      const b = a + 1 + Math.floor(r() * (p.length - a));
      pyramid.query(a, b, out);
      expect([out[0], out[1]]).toEqual([Math.min(...p.min.slice(a, b)), Math.max(...p.max.slice(a, b))]);
    }
  });
});
