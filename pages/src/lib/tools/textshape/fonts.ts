// The timed-text fonts: the catalogue of families and weights (fontCatalog.json, also read
// by the web service's local stand-in), their web font files in the font store, the style
// sheet's font faces, and the file the media service draws each pair with.
import catalog from './fontCatalog.json';

export interface FontFamilyEntry {
  family: string;
  /** Ascending; `files` in the same order. */
  weights: number[];
  files: string[];
}

export const fontCatalog: readonly FontFamilyEntry[] = catalog;

/** The default family of a new item. */
export const DEFAULT_FONT_FAMILY = fontCatalog[0].family;

export function familyPosition(family: string): number {
  return fontCatalog.findIndex((f) => f.family === family);
}

/** The family's weights; [400] for a family outside the catalogue. */
export function fontWeights(family: string): number[] {
  return fontCatalog[familyPosition(family)]?.weights ?? [400];
}

/** The weight at position ⌊n / 2⌋ of the family's list; 400 outside the catalogue. */
export function defaultFontWeight(family: string): number {
  const entry = fontCatalog[familyPosition(family)];
  return entry ? entry.weights[Math.floor(entry.weights.length / 2)] : 400;
}

/** The family `steps` places further in the catalogue, going round. */
export function rotatedFamily(family: string, steps: number): string {
  const n = fontCatalog.length;
  const at = Math.max(0, familyPosition(family));
  return fontCatalog[(((at + steps) % n) + n) % n].family;
}

/** The web font file of a (family, weight) pair, or null. */
export function webFontFile(family: string, weight: number): string | null {
  const entry = fontCatalog[familyPosition(family)];
  const i = entry ? entry.weights.indexOf(weight) : -1;
  return i >= 0 ? entry!.files[i] : null;
}

/** The file the media service draws the pair with: the web font's name, ".otf" for ".woff2". */
export function serviceFontFile(family: string, weight: number): string | null {
  const web = webFontFile(family, weight);
  return web ? web.replace(/\.woff2$/, '.otf') : null;
}

/** The format of a font face by its file's ending. */
export function fontFormat(file: string): 'woff2' | 'truetype' | 'opentype' {
  if (file.endsWith('.woff2')) return 'woff2';
  return file.endsWith('.otf') ? 'opentype' : 'truetype';
}

/** The address of a file in the font store (its base address without a trailing "/"). */
export function fontUrl(storeUrl: string, file: string): string {
  return storeUrl.replace(/\/+$/, '') + '/fonts/' + encodeURIComponent(file);
}

function cssString(text: string): string {
  return '"' + text.replace(/[\\"]/g, (c) => '\\' + c).replace(/[\n\r\f]/g, ' ') + '"';
}

/** The style sheet's font faces: one per (family, weight) pair, from the font store. */
export function fontFaceCss(storeUrl: string): string {
  const rules: string[] = [];
  for (const { family, weights, files } of fontCatalog) {
    weights.forEach((weight, i) => {
      rules.push(
        `@font-face { font-family: ${cssString(family)}; font-style: normal; font-weight: ${weight}; ` +
          `src: url(${cssString(fontUrl(storeUrl, files[i]))}) format("${fontFormat(files[i])}"); }`
      );
    });
  }
  return rules.join('\n');
}

/** The canvas font of a family, weight and size. */
export function cssFont(family: string, weight: number, size: number): string {
  return `normal ${weight} ${size}px ${cssString(family)}`;
}
