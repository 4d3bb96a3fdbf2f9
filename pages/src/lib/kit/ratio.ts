// Aspect ratios: the list the compose workspaces and the subtitle-removal pages offer, and
// the arithmetic on width : height pairs that the pages share.

export interface Ratio {
  w: number;
  h: number;
}

/** The aspect ratios offered by the pages, in this order. */
export const ASPECT_RATIOS = ['9:16', '3:4', '16:9', '4:3', '1:1'] as const;

/** Greatest common divisor (Euclid). */
export function gcd(a: number, b: number): number {
  a = Math.abs(a);
  b = Math.abs(b);
  while (b) [a, b] = [b, a % b];
  return a;
}

/** "w:h" → {w, h}; NaN where a side does not read as a number. */
export function parseRatio(text: string): Ratio {
  const [w, h] = String(text).split(':');
  return { w: w === undefined || w.trim() === '' ? NaN : Number(w), h: h === undefined || h.trim() === '' ? NaN : Number(h) };
}

/** Both sides divided by their greatest common divisor (1920 × 1080 → 16:9). */
export function reduceRatio(w: number, h: number): Ratio {
  const d = gcd(w, h);
  return d ? { w: w / d, h: h / d } : { w, h };
}

/**
 * "a:b": of a width and a height, reduced (1080, 1920 → "9:16"), or of a ratio, its two
 * numbers as they stand (a template's ratio is shown as the service keeps it).
 */
export function formatRatio(ratio: Ratio): string;
export function formatRatio(w: number, h: number): string;
export function formatRatio(a: Ratio | number, b?: number): string {
  const r = typeof a === 'number' ? reduceRatio(a, b as number) : a;
  return `${r.w}:${r.h}`;
}

/** "方形", "横屏" or "竖屏"; empty for a text that is not two numbers. */
export function ratioDescription(text: string): string {
  const { w, h } = parseRatio(text);
  if (!Number.isFinite(w) || !Number.isFinite(h)) return '';
  if (w === h) return '方形';
  return w > h ? '横屏' : '竖屏';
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
