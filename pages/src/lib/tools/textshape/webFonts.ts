// The page's text measure: the catalogue's web fonts from the font store (declared once as
// font faces of the document), glyphs measured on a canvas with them, and the line height of
// each face read from the font file that the media service draws with.
import { cssFont, fontFaceCss, fontUrl, serviceFontFile } from './fonts';
import { layoutText, type GlyphMetrics, type TextLayout, type TextMeasurer } from './layout';
import type { TextMeasure, TextStyle } from './model.svelte';
import { lineHeightPx, rangeReader, readFaceMetrics, type FaceMetrics } from './sfnt';

const STYLE_ID = 'text-shape-font-faces';
/** Characters the fonts are loaded for (a web font with a Chinese and a Latin range). */
const SAMPLE = '文字Aa';
/** The size glyphs are drawn at to find their ink (which scales with the size). */
const INK_SIZE = 200;

export class WebFonts implements TextMeasure {
  readonly #store: string;
  readonly #ready = new Map<string, Promise<void>>();
  readonly #metrics = new Map<string, FaceMetrics>();
  readonly #glyphs = new Map<string, GlyphMetrics>();
  readonly #inks = new Map<string, Omit<GlyphMetrics, 'advance'>>();
  readonly #layouts = new Map<string, TextLayout>();
  #ctx: CanvasRenderingContext2D | null = null;
  /** Grows whenever a font becomes ready (measurements may change). */
  version = 0;

  constructor(storeUrl: string) {
    this.#store = storeUrl;
  }

  /** Declares the catalogue's font faces in the document (once). */
  install(doc: Document = document): void {
    if (doc.getElementById(STYLE_ID)) return;
    const style = doc.createElement('style');
    style.id = STYLE_ID;
    style.textContent = fontFaceCss(this.#store);
    doc.head.appendChild(style);
  }

  ensureFont(family: string, weight: number): Promise<void> {
    const key = family + '|' + weight;
    let ready = this.#ready.get(key);
    if (!ready) {
      const face = document.fonts.load(cssFont(family, weight, 32), SAMPLE).then(
        () => undefined,
        (e) => console.warn('font not loaded:', family, weight, e)
      );
      const file = serviceFontFile(family, weight);
      const metrics = file
        ? readFaceMetrics(rangeReader(fontUrl(this.#store, file))).then(
            (m) => void this.#metrics.set(key, m),
            (e) => console.warn('font metrics not read:', file, e)
          )
        : Promise.resolve();
      ready = Promise.all([face, metrics]).then(() => {
        this.#glyphs.clear();
        this.#inks.clear();
        this.#layouts.clear();
        this.version++;
      });
      this.#ready.set(key, ready);
    }
    return ready;
  }

  #context(): CanvasRenderingContext2D {
    if (!this.#ctx) this.#ctx = document.createElement('canvas').getContext('2d');
    if (!this.#ctx) throw new Error('no canvas for measuring text');
    return this.#ctx;
  }

  #inkCanvas: CanvasRenderingContext2D | null = null;

  /**
   * A glyph's ink at the reference size, found on the drawn glyph itself: the web view's text
   * metrics report the ink's left and right edges no closer than the advance box.
   */
  #ink(family: string, weight: number, ch: string): Omit<GlyphMetrics, 'advance'> {
    const key = family + '|' + weight + '\u0000' + ch;
    let ink = this.#inks.get(key);
    if (ink) return ink;
    const R = INK_SIZE;
    if (!this.#inkCanvas) {
      const c = document.createElement('canvas');
      c.width = 4 * R;
      c.height = 3 * R;
      this.#inkCanvas = c.getContext('2d', { willReadFrequently: true });
    }
    const ctx = this.#inkCanvas;
    if (!ctx) throw new Error('no canvas for measuring text');
    const w = 4 * R;
    const h = 3 * R;
    ctx.clearRect(0, 0, w, h);
    ctx.font = cssFont(family, weight, R);
    ctx.textBaseline = 'alphabetic';
    ctx.textAlign = 'left';
    ctx.fillStyle = '#000';
    ctx.fillText(ch, R, 2 * R);
    const data = ctx.getImageData(0, 0, w, h).data;
    let x0 = w, x1 = -1, y0 = h, y1 = -1;
    for (let y = 0; y < h; y++) {
      const row = y * w * 4;
      for (let x = 0; x < w; x++) {
        if (data[row + x * 4 + 3] === 0) continue;
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        y1 = y;
      }
    }
    ink = x1 < 0 ? { left: 0, right: 0, ascent: 0, descent: 0 } : { left: R - x0, right: x1 + 1 - R, ascent: 2 * R - y0, descent: y1 + 1 - 2 * R };
    this.#inks.set(key, ink);
    return ink;
  }

  measurer(family: string, weight: number, size: number): TextMeasurer {
    const ctx = this.#context();
    const font = cssFont(family, weight, size);
    const metrics = this.#metrics.get(family + '|' + weight);
    const k = size / INK_SIZE;
    const glyph = (ch: string): GlyphMetrics => {
      const key = font + '\u0000' + ch;
      let g = this.#glyphs.get(key);
      if (!g) {
        ctx.font = font;
        const ink = this.#ink(family, weight, ch);
        g = { advance: ctx.measureText(ch).width, left: ink.left * k, right: ink.right * k, ascent: ink.ascent * k, descent: ink.descent * k };
        this.#glyphs.set(key, g);
      }
      return g;
    };
    let lineHeight: number;
    if (metrics) {
      lineHeight = lineHeightPx(metrics, size);
    } else {
      ctx.font = font;
      const m = ctx.measureText('文');
      lineHeight = Math.round(m.fontBoundingBoxAscent + m.fontBoundingBoxDescent) || Math.round(size * 1.2);
    }
    return { glyph, lineHeight };
  }

  /** The layout with the pair's font; one not loaded yet is asked for (drawn again once it is). */
  layout(style: TextStyle): TextLayout {
    if (!this.#ready.has(style.fontFamily + '|' + style.fontWeight)) void this.ensureFont(style.fontFamily, style.fontWeight);
    const key = [style.fontFamily, style.fontWeight, style.fontSize, style.align, style.text].join('\u0000');
    let l = this.#layouts.get(key);
    if (!l) {
      l = layoutText(style.text, style.align, this.measurer(style.fontFamily, style.fontWeight, style.fontSize));
      if (this.#layouts.size > 2000) this.#layouts.clear();
      this.#layouts.set(key, l);
    }
    return l;
  }
}

let pageFonts: WebFonts | null = null;

/** The page's fonts at the configured font store (made on first use, declared in the document). */
export function textShapeFonts(storeUrl: () => string): WebFonts {
  if (!pageFonts) pageFonts = new WebFonts(storeUrl());
  pageFonts.install();
  return pageFonts;
}
