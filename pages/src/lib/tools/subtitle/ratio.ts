// Frame ratios of the imported videos.
import type { Ratio } from './types';

function gcd(a: number, b: number): number {
  a = Math.abs(a);
  b = Math.abs(b);
  while (b) [a, b] = [b, a % b];
  return a;
}

/** Width and height divided by their greatest common divisor (1920 × 1080 → 16:9). */
export function reduceRatio(width: number, height: number): Ratio {
  const d = gcd(width, height);
  return d ? { w: width / d, h: height / d } : { w: width, h: height };
}

/** "16:9". */
export function formatRatio(r: Ratio): string {
  return `${r.w}:${r.h}`;
}

/** Both numbers equal (templates against tasks). */
export function sameRatio(a: Ratio, b: Ratio): boolean {
  return a.w === b.w && a.h === b.h;
}

/**
 * The exact quotients width / height agree (1920 × 1080 and 1280 × 720 do, 1920 × 1088
 * does not); compared by cross-multiplying, so no rounding enters.
 */
export function sameQuotient(a: Ratio, b: Ratio): boolean {
  return a.w * b.h === b.w * a.h;
}
