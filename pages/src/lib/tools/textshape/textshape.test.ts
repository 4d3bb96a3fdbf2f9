import { readFileSync, existsSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { INVALID_HEX, colorInputValue, isHexColor, normaliseColor, shiftHue } from './color';
import {
  cssFont,
  defaultFontWeight,
  fontCatalog,
  fontFaceCss,
  fontFormat,
  fontUrl,
  fontWeights,
  rotatedFamily,
  serviceFontFile,
  webFontFile
} from './fonts';
import { centreText, clampToFrame, fitBoxToText, fitFrame, foldResize, growBoxAroundText, settleTimes } from './geometry';
import { layoutText, splitLines, type GlyphMetrics, type TextMeasurer } from './layout';
import { lineHeightPx, rangeReader, readFaceMetrics, tableDirectory } from './sfnt';

describe('shiftHue', () => {
  it.each([
    ['#ee0000', 30, '#EE7700'],
    ['#ee0000', 60, '#EEEE00'],
    ['#66ccff', 30, '#6680FF'],
    ['#ffffff', 30, '#FFFFFF'],
    ['#FFFFFF', 90, '#FFFFFF'],
    ['ee0000', 30, '#EE7700'],
    ['#ee0000', 360, '#EE0000'],
    ['#808080', 120, '#808080'],
    ['#00ff00', -120, '#FF0000']
  ])('%s turned by %i° gives %s', (colour, degrees, result) => {
    expect(shiftHue(colour, degrees)).toBe(result);
  });

  it.each(['red', '#ee00', '#ee00000', '#gg0000', '', '##ee0000'])('refuses %j with "Invalid hex color."', (colour) => {
    expect(() => shiftHue(colour, 30)).toThrow(INVALID_HEX);
  });

  it('keeps typed colours as "#" and six lower-case digits, and refuses the rest', () => {
    expect(normaliseColor(' #EE0000 ')).toBe('#ee0000');
    expect(normaliseColor('66CCFF')).toBe('#66ccff');
    expect(normaliseColor('red')).toBeNull();
    expect(normaliseColor('#ee0000; drawbox')).toBeNull();
    expect(isHexColor('#ee0000')).toBe(true);
    expect(isHexColor('rgb(0,0,0)')).toBe(false);
    expect(colorInputValue('red')).toBe('#000000');
  });
});

describe('font catalogue', () => {
  it('offers 14 families and 30 (family, weight) pairs, each with its file', () => {
    expect(fontCatalog).toHaveLength(14);
    expect(fontCatalog.flatMap((f) => f.weights)).toHaveLength(30);
    for (const f of fontCatalog) expect(f.files).toHaveLength(f.weights.length);
  });

  it.each([
    ['思源黑体 CN', 400, [100, 200, 300, 400, 500, 600, 700]],
    ['霞鹜文楷', 400, [300, 400, 500]],
    ['江西拙楷', 400, [400]],
    ['仓耳舒圆体', 400, [200, 300, 400, 500, 600]],
    ['Not a family', 400, [400]]
  ])('%s: default weight %i of %j', (family, weight, weights) => {
    expect(defaultFontWeight(family)).toBe(weight);
    expect(fontWeights(family)).toEqual(weights);
  });

  it('rotates families round the catalogue', () => {
    expect(rotatedFamily('阿里妈妈东方大楷', 1)).toBe('标小智龙珠体');
    expect(rotatedFamily('阿里妈妈东方大楷', 2)).toBe('仓耳舒圆体');
    expect(rotatedFamily('朱雀仿宋', 1)).toBe('阿里妈妈东方大楷');
    expect(rotatedFamily('思源黑体 CN', 100)).toBe(fontCatalog[(6 + 100) % 14].family);
  });

  it("names the web font and the service's file of a pair", () => {
    expect(webFontFile('阿里妈妈东方大楷', 400)).toBe('a_li_ma_ma_dong_fang_da_kai.woff2');
    expect(serviceFontFile('阿里妈妈东方大楷', 400)).toBe('a_li_ma_ma_dong_fang_da_kai.otf');
    expect(serviceFontFile('思源黑体 CN', 700)).toBe('SourceHanSansCN-Heavy.otf');
    expect(webFontFile('思源黑体 CN', 450)).toBeNull();
    expect(fontFormat('a.woff2')).toBe('woff2');
    expect(fontFormat('a.otf')).toBe('opentype');
    expect(fontFormat('a.ttf')).toBe('truetype');
  });

  it('declares one font face per pair at the font store', () => {
    const css = fontFaceCss('http://127.0.0.1:9/api/');
    expect(css.match(/@font-face/g)).toHaveLength(30);
    expect(css).toContain(
      '@font-face { font-family: "思源黑体 CN"; font-style: normal; font-weight: 100; src: url("http://127.0.0.1:9/api/fonts/SourceHanSansCN-ExtraLight.otf") format("opentype"); }'
    );
    expect(css).toContain('url("http://127.0.0.1:9/api/fonts/a_li_ma_ma_dong_fang_da_kai.woff2") format("woff2")');
    // An address cannot end the declaration.
    expect(fontFaceCss('https://x.example/a"); } body { color: red')).not.toContain('"); }  body');
    expect(fontUrl('https://s/api', 'a b.ttf')).toBe('https://s/api/fonts/a%20b.ttf');
    expect(cssFont('思源黑体 CN', 700, 96)).toBe('normal 700 96px "思源黑体 CN"');
  });
});

describe('box rules', () => {
  const t = { width: 400, height: 100 };
  it.each([
    [0.01, 0.01, { width: 404, height: 101 }, { width: 402, height: 102 }],
    [0.5, 0, { width: 600, height: 100 }, { width: 500, height: 100 }],
    [1, 1, { width: 800, height: 200 }, { width: 600, height: 300 }]
  ])('factors %f, %f: scaled %j, bordered %j', (sx, sy, scaled, bordered) => {
    expect(fitBoxToText(t, sx, sy)).toEqual(scaled);
    expect(growBoxAroundText(t, sx, sy)).toEqual(bordered);
  });
  it('centres the text in its box', () => {
    expect(centreText({ width: 600, height: 300 }, t)).toEqual({ x: 100, y: 100 });
    expect(centreText({ width: 300, height: 50 }, t)).toEqual({ x: -50, y: -25 });
  });
});

describe('fit, clamp and resize fold', () => {
  it('fits a 1080 × 1920 frame into an 800 × 600 stage', () => {
    expect(fitFrame({ width: 800, height: 600 }, { width: 1080, height: 1920 })).toEqual({ scale: 0.3125, x: 231.25, y: 0 });
    const wide = fitFrame({ width: 800, height: 600 }, { width: 1920, height: 1080 });
    expect(wide.scale).toBeCloseTo(800 / 1920);
    expect(wide.x).toBe(0);
    expect(wide.y).toBeCloseTo((600 - 1080 * (800 / 1920)) / 2);
  });

  it.each([
    [{ x: 900, y: 10 }, { width: 300, height: 100 }, { x: 780, y: 10 }],
    [{ x: -20, y: -5 }, { width: 300, height: 100 }, { x: 0, y: 0 }],
    [{ x: 500, y: 1900 }, { width: 300, height: 100 }, { x: 500, y: 1820 }],
    [{ x: 10, y: 10 }, { width: 1200, height: 100 }, { x: -120, y: 10 }],
    [{ x: 12.4, y: 7.6 }, { width: 100, height: 100 }, { x: 12.4, y: 7.6 }]
  ])('a drag to %j with a box of %j ends at %j in 1080 × 1920', (pos, box, end) => {
    expect(clampToFrame(pos, box, { width: 1080, height: 1920 })).toEqual(end);
  });

  it('folds a resize into the font size', () => {
    expect(foldResize(96, 1.5)).toBe(144);
    expect(foldResize(96, 0.1)).toBeCloseTo(9.6);
  });
});

describe('timing row', () => {
  it.each([
    ['start', 2.34, 10, 60, [2.3, 10]],
    ['start', 12, 10, 60, [10, 10]],
    ['end', 5, 3, 60, [5, 5]],
    ['end', 0, 99, 60, [0, 60]],
    ['start', -4, 10, 60, [0, 10]],
    ['end', 0, 1.96, 1.96, [0, 1.9]],
    ['start', 65, 70, 80.5, [65, 70]]
  ] as const)('%s changed: %f … %f within %f gives %j', (changed, s, e, max, result) => {
    expect(settleTimes(changed, s, e, max)).toEqual(result);
  });
});

// A measurer with a fixed metric: every glyph advances 0.6 × size (CJK: 1 × size), has its
// ink from 5 % to 95 % of its advance, 0.8 × size above and 0.1 × size below the baseline
// (CJK: 0.88 and 0.12); line height 1.4 × size.
function fixedMeasurer(size: number): TextMeasurer {
  return {
    lineHeight: Math.round(1.4 * size),
    glyph(ch: string): GlyphMetrics {
      if (ch === ' ') return { advance: 0.3 * size, left: 0, right: 0, ascent: 0, descent: 0 };
      const cjk = ch.codePointAt(0)! > 0x2e80;
      const advance = (cjk ? 1 : 0.55) * size;
      return {
        advance,
        left: -0.05 * advance,
        right: 0.95 * advance,
        ascent: (cjk ? 0.88 : 0.8) * size,
        descent: (cjk ? 0.12 : 0.1) * size
      };
    }
  };
}

describe('text layout as the service draws it', () => {
  it('cuts lines at the four breaks, \\r\\n once', () => {
    expect(splitLines('a\nb\r\nc\rd\fe\vf')).toEqual(['a', 'b', 'c', 'd', 'e', 'f']);
    expect(splitLines('a\n')).toEqual(['a', '']);
    expect(splitLines('汉字')).toEqual(['汉字']);
  });

  it('puts glyphs at whole-pixel advances and the highest ink at the top', () => {
    const l = layoutText('Ab', 'left', fixedMeasurer(50));
    // advance 27.5 → 28; ascent 40: the first baseline 40 below the top.
    expect(l.glyphs).toEqual([
      { ch: 'A', x: 0, baseline: 40 },
      { ch: 'b', x: 28, baseline: 40 }
    ]);
    expect(l.widths).toEqual([56]);
    expect(l.ink.x).toBeCloseTo(1.375);
    expect(l.ink.y).toBe(0);
    expect(l.ink.width).toBeCloseTo(28 + 26.125 - 1.375);
    expect(l.ink.height).toBe(45);
  });

  it.each([
    ['left', [0, 0]],
    ['center', [0, 34]],
    ['right', [0, 69]]
  ])('aligns lines %s by the widest line (the half rounded down)', (align, starts) => {
    // At 50 px "AAAA" is 4 × 28 = 112 wide, " A" 15 + 28 = 43: shifts of ⌊69 / 2⌋ and 69.
    const l = layoutText('AAAA\n A', align, fixedMeasurer(50));
    const lineStarts = [l.glyphs[0].x, l.glyphs[4].x];
    expect(lineStarts).toEqual(starts);
    expect(l.glyphs[4].baseline - l.glyphs[0].baseline).toBe(70);
  });

  it("spaces lines one face line height apart from the text's highest ink", () => {
    const l = layoutText('汉\n\nA', 'left', fixedMeasurer(100));
    expect(l.glyphs.map((g) => g.baseline)).toEqual([88, 88 + 280]);
    expect(l.ink.y).toBe(0);
    expect(l.ink.height).toBeCloseTo(88 + 280 + 10);
  });

  it('gives an empty text a box without ink', () => {
    expect(layoutText('', 'left', fixedMeasurer(10)).ink).toEqual({ x: 0, y: 0, width: 0, height: 0 });
    expect(layoutText('  ', 'left', fixedMeasurer(10)).ink.width).toBe(6);
  });
});

describe('font metrics read from the font file', () => {
  // The Debian fonts the tests install (scripts/deps.sh); FreeType's line heights.
  const wqy = '/usr/share/fonts/truetype/wqy/wqy-microhei.ttc';
  const dejavu = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
  const reader = (path: string) => {
    const bytes = new Uint8Array(readFileSync(path));
    return async (offset: number, length: number) => bytes.subarray(offset, offset + length);
  };

  it.runIf(existsSync(wqy))('reads the first face of a collection', async () => {
    const dir = await tableDirectory(reader(wqy));
    expect(dir.has('hhea') && dir.has('head')).toBe(true);
    const m = await readFaceMetrics(reader(wqy));
    expect(m.unitsPerEm).toBeGreaterThan(0);
    expect(lineHeightPx(m, 96)).toBeGreaterThan(96);
  });

  it.runIf(existsSync(dejavu))('reads hhea of a TrueType file: DejaVu Sans at 96 px is 112 px a line', async () => {
    const m = await readFaceMetrics(reader(dejavu));
    expect(m).toEqual({ unitsPerEm: 2048, height: 2384 });
    expect(lineHeightPx(m, 96)).toBe(112);
  });

  it('refuses what is not a font file', async () => {
    const bytes = new TextEncoder().encode('wOF2 not an sfnt file at all........');
    await expect(readFaceMetrics(async (o, l) => bytes.subarray(o, o + l))).rejects.toThrow(/compressed web font/);
  });

  it("reads by ranges, and slices a server's whole answer", async () => {
    const file = new Uint8Array([...Array(100).keys()]);
    const asked: string[] = [];
    const ranged = (async (_u: string, init?: RequestInit) => {
      const h = String((init?.headers as Record<string, string>).Range);
      asked.push(h);
      const [a, b] = h.slice(6).split('-').map(Number);
      return new Response(file.slice(a, b + 1), { status: 206 });
    }) as typeof fetch;
    expect([...(await rangeReader('u', ranged)(10, 3))]).toEqual([10, 11, 12]);
    expect(asked).toEqual(['bytes=10-12']);
    let calls = 0;
    const whole = (async () => (calls++, new Response(file, { status: 200 }))) as typeof fetch;
    const read = rangeReader('u', whole);
    expect([...(await read(4, 2))]).toEqual([4, 5]);
    expect([...(await read(98, 5))]).toEqual([98, 99]);
    expect(calls).toBe(1);
    await expect(rangeReader('u', (async () => new Response('', { status: 404 })) as typeof fetch)(0, 4)).rejects.toThrow('HTTP 404');
  });
});
