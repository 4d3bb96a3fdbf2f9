import { describe, expect, it } from 'vitest';
import { formatTime, padZeros, parseTime, round6, secondsToFrames } from './time';
import { decimalsOf, numberFieldText, readNumberField, requireNumber } from './number';
import { audioFilters, mediaFilters, videoFilters } from './mediaTypes';
import { isActivationKey, isEnterKey, isTypingTarget } from './keys';
import { FrameSkipper, filterString, applyPreservePitch, seekFraction, seekPosition } from './player/media';

describe('formatTime', () => {
  it.each([
    [0, '00:00'],
    [59.5, '01:00'],
    [62, '01:02'],
    [3599.4, '59:59'],
    [3600, '1:00:00'],
    [3723, '1:02:03'],
    [25 * 3600, '1:00:00'],
    [Number.NaN, '00:00']
  ])('%s s → %s', (s, text) => expect(formatTime(s)).toBe(text));
});

describe('parseTime', () => {
  it.each([
    ['1:2', 62],
    ['1:00:00', 3600],
    ['0:01.5', 1.5]
  ])('%s → %s', (text, s) => expect(parseTime(text)).toBe(s));
  it.each(['75', '1:2:3:4'])('%s fails', (text) => expect(() => parseTime(text)).toThrow('Invalid time format'));
});

describe('small numeric helpers', () => {
  it('padZeros pads and keeps the last characters', () => {
    expect([padZeros(7, 2), padZeros(5, 3), padZeros(123, 2), padZeros(0, 1)]).toEqual(['07', '005', '23', '0']);
  });
  it('secondsToFrames rounds down', () => {
    expect(secondsToFrames(1.999, 30)).toBe(59);
    expect(secondsToFrames(0.25, 29.97)).toBe(7);
  });
  it('round6 keeps six decimals', () => {
    expect(round6(0.1 + 0.2)).toBe(0.3);
    expect(round6(1.0000004)).toBe(1);
    expect(round6(2.1234567)).toBe(2.123457);
  });
});

describe('number field text', () => {
  it.each([
    [1, 0],
    [0.01, 2],
    [0.5, 1],
    [1e-7, 7]
  ])('step %s shows %s decimals', (step, d) => expect(decimalsOf(step)).toBe(d));
  it('shows the value with the step decimals and nothing for NaN', () => {
    expect(numberFieldText(3, 0.01)).toBe('3.00');
    expect(numberFieldText(150, 1)).toBe('150');
    expect(numberFieldText(Number.NaN, 1)).toBe('');
  });
  it('reads a committed text unchanged; an emptied field is NaN', () => {
    expect(readNumberField('150')).toBe(150);
    expect(readNumberField('-60')).toBe(-60);
    expect(readNumberField('')).toBeNaN();
    expect(readNumberField('  ')).toBeNaN();
    expect(readNumberField('abc')).toBeNaN();
  });
  it('refuses a non-number before a request with a clear message', () => {
    expect(requireNumber(0.5, '音量')).toBe(0.5);
    expect(() => requireNumber(Number.NaN, '音量')).toThrow('「音量」不是有效的数值，请重新填写');
    expect(() => requireNumber(null)).toThrow('请输入有效的数值');
    expect(() => requireNumber(Number.POSITIVE_INFINITY)).toThrow('请输入有效的数值');
  });
});

describe('file dialog filters and keys', () => {
  it('lists the endings of the import routes', () => {
    expect(audioFilters).toEqual([{ name: '音频', extensions: ['aac', 'ac3', 'alac', 'flac', 'm4a', 'mkv', 'mp3', 'ogg', 'wav', 'weba'] }]);
    expect(videoFilters[0].extensions).toHaveLength(11);
    expect(mediaFilters.map((f) => f.name)).toEqual(['音频或视频', '音频', '视频']);
    expect(mediaFilters[0].extensions).toHaveLength(21);
  });
  it('tells activation keys and form controls', () => {
    expect([isActivationKey({ key: 'Enter' }), isActivationKey({ key: ' ' }), isActivationKey({ key: 'a' })]).toEqual([true, true, false]);
    expect([isEnterKey({ key: 'Enter' }), isEnterKey({ key: ' ' })]).toEqual([true, false]);
    expect(['INPUT', 'TEXTAREA', 'SELECT', 'DIV'].map((tagName) => isTypingTarget({ tagName } as unknown as EventTarget))).toEqual([
      true, true, true, false
    ]);
  });
});

describe('player helpers', () => {
  it('builds the picture filter with factors around 1', () => {
    expect(filterString(0, 0, 0)).toBe('brightness(1) saturate(1) contrast(1)');
    expect(filterString(50, -20, 10)).toBe('brightness(1.5) saturate(0.8) contrast(1.1)');
  });

  it('sets pitch preservation under the property the element has', () => {
    const webkit = { webkitPreservesPitch: true };
    expect(applyPreservePitch(webkit, false)).toBe('webkitPreservesPitch');
    expect(webkit.webkitPreservesPitch).toBe(false);
    const standard = { preservesPitch: false, webkitPreservesPitch: false };
    expect(applyPreservePitch(standard, true)).toBe('preservesPitch');
    expect(standard).toEqual({ preservesPitch: true, webkitPreservesPitch: false });
    expect(applyPreservePitch({}, true)).toBeNull();
  });

  it('drops nothing with N = 1 and jumps 1/60 s at every third frame with N = 3', () => {
    const off = new FrameSkipper();
    expect([0, 1 / 60, 2 / 60].map((t) => off.step(t, false, 1, 10))).toEqual([null, null, null]);

    const s = new FrameSkipper();
    const seen: Array<number | null> = [];
    let t = 0;
    for (let i = 0; i < 6; i++) {
      const next = s.step(t, false, 3, 10);
      seen.push(next === null ? null : Math.round(next * 60));
      t = (next ?? t) + 1 / 60;
    }
    // Frames counted 2, 3 (jump), 5, 6 (jump): a jump at every multiple of 3.
    expect(seen).toEqual([null, null, 3, null, null, 7]);
    expect(s.step(t, true, 3, 10)).toBeNull();
  });

  it('never jumps to or past the end', () => {
    const s = new FrameSkipper();
    s.step(9.95, false, 2, 10);
    expect(s.step(9.95 + 1 / 60, false, 2, 9.97)).toBeNull();
  });

  it('maps seek bar positions without clamping', () => {
    expect(seekFraction(5, 0, 10)).toBe(0.5);
    expect(seekFraction(25, 20, 10)).toBe(0.5);
    expect(seekPosition(150, 100, 0, 10)).toBe(15);
    expect(seekPosition(50, 100, 20, 10)).toBe(25);
    expect(seekFraction(1, 0, 0)).toBe(0);
  });
});
