// The failures the pages tell apart, and how an "error" payload of a job becomes one.

export interface DimensionGroup {
  width: number;
  height: number;
  paths: string[];
}

export interface AssetCountError { _tag: 'AssetCountError' }
export interface AudioStreamError { _tag: 'AudioStreamError'; invalidPaths: string[] }
export interface DuplicateError { _tag: 'DuplicateError'; duplicatePaths: string[] }
export interface DurationError {
  _tag: 'DurationError';
  tooLongPaths: string[];
  tooShortPaths: string[];
  min: number;
  max: number;
}
export interface ExtensionError { _tag: 'ExtensionError'; invalidPaths: string[] }
export interface FFprobeError { _tag: 'FFprobeError'; message: string; path: string }
export interface FileCorruptionError { _tag: 'FileCorruptionError'; path: string }
export interface FileNotExistsError { _tag: 'FileNotExistsError'; path: string }
export interface InputNotFoundError { _tag: 'InputNotFoundError'; path: string }
export interface MediaTypeError { _tag: 'MediaTypeError'; invalidPaths: string[]; supportedType: string }
export interface NoSpaceError { _tag: 'NoSpaceError'; path: string }
export interface NVDriverError { _tag: 'NVDriverError'; args: string[]; output: string }
export interface OutOfMemoryError { _tag: 'OutOfMemoryError'; path: string }
export interface SameDimensionError { _tag: 'SameDimensionError'; dimensionGroups: DimensionGroup[] }
export interface SameMediaTypeError { _tag: 'SameMediaTypeError'; audioPaths: string[]; videoPaths: string[] }
export interface SimpleError {
  _tag: 'SimpleError';
  message: string;
  /** The file the failed job was about, when the page knows it. */
  path?: string;
}

export type ErrorEvents = {
  AssetCount: AssetCountError;
  AudioStream: AudioStreamError;
  Duplicate: DuplicateError;
  Duration: DurationError;
  Extension: ExtensionError;
  FFprobe: FFprobeError;
  FileCorruption: FileCorruptionError;
  FileNotExists: FileNotExistsError;
  InputNotFound: InputNotFoundError;
  MediaType: MediaTypeError;
  NoSpace: NoSpaceError;
  NVDriver: NVDriverError;
  OutOfMemory: OutOfMemoryError;
  SameDimension: SameDimensionError;
  SameMediaType: SameMediaTypeError;
  Simple: SimpleError;
};

export type ErrorEventName = keyof ErrorEvents;
export type ErrorRaise = { [K in ErrorEventName]: { event: K; error: ErrorEvents[K] } }[ErrorEventName];

type Payload = Record<string, unknown>;

const text = (v: unknown): string => (v === undefined || v === null ? '' : typeof v === 'string' ? v : String(v));
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.map(text) : []);

// The input file named by a failed ffmpeg run: the argument after the first "-i".
function inputOf(args: unknown): string {
  const list = texts(args);
  const i = list.indexOf('-i');
  return i >= 0 && i + 1 < list.length ? list[i + 1] : '';
}

const table: { [name: string]: (p: Payload) => ErrorRaise } = {
  AssetCountError: () => ({ event: 'AssetCount', error: { _tag: 'AssetCountError' } }),
  AudioStreamError: (p) => ({
    event: 'AudioStream',
    error: { _tag: 'AudioStreamError', invalidPaths: texts(p.invalidPaths) }
  }),
  DuplicateError: (p) => ({
    event: 'Duplicate',
    error: { _tag: 'DuplicateError', duplicatePaths: texts(p.duplicatePaths) }
  }),
  DurationError: (p) => ({
    event: 'Duration',
    error: {
      _tag: 'DurationError',
      tooLongPaths: texts(p.tooLongPaths),
      tooShortPaths: texts(p.tooShortPaths),
      min: num(p.min),
      max: num(p.max)
    }
  }),
  ExtensionError: (p) => ({
    event: 'Extension',
    error: { _tag: 'ExtensionError', invalidPaths: texts(p.invalidPaths) }
  }),
  FFprobeError: (p) => ({
    event: 'FFprobe',
    error: { _tag: 'FFprobeError', message: text(p.message), path: text(p.path) }
  }),
  // The service names the damaged file only through the ffmpeg arguments.
  FileCorruptionError: (p) => ({
    event: 'FileCorruption',
    error: { _tag: 'FileCorruptionError', path: text(p.path) || inputOf(p.args) }
  }),
  FileNotExistsError: (p) => ({
    event: 'FileNotExists',
    error: { _tag: 'FileNotExistsError', path: text(p.path) }
  }),
  InputNotFoundError: (p) => ({
    event: 'InputNotFound',
    error: { _tag: 'InputNotFoundError', path: text(p.path) }
  }),
  MediaTypeError: (p) => ({
    event: 'MediaType',
    error: { _tag: 'MediaTypeError', invalidPaths: texts(p.invalidPaths), supportedType: text(p.supportedType) }
  }),
  NoSpaceError: (p) => ({ event: 'NoSpace', error: { _tag: 'NoSpaceError', path: text(p.path) } }),
  NVDriverError: (p) => ({
    event: 'NVDriver',
    error: { _tag: 'NVDriverError', args: texts(p.args), output: text(p.output) }
  }),
  OutOfMemoryError: (p) => ({ event: 'OutOfMemory', error: { _tag: 'OutOfMemoryError', path: text(p.path) } }),
  SameDimensionError: (p) => ({
    event: 'SameDimension',
    error: {
      _tag: 'SameDimensionError',
      dimensionGroups: (Array.isArray(p.dimensionGroups) ? p.dimensionGroups : []).map((g) => {
        const o = g && typeof g === 'object' ? (g as Payload) : {};
        return { width: num(o.width), height: num(o.height), paths: texts(o.paths) };
      })
    }
  }),
  SameMediaTypeError: (p) => ({
    event: 'SameMediaType',
    error: { _tag: 'SameMediaTypeError', audioPaths: texts(p.audioPaths), videoPaths: texts(p.videoPaths) }
  })
};

/**
 * The error-bus event for an "error" payload: nothing for a payload that is not an
 * object or whose `name` is unknown; "Simple" with its `message` when it has no `name`.
 */
export function errorEventOf(payload: unknown): ErrorRaise | null {
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as Payload;
  if (!('name' in p)) return { event: 'Simple', error: { _tag: 'SimpleError', message: text(p.message) } };
  const make = typeof p.name === 'string' && Object.hasOwn(table, p.name) ? table[p.name] : undefined;
  return make ? make(p) : null;
}

/** Seconds as hours, minutes and seconds of at least two digits each ("20:00:00"). */
export function formatDuration(seconds: unknown): string {
  const s = Math.max(0, Math.floor(num(seconds)));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}
