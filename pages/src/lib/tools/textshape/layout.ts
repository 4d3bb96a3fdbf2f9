// Where the media service puts the glyphs of a text item, so that the preview draws the same:
// the service draws with ffmpeg's drawtext (no shaping, no ligatures), glyph after glyph at
// whole-pixel advances, one drawtext per line when the text has several lines:
//   - the highest ink of the whole text touches the text's top (textY): the first baseline
//     lies `ascent` below it, the highest ink above the baseline over the text's glyphs;
//   - baselines are one face line height apart;
//   - line j starts at textX + k × (W − w_j), k = 0, ½ or 1 for left, centre or right, w_j
//     its advance width and W the widest line's (the half rounded down).
// The preview draws each glyph where this layout puts it, and the item's measured size is the
// ink's box: what the video will show.

export type Align = 'left' | 'center' | 'right';

/** A glyph's advance and ink extents at the item's size, as the canvas measures it. */
export interface GlyphMetrics {
  /** Advance width in pixels (the service takes whole pixels). */
  advance: number;
  /** Ink to the left of the origin (positive leftwards), to the right, above and below the baseline. */
  left: number;
  right: number;
  ascent: number;
  descent: number;
}

export interface TextMeasurer {
  glyph(ch: string): GlyphMetrics;
  /** The face's line height at this size, whole pixels. */
  lineHeight: number;
}

export interface PlacedGlyph {
  ch: string;
  /** Origin of the glyph relative to the text's corner (textX, textY). */
  x: number;
  baseline: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface TextLayout {
  glyphs: PlacedGlyph[];
  /** The ink's box relative to the text's corner. */
  ink: Rect;
  /** Advance widths of the lines. */
  widths: number[];
}

const isBreak = (ch: string) => ch === '\n' || ch === '\r' || ch === '\f' || ch === '\v';

/** The lines as the service cuts them: at \n, \r, \f and \v, with \r\n counted once. */
export function splitLines(text: string): string[] {
  const lines = [''];
  const chars = [...text];
  chars.forEach((ch, i) => {
    if (ch === '\n' && i > 0 && chars[i - 1] === '\r') return;
    if (isBreak(ch)) lines.push('');
    else lines[lines.length - 1] += ch;
  });
  return lines;
}

/** The advance of a line in whole pixels, tabs stopping every four blanks. */
function lineGlyphs(line: string, m: TextMeasurer, tab: number): { glyphs: Array<{ ch: string; x: number }>; width: number } {
  const glyphs: Array<{ ch: string; x: number }> = [];
  let x = 0;
  for (const ch of line) {
    if (ch === '\t') {
      if (tab > 0) x = (Math.floor(x / tab) + 1) * tab;
      continue;
    }
    glyphs.push({ ch, x });
    x += Math.round(m.glyph(ch).advance);
  }
  return { glyphs, width: x };
}

export function layoutText(text: string, align: string, m: TextMeasurer): TextLayout {
  const lines = splitLines(text);
  const tab = 4 * Math.round(m.glyph(' ').advance);
  let ascent = 0;
  let inked = false;
  for (const ch of text) {
    if (isBreak(ch) || ch === '\t') continue;
    const g = m.glyph(ch);
    if (g.ascent + g.descent <= 0 && g.left + g.right <= 0) continue;
    ascent = inked ? Math.max(ascent, g.ascent) : g.ascent;
    inked = true;
  }
  const top = Math.ceil(ascent - 1e-6);
  const measured = lines.map((l) => lineGlyphs(l, m, tab));
  const widths = measured.map((l) => l.width);
  const widest = Math.max(0, ...widths);
  const glyphs: PlacedGlyph[] = [];
  measured.forEach((line, j) => {
    const shift = align === 'right' ? widest - line.width : align === 'center' ? Math.floor((widest - line.width) / 2) : 0;
    const baseline = top + j * m.lineHeight;
    for (const g of line.glyphs) glyphs.push({ ch: g.ch, x: shift + g.x, baseline });
  });
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const g of glyphs) {
    const gm = m.glyph(g.ch);
    if (gm.ascent + gm.descent <= 0 && gm.left + gm.right <= 0) continue;
    x0 = Math.min(x0, g.x - gm.left);
    x1 = Math.max(x1, g.x + gm.right);
    y0 = Math.min(y0, g.baseline - gm.ascent);
    y1 = Math.max(y1, g.baseline + gm.descent);
  }
  const ink = Number.isFinite(x0)
    ? { x: x0, y: y0, width: x1 - x0, height: y1 - y0 }
    : { x: 0, y: 0, width: widest, height: lines.length > 1 ? (lines.length - 1) * m.lineHeight : 0 };
  return { glyphs, ink, widths };
}
