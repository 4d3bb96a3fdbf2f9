// Time and number helpers of the tool pages.

/**
 * "mm:ss", or "h:mm:ss" from one hour on, of a number of seconds rounded to the nearest
 * second; hours wrap at 24 (25 hours read 1:00:00).
 */
export function formatTime(seconds: number): string {
  const total = Math.round(Number.isFinite(seconds) ? seconds : 0);
  const h = Math.floor(total / 3600) % 24;
  const m = Math.floor(total / 60) % 60;
  const s = ((total % 60) + 60) % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** Seconds of "h:m:s" or "m:s"; any other form fails with "Invalid time format". */
export function parseTime(text: string): number {
  const parts = text.split(':').map(Number);
  if (parts.length === 3) return parts[0] * 3600 + parts[1] * 60 + parts[2];
  if (parts.length === 2) return parts[0] * 60 + parts[1];
  throw new Error('Invalid time format');
}

/** Rounded to six decimals (the six-place decimal text read back). */
export function round6(value: number): number {
  return Number(value.toFixed(6));
}

/** Whole frames in a number of seconds at a frame rate, rounded down. */
export function secondsToFrames(seconds: number, fps: number): number {
  return Math.floor(seconds * fps);
}

/** The value's text padded with zeros to `width` characters; a longer one keeps its last `width`. */
export function padZeros(value: number | string, width: number): string {
  return ('0'.repeat(Math.max(0, width - 1)) + String(value)).slice(-width);
}
