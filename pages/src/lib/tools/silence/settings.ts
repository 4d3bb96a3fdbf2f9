// Detection presets, the stored settings of the custom preset, and the detection settings
// (`Args`) a task sends. Stored values are texts in the web view's local storage; a number
// that is not finite is never stored nor sent.

export const SilencePresetId = {
  Loose: 'loose',
  Moderate: 'moderate',
  Compact: 'compact',
  Custom: 'custom'
} as const;
export type SilencePresetId = (typeof SilencePresetId)[keyof typeof SilencePresetId];

export interface SilencePreset {
  id: SilencePresetId;
  name: string;
  description: string;
  /** dB; for every preset but the custom one the recording's automatic level replaces it. */
  level: number;
  minSilenceDuration: number;
  paddingLeft: number;
  paddingRight: number;
}

/** The fixed presets in display order; the custom preset's values come from the settings. */
export const FIXED_PRESETS: readonly SilencePreset[] = [
  { id: 'loose', name: '慢', description: '适用于讲述、教学、操作演示', level: -40, minSilenceDuration: 0.1, paddingLeft: 0.25, paddingRight: 0.25 },
  { id: 'moderate', name: '中等', description: '适用于自媒体中视频、长视频', level: -40, minSilenceDuration: 0.1, paddingLeft: 0.15, paddingRight: 0.15 },
  { id: 'compact', name: '快', description: '适用于短视频、广告', level: -40, minSilenceDuration: 0.1, paddingLeft: 0, paddingRight: 0 }
];

export const CUSTOM_MIN_SILENCE_DURATION = 0.1;

/** The detection settings of one request. */
export interface Args {
  level: number;
  paddingLeft: number;
  paddingRight: number;
  minSilenceDuration: number;
  onlyTrimEnds: boolean;
}

export const EMPTY_ARGS: Readonly<Args> = { level: 0, paddingLeft: 0, paddingRight: 0, minSilenceDuration: 0, onlyTrimEnds: false };

/** The web view's local storage, or a stand-in. */
export interface TextStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export const SETTING_KEYS = {
  presetId: 'rsPresetId',
  level: 'rsLevel',
  paddingLeft: 'rsPaddingLeft',
  paddingRight: 'rsPaddingRight'
} as const;

export const SETTING_DEFAULTS = {
  presetId: 'loose',
  level: -40,
  paddingLeft: 0.1,
  paddingRight: 0.1
} as const;

/** Slider ranges of the custom values (typed values may lie outside them). */
export const PADDING_SLIDER_MIN = 0;
export const PADDING_SLIDER_MAX = 2;

export type NumberSetting = 'level' | 'paddingLeft' | 'paddingRight';

export interface SilenceSettingValues {
  presetId: string;
  level: number;
  paddingLeft: number;
  paddingRight: number;
}

