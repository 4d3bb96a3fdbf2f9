import { describe, expect, it } from 'vitest';
import { ASPECT_RATIOS, formatRatio, parseRatio, ratioDescription, reduceRatio, sameQuotient } from './ratio';

describe('aspect ratios', () => {
  it('offers the five ratios in order, each with its orientation word', () => {
    expect(ASPECT_RATIOS.map((r) => `${ratioDescription(r)} ${r}`)).toEqual(['竖屏 9:16', '竖屏 3:4', '横屏 16:9', '横屏 4:3', '方形 1:1']);
  });

  it.each([
    ['9:16', { w: 9, h: 16 }, '竖屏'],
    ['16:9', { w: 16, h: 9 }, '横屏'],
    ['1:1', { w: 1, h: 1 }, '方形'],
    ['a:b', { w: NaN, h: NaN }, ''],
    ['16', { w: 16, h: NaN }, '']
  ])('%s', (text, ratio, description) => {
    expect(parseRatio(text)).toEqual(ratio);
    expect(ratioDescription(text)).toBe(description);
  });

  it.each([
    [1080, 1920, '9:16'],
    [2560, 1440, '16:9'],
    [1920, 1088, '30:17'],
    [853, 480, '853:480']
  ])('%d × %d reduces to %s; a ratio is written as it stands', (w, h, text) => {
    expect(formatRatio(w, h)).toBe(text);
    expect(formatRatio(reduceRatio(w, h))).toBe(text);
    expect(formatRatio({ w, h })).toBe(`${w}:${h}`);
  });

  it.each([
    [[1920, 1080], [1280, 720], true],
    [[1920, 1080], [1920, 1088], false],
    [[1080, 1920], [1920, 1080], false],
    [[720, 1280], [9, 16], true]
  ])('%j and %j share a quotient: %s', (a, b, same) => {
    expect(sameQuotient(reduceRatio(a[0], a[1]), reduceRatio(b[0], b[1]))).toBe(same);
  });
});
