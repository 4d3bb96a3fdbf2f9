import { describe, expect, it } from 'vitest';
import { LEVEL_SLIDER_MIN, autoLevel, levelAt, pixelLevel, roundTo, thresholdNotice } from './levels';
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
    ['a silent pixel: the slider lowest level, not minus infinity', 1.5 * px, LEVEL_SLIDER_MIN],
    ['the third pixel', 2 * px, -30.447],
    ['the very end: the last pixel', 4 * px, -24.928],
    ['past the end: the last pixel', 100, -24.928],
    ['a position that is no number: the first pixel', NaN, -35.447]
  ])('%s', (_, position, level) => {
    expect(levelAt(peaks, position)).toBe(level);
  });

  it('takes the lowest level for empty peaks and says what it set', () => {
    expect(levelAt(peaksOf([]), 3)).toBe(-70);
    expect(thresholdNotice(-35.447)).toBe('已将过滤阈值设为 -35.447 dB');
  });
});