function readText(storage: TextStorage | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** A stored number: its value when the text reads as a finite number, else undefined. */
export function parseStoredNumber(text: string | null | undefined): number | undefined {
  if (typeof text !== 'string' || text.trim() === '') return undefined;
  const n = Number(text);
  return Number.isFinite(n) ? n : undefined;
}

/** The four settings as stored, each falling back to its default. */
export function readSettings(storage: TextStorage | undefined): SilenceSettingValues {
  const presetText = readText(storage, SETTING_KEYS.presetId);
  return {
    presetId: presetText ? presetText : SETTING_DEFAULTS.presetId,
    level: parseStoredNumber(readText(storage, SETTING_KEYS.level)) ?? SETTING_DEFAULTS.level,
    paddingLeft: parseStoredNumber(readText(storage, SETTING_KEYS.paddingLeft)) ?? SETTING_DEFAULTS.paddingLeft,
    paddingRight: parseStoredNumber(readText(storage, SETTING_KEYS.paddingRight)) ?? SETTING_DEFAULTS.paddingRight
  };
}

/** What the owner of a custom number field tells the user when a value was refused. */
export function keptValueNotice(value: number): string {
  return '请输入有效的数字，已保留原值 ' + value;
}

/** The outcome of writing a custom value. */
export type SettingWrite = { ok: true; value: number } | { ok: false; value: number; message: string };

/**
 * The page's settings: read once, every write updating the value and the stored text
 * together. A custom value that is not a finite number (an emptied number field yields
 * NaN) is refused: the last valid value stays and the answer says so.
 */
export class SilenceSettings {
  private values: SilenceSettingValues;

  constructor(private readonly storage: TextStorage | undefined) {
    this.values = readSettings(storage);
  }

  get presetId(): string {
    return this.values.presetId;
  }
  get level(): number {
    return this.values.level;
  }
  get paddingLeft(): number {
    return this.values.paddingLeft;
  }
  get paddingRight(): number {
    return this.values.paddingRight;
  }
  snapshot(): SilenceSettingValues {
    return { ...this.values };
  }

  setPresetId(id: string): void {
    this.values.presetId = id;
    this.write(SETTING_KEYS.presetId, id);
  }

  /** Writes a custom number; a non-finite value is refused and the last value kept. */
  setNumber(which: NumberSetting, value: unknown): SettingWrite {
    const last = this.values[which];
    if (typeof value !== 'number' || !Number.isFinite(value)) return { ok: false, value: last, message: keptValueNotice(last) };
    this.values[which] = value;
    this.write(SETTING_KEYS[which], String(value));
    return { ok: true, value };
  }

  private write(key: string, text: string): void {
    try {
      this.storage?.setItem(key, text);
    } catch {
      // A full or unavailable storage keeps the value for this run only.
    }
  }
}

/** The local storage of the web view when there is one. */
export function webStorage(): TextStorage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

export function customPreset(settings: SilenceSettingValues): SilencePreset {
  return {
    id: 'custom',
    name: '自定义',
    description: '',
    level: settings.level,
    minSilenceDuration: CUSTOM_MIN_SILENCE_DURATION,
    paddingLeft: settings.paddingLeft,
    paddingRight: settings.paddingRight
  };
}

/** All four presets in display order, the custom one with the present settings. */
export function presets(settings: SilenceSettingValues): SilencePreset[] {
  return [...FIXED_PRESETS, customPreset(settings)];
}

/** The preset of that id, or undefined. */
export function findPreset(presetId: string, settings: SilenceSettingValues): SilencePreset | undefined {
  if (presetId === 'custom') return customPreset(settings);
  return FIXED_PRESETS.find((p) => p.id === presetId);
}

/**
 * The preset a task shows: its level replaced by the task's automatic level unless it is
 * the custom preset; the first preset (level -40) when no preset has that id.
 */
export function taskPreset(presetId: string, autoLevel: number, settings: SilenceSettingValues): SilencePreset {
  const found = findPreset(presetId, settings);
  if (!found) return { ...FIXED_PRESETS[0] };
  return found.id === 'custom' ? found : { ...found, level: autoLevel };
}

export class NonFiniteNumberError extends Error {
  constructor(field: string) {
    super('数值无效：' + field);
    this.name = 'NonFiniteNumberError';
  }
}

/**
 * Throws a `NonFiniteNumberError` naming the first number in `value` (any depth) that is
 * NaN or infinite: such a number would reach the service as null.
 */
export function assertFiniteNumbers(value: unknown, path = ''): void {
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) throw new NonFiniteNumberError(path || 'value');
    return;
  }
  if (Array.isArray(value)) {
    value.forEach((v, i) => assertFiniteNumbers(v, `${path}[${i}]`));
    return;
  }
  if (value && typeof value === 'object')
    for (const [k, v] of Object.entries(value)) assertFiniteNumbers(v, path ? `${path}.${k}` : k);
}

/**
 * The detection settings of a task, or undefined when its preset id names no preset (the
 * detection then sends nothing). The fixed presets use the task's automatic level, the
 * custom preset the present custom settings.
 */
export function detectionArgs(
  task: { presetId: string; autoLevel: number; onlyTrimEnds: boolean },
  settings: SilenceSettingValues
): Args | undefined {
  const preset = findPreset(task.presetId, settings);
  if (!preset) return undefined;
  const custom = preset.id === 'custom';
  const args: Args = {
    level: custom ? settings.level : task.autoLevel,
    paddingLeft: preset.paddingLeft,
    paddingRight: preset.paddingRight,
    minSilenceDuration: preset.minSilenceDuration,
    onlyTrimEnds: task.onlyTrimEnds === true
  };
  assertFiniteNumbers(args, 'args');
  return args;
}
