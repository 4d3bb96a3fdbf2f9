// Aspect ratios of the compose workspaces and the subtitle-removal pages.
import type { Ratio } from '../../files/taskTable';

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

/** Both sides divided by their greatest common divisor. */
export function reduceRatio(w: number, h: number): Ratio {
  const d = gcd(w, h);
  return d ? { w: w / d, h: h / d } : { w, h };
}

/** The reduced ratio as "a:b" (1080 × 1920 → "9:16"). */
export function formatRatio(w: number, h: number): string {
  const r = reduceRatio(w, h);
  return `${r.w}:${r.h}`;
}

/** "方形", "横屏" or "竖屏"; empty for a text that is not two numbers. */
export function ratioDescription(text: string): string {
  const { w, h } = parseRatio(text);
  if (!Number.isFinite(w) || !Number.isFinite(h)) return '';
  if (w === h) return '方形';
  return w > h ? '横屏' : '竖屏';
}
