import { describe, expect, it } from 'vitest';
import {
  NonFiniteNumberError,
  SilenceSettings,
  assertFiniteNumbers,
  detectionArgs,
  keptValueNotice,
  presets,
  readSettings,
  taskPreset,
  type TextStorage
} from './settings';

function memory(entries: Record<string, string> = {}): TextStorage & { data: Record<string, string> } {
  const data = { ...entries };
  return {
    data,
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => {
      data[k] = v;
    }
  };
}

describe('stored settings', () => {
  it.each([
    ['nothing stored', {}, { presetId: 'loose', level: -40, paddingLeft: 0.1, paddingRight: 0.1 }],
    ['stored values', { rsPresetId: 'custom', rsLevel: '-32.5', rsPaddingLeft: '0.3', rsPaddingRight: '0' }, { presetId: 'custom', level: -32.5, paddingLeft: 0.3, paddingRight: 0 }],
    ['texts that are no numbers', { rsLevel: 'abc', rsPaddingLeft: '', rsPaddingRight: 'NaN' }, { presetId: 'loose', level: -40, paddingLeft: 0.1, paddingRight: 0.1 }],
    ['infinite values', { rsLevel: 'Infinity', rsPaddingLeft: '-Infinity', rsPaddingRight: '1e999' }, { presetId: 'loose', level: -40, paddingLeft: 0.1, paddingRight: 0.1 }],
    ['an empty preset id', { rsPresetId: '' }, { presetId: 'loose', level: -40, paddingLeft: 0.1, paddingRight: 0.1 }],
    ['a preset id that names no preset is kept', { rsPresetId: 'gone' }, { presetId: 'gone', level: -40, paddingLeft: 0.1, paddingRight: 0.1 }]
  ])('%s', (_, stored, expected) => {
    expect(readSettings(memory(stored))).toEqual(expected);
  });

  it('reads defaults without a storage, or when the storage throws', () => {
    expect(readSettings(undefined).level).toBe(-40);
    const throwing = { getItem: () => { throw new Error('denied'); }, setItem: () => {} };
    expect(readSettings(throwing).paddingLeft).toBe(0.1);
  });

  it('writes the value and its text together', () => {
    const storage = memory();
    const s = new SilenceSettings(storage);
    expect(s.setNumber('level', -27.25)).toEqual({ ok: true, value: -27.25 });
    s.setPresetId('custom');
    expect(storage.data).toEqual({ rsLevel: '-27.25', rsPresetId: 'custom' });
    expect([s.level, s.presetId]).toEqual([-27.25, 'custom']);
  });

  it.each([NaN, Infinity, -Infinity, undefined, '12'])('refuses %s: the last valid value stays and nothing is stored', (bad) => {
    const storage = memory({ rsPaddingLeft: '0.4' });
    const s = new SilenceSettings(storage);
    expect(s.setNumber('paddingLeft', bad)).toEqual({ ok: false, value: 0.4, message: keptValueNotice(0.4) });
    expect(s.paddingLeft).toBe(0.4);
    expect(storage.data.rsPaddingLeft).toBe('0.4');
  });

  it('says so in Chinese', () => {
    expect(keptValueNotice(-40)).toBe('请输入有效的数字，已保留原值 -40');
  });

  it('keeps working when the storage refuses writes', () => {
    const s = new SilenceSettings({ getItem: () => null, setItem: () => { throw new Error('quota'); } });
    expect(s.setNumber('level', -20).ok).toBe(true);
    expect(s.level).toBe(-20);
  });
});

describe('presets', () => {
  const settings = { presetId: 'loose', level: -33, paddingLeft: 0.3, paddingRight: 0.4 };
  it('lists the four presets in order, the custom one with the settings', () => {
    expect(presets(settings).map((p) => [p.id, p.name, p.level, p.minSilenceDuration, p.paddingLeft, p.paddingRight])).toEqual([
      ['loose', '慢', -40, 0.1, 0.25, 0.25],
      ['moderate', '中等', -40, 0.1, 0.15, 0.15],
      ['compact', '快', -40, 0.1, 0, 0],
      ['custom', '自定义', -33, 0.1, 0.3, 0.4]
    ]);
  });

  it.each([
    ['moderate', -28.4, 'moderate', -28.4],
    ['custom', -28.4, 'custom', -33],
    ['gone', -28.4, 'loose', -40]
  ])('a task with preset %s and auto level %s shows %s at %s dB', (id, auto, shown, level) => {
    const p = taskPreset(id, auto, settings);
    expect([p.id, p.level]).toEqual([shown, level]);
  });

  it.each([
    ['loose', { level: -31.2, paddingLeft: 0.25, paddingRight: 0.25, minSilenceDuration: 0.1, onlyTrimEnds: true }],
    ['compact', { level: -31.2, paddingLeft: 0, paddingRight: 0, minSilenceDuration: 0.1, onlyTrimEnds: true }],
    ['custom', { level: -33, paddingLeft: 0.3, paddingRight: 0.4, minSilenceDuration: 0.1, onlyTrimEnds: true }]
  ])('detection settings of preset %s', (presetId, args) => {
    expect(detectionArgs({ presetId, autoLevel: -31.2, onlyTrimEnds: true }, settings)).toEqual(args);
  });

  it('sends nothing for a preset id that names no preset', () => {
    expect(detectionArgs({ presetId: 'gone', autoLevel: -31.2, onlyTrimEnds: false }, settings)).toBeUndefined();
  });

  it('never sends a number that is not finite', () => {
    expect(() => detectionArgs({ presetId: 'loose', autoLevel: NaN, onlyTrimEnds: false }, settings)).toThrow(NonFiniteNumberError);
    expect(() => detectionArgs({ presetId: 'custom', autoLevel: 0, onlyTrimEnds: false }, { ...settings, paddingRight: Infinity })).toThrow(
      '数值无效：args.paddingRight'
    );
  });

  it('names the first non-finite number at any depth', () => {
    expect(() => assertFiniteNumbers({ a: [{ b: 1 }, { b: NaN }] })).toThrow('数值无效：a[1].b');
    expect(() => assertFiniteNumbers({ a: 'x', b: [1, 2], c: null, d: undefined })).not.toThrow();
  });
});
