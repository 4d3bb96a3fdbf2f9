// Loudness of waveform pixels in dB, the automatic detection threshold of a recording and
// the threshold picked at the playhead.
import type { Peaks } from './peaks';

/** The custom level slider's range (dB). */
export const LEVEL_SLIDER_MIN = -70;
export const LEVEL_SLIDER_MAX = 20;

/**
 * The level of a pixel with minimum a and maximum b in peaks of sample rate R and S
 * samples per pixel: 10 x log10(((|a| + |b|) / 2) / (R x S)) / 2 dB. -Infinity for a
 * silent pixel (a = b = 0).
 */
export function pixelLevel(a: number, b: number, sampleRate: number, samplesPerPixel: number): number {
  return (10 * Math.log10((Math.abs(a) + Math.abs(b)) / 2 / (sampleRate * samplesPerPixel))) / 2;
}

/** A number written with `decimals` decimals and read back. */
export function roundTo(value: number, decimals: number): number {
  return Number(value.toFixed(decimals));
}

/**
 * The automatic threshold: the mean level of channel 0's pixels whose level is finite,
 * with one decimal; 0 when no pixel counts (all silent, or no pixels).
 */
export function autoLevel(peaks: Peaks): number {
  const { min, max, length, sampleRate, samplesPerPixel } = peaks;
  if (!(sampleRate > 0 && samplesPerPixel > 0)) return 0;
  // |a| + |b| is a whole number (at most 65536 for 16-bit values): count each sum once and
  // take the logarithm per distinct sum rather than per pixel.
  const counts = new Float64Array(65537);
  for (let i = 0; i < length; i++) counts[Math.abs(min[i]) + Math.abs(max[i])]++;
  let total = 0;
  let n = 0;
  for (let s = 1; s < counts.length; s++) {
    const c = counts[s];
    if (c === 0) continue;
    total += c * pixelLevel(s, 0, sampleRate, samplesPerPixel);
    n += c;
  }
  return n === 0 ? 0 : roundTo(total / n, 1);
}

/**
 * The level of one step of 8-bit peaks (an average magnitude of 1): a pixel whose values
 * both read 0 held sound below this step, so this is the lowest level the peaks can tell
 * from silence.
 */
export function quantisationFloor(sampleRate: number, samplesPerPixel: number): number {
  return pixelLevel(1, 1, sampleRate, samplesPerPixel);
}

/**
 * The threshold taken at `position` seconds: the level of the peaks' pixel at
 * floor(position x R / S) (the last pixel at or past the end), with three decimals. A
 * pixel whose values both read 0 (a quiet pause whose sound is finer than one 8-bit step)
 * has no finite level: it gives the level of one step, at which that pause counts as
 * silence. Without pixels the slider's lowest level.
 */
export function levelAt(peaks: Peaks, position: number): number {
  const { length, sampleRate, samplesPerPixel } = peaks;
  if (length === 0 || !(sampleRate > 0 && samplesPerPixel > 0)) return LEVEL_SLIDER_MIN;
  const t = Number.isFinite(position) && position > 0 ? position : 0;
  const i = Math.min(Math.floor((t * sampleRate) / samplesPerPixel), length - 1);
  const level = pixelLevel(peaks.min[i], peaks.max[i], sampleRate, samplesPerPixel);
  return roundTo(Number.isFinite(level) ? level : quantisationFloor(sampleRate, samplesPerPixel), 3);
}

/** The notice shown after a threshold pick. */
export function thresholdNotice(level: number): string {
  return '已将过滤阈值设为 ' + level + ' dB';
}
