// Colour texts of the timed-text items: "#" and six hex digits, and the hue turn that
// variant groups apply.

const HEX = /^#?([0-9a-f]{6})$/i;

export const INVALID_HEX = 'Invalid hex color.';
/** The message of a colour field whose text is not a colour. */
export const INVALID_COLOUR_TEXT = '请输入正确的颜色，例如 #ee0000';

export function isHexColor(value: unknown): value is string {
  return typeof value === 'string' && HEX.test(value.trim());
}

/** A typed colour as the item keeps it ("#" and six lower-case digits), or null. */
export function normaliseColor(value: string): string | null {
  const m = HEX.exec(value.trim());
  return m ? '#' + m[1].toLowerCase() : null;
}

/** The value of a colour input for a colour text (black for one that is not a colour). */
export function colorInputValue(value: string): string {
  return normaliseColor(value) ?? '#000000';
}

/** The colour with its hue turned by `degrees`, as "#" and six upper-case digits. */
export function shiftHue(color: string, degrees: number): string {
  const m = HEX.exec(String(color).trim());
  if (!m) throw new Error(INVALID_HEX);
  const n = parseInt(m[1], 16);
  const r = ((n >> 16) & 255) / 255;
  const g = ((n >> 8) & 255) / 255;
  const b = (n & 255) / 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const l = (max + min) / 2;
  let h = 0;
  let s = 0;
  if (max !== min) {
    const d = max - min;
    s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
    if (max === r) h = (g - b) / d + (g < b ? 6 : 0);
    else if (max === g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h *= 60;
  }
  h = (((h + degrees) % 360) + 360) % 360;
  const channel = (t: number) => {
    if (s === 0) return l;
    const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
    const p = 2 * l - q;
    let u = t;
    if (u < 0) u += 1;
    if (u > 1) u -= 1;
    if (u < 1 / 6) return p + (q - p) * 6 * u;
    if (u < 1 / 2) return q;
    if (u < 2 / 3) return p + (q - p) * (2 / 3 - u) * 6;
    return p;
  };
  const hue = h / 360;
  const hex = (v: number) => Math.round(v * 255).toString(16).toUpperCase().padStart(2, '0');
  return '#' + hex(channel(hue + 1 / 3)) + hex(channel(hue)) + hex(channel(hue - 1 / 3));
}
