import { describe, expect, it } from 'vitest';
import { autoLevel, levelAt, pixelLevel, quantisationFloor, roundTo, thresholdNotice } from './levels';
import { flatPeaks, peaksOf } from './testing';

describe('pixel levels', () => {
  it.each([
    [1, -35.447],
    [10, -30.447],
    [127, -24.928]
  ])('an average magnitude of %i at 48000 Hz and 256 samples per pixel is %s dB', (m, db) => {
    expect(roundTo(pixelLevel(-m, m, 48000, 256), 3)).toBe(db);
    expect(roundTo(pixelLevel(0, 2 * m, 48000, 256), 3)).toBe(db);
  });

  it('is minus infinity for a silent pixel', () => {
    expect(pixelLevel(0, 0, 48000, 256)).toBe(-Infinity);
  });
});

describe('automatic level', () => {
  it.each([
    ['all pixels silent', peaksOf([[0, 0], [0, 0]]), 0],
    ['no pixels', peaksOf([]), 0],
    ['one magnitude', flatPeaks(10, 10), -30.4],
    ['silent pixels do not count', peaksOf([[0, 0], [-1, 1], [0, 0], [-127, 127]]), roundTo((-35.44745 - 24.92806) / 2, 1)],
    ['the mean of the levels, not of the magnitudes', peaksOf([[-1, 1], [-10, 10], [-127, 127]]), roundTo((-35.44745 - 30.44745 - 24.92806) / 3, 1)]
  ])('%s: %s', (_, peaks, level) => {
    expect(autoLevel(peaks)).toBe(level);
  });

  it('matches the per-pixel mean on a long recording', () => {
    const pairs: Array<[number, number]> = Array.from({ length: 20000 }, (_, i) => [-(i % 97), (i * 7) % 128]);
    const peaks = peaksOf(pairs, 44100, 512);
    let sum = 0;
    let n = 0;
    for (const [a, b] of pairs) {
      const l = pixelLevel(a, b, 44100, 512);
      if (Number.isFinite(l)) {
        sum += l;
        n++;
      }
    }
    expect(autoLevel(peaks)).toBe(roundTo(sum / n, 1));
  });
});

describe('threshold pick', () => {
  const peaks = peaksOf([[-1, 1], [0, 0], [-10, 10], [-127, 127]], 48000, 256);
  const px = 256 / 48000;
  it.each([
    ['the pixel under the position', 0.5 * px, -35.447],
    ['a pixel that reads 0 (a quiet pause): the level of one 8-bit step, not minus infinity', 1.5 * px, -35.447],
    ['the third pixel', 2 * px, -30.447],
    ['the very end: the last pixel', 4 * px, -24.928],
    ['past the end: the last pixel', 100, -24.928],
    ['a position that is no number: the first pixel', NaN, -35.447]
  ])('%s', (_, position, level) => {
    expect(levelAt(peaks, position)).toBe(level);
  });

  it.each([
    // A pause with noise at -50 dBFS: 16-bit values of about ±100 read 0 at 8 bits.
    [48000, 256, -35.447],
    [44100, 256, -35.263],
    // Peaks the page computed itself (512 samples per pixel).
    [48000, 512, -36.953],
    [22050, 512, -35.263]
  ])('a pick where the peaks read 0 at %i Hz, %i samples per pixel gives %s dB', (rate, spp, level) => {
    const quiet = peaksOf([[-30, 40], [0, 0], [0, 0], [-30, 40]], rate, spp);
    expect(levelAt(quiet, 1.5 * (spp / rate))).toBe(level);
    expect(level).toBe(roundTo(quantisationFloor(rate, spp), 3));
    // Above the level of any quieter sound the peaks could hold there, below the sound around it.
    expect(level).toBeGreaterThan(pixelLevel(0, 1, rate, spp));
    expect(level).toBeLessThan(levelAt(quiet, 0));
  });

  it('takes the lowest level for empty peaks and says what it set', () => {
    expect(levelAt(peaksOf([]), 3)).toBe(-70);
    expect(thresholdNotice(-35.447)).toBe('已将过滤阈值设为 -35.447 dB');
  });
});
