// Request builders of the media service's routes. Every request a page sends is made here,
// from the page's values: numbers must be finite (NaN, Infinity and null never reach the
// service), texts must be texts, flags must be booleans; whole-pixel fields are rounded to
// the nearest whole number with halves upwards. A value that does not fit is refused with
// an error naming the field, before any job starts.
import type {
  ConcatRandomDeliverMediaRequest,
  CreateAssetsRequest,
  DetectSilenceRequest,
  DimensionDeliverMediaRequest,
  SilenceArgs,
  SilenceClip,
  SilenceDeliverClipsRequest,
  SilenceDeliverMediaRequest,
  SoundtrackDeliverMediaRequest,
  SplitClip,
  SplitDeliverClipsRequest,
  TextItem,
  TextShapeDeliverMediaRequest,
  VideoOnImageDeliverMediaRequest
} from './types';

/** A request value the service must not get. */
export class RequestValueError extends Error {
  constructor(
    readonly field: string,
    readonly value: unknown
  ) {
    super(`参数 ${field} 的值无效：${describe(value)}`);
    this.name = 'RequestValueError';
  }
}

function describe(v: unknown): string {
  if (v === '') return '（空）';
  if (typeof v === 'number') return String(v);
  if (v === null || v === undefined) return String(v);
  try {
    return JSON.stringify(v);
  } catch {
    return String(v);
  }
}

/** The nearest whole number, halves upwards (2.5 → 3, -2.5 → -2). */
export function roundHalfUp(v: number): number {
  return Math.floor(v + 0.5);
}

/** A finite number, else refused. */
export function finite(field: string, v: unknown): number {
  if (typeof v !== 'number' || !Number.isFinite(v)) throw new RequestValueError(field, v);
  return v;
}

/** A finite number rounded to a whole number (halves upwards). */
export function whole(field: string, v: unknown): number {
  return roundHalfUp(finite(field, v));
}

function flag(field: string, v: unknown): boolean {
  if (typeof v !== 'boolean') throw new RequestValueError(field, v);
  return v;
}

function text(field: string, v: unknown): string {
  if (typeof v !== 'string') throw new RequestValueError(field, v);
  return v;
}

/** A text that must not be empty (ids, folders, paths). */
function filled(field: string, v: unknown): string {
  const t = text(field, v);
  if (t === '') throw new RequestValueError(field, v);
  return t;
}

function list<T>(field: string, v: unknown, item: (field: string, v: unknown) => T): T[] {
  if (!Array.isArray(v)) throw new RequestValueError(field, v);
  return v.map((x, i) => item(`${field}[${i}]`, x));
}

/** The two fields every delivery starts with. */
function delivery(r: { outputDirPath: unknown; assetId: unknown }): { outputDirPath: string; assetId: string } {
  return { outputDirPath: filled('outputDirPath', r.outputDirPath), assetId: filled('assetId', r.assetId) };
}

// --- builders, one per request shape ----------------------------------------------------------

export function createAssetsRequest(paths: readonly string[], importedAssetIds: readonly string[]): CreateAssetsRequest {
  return {
    paths: list('paths', paths, filled),
    importedAssetIds: list('importedAssetIds', importedAssetIds, filled)
  };
}

export function silenceArgs(a: SilenceArgs): SilenceArgs {
  return {
    level: finite('level', a.level),
    paddingLeft: finite('paddingLeft', a.paddingLeft),
    paddingRight: finite('paddingRight', a.paddingRight),
    minSilenceDuration: finite('minSilenceDuration', a.minSilenceDuration),
    onlyTrimEnds: flag('onlyTrimEnds', a.onlyTrimEnds)
  };
}

function silenceClip(field: string, c: unknown): SilenceClip {
  const o = (c ?? {}) as SilenceClip;
  return {
    start: finite(`${field}.start`, o.start),
    duration: finite(`${field}.duration`, o.duration),
    keep: flag(`${field}.keep`, o.keep)
  };
}

export function detectSilenceRequest(r: DetectSilenceRequest): DetectSilenceRequest {
  return {
    assetId: filled('assetId', r.assetId),
    soundtrackIndex: whole('soundtrackIndex', r.soundtrackIndex),
    args: silenceArgs(r.args ?? ({} as SilenceArgs))
  };
}

export function silenceDeliverMediaRequest(r: SilenceDeliverMediaRequest): SilenceDeliverMediaRequest {
  return {
    ...delivery(r),
    clips: list('clips', r.clips, silenceClip),
    accurate: flag('accurate', r.accurate)
  };
}

export function silenceDeliverClipsRequest(r: SilenceDeliverClipsRequest): SilenceDeliverClipsRequest {
  return {
    ...delivery(r),
    clips: list('clips', r.clips, silenceClip),
    flat: flag('flat', r.flat)
  };
}

function splitClip(field: string, c: unknown): SplitClip {
  const o = (c ?? {}) as SplitClip;
  return { start: finite(`${field}.start`, o.start), end: finite(`${field}.end`, o.end) };
}

export function splitDeliverClipsRequest(r: SplitDeliverClipsRequest): SplitDeliverClipsRequest {
  return {
    ...delivery(r),
    clips: list('clips', r.clips, splitClip)
  };
}

export function dimensionDeliverMediaRequest(r: DimensionDeliverMediaRequest): DimensionDeliverMediaRequest {
  return {
    ...delivery(r),
    width: positiveWhole('width', r.width),
    height: positiveWhole('height', r.height),
    blur: flag('blur', r.blur),
    crop: flag('crop', r.crop)
  };
}

function positiveWhole(field: string, v: unknown): number {
  const n = whole(field, v);
  if (n <= 0) throw new RequestValueError(field, v);
  return n;
}

export function soundtrackDeliverMediaRequest(r: SoundtrackDeliverMediaRequest): SoundtrackDeliverMediaRequest {
  return {
    ...delivery(r),
    muteOriginal: flag('muteOriginal', r.muteOriginal),
    overlayAudio: flag('overlayAudio', r.overlayAudio),
    overlayAudioAssetIds: list('overlayAudioAssetIds', r.overlayAudioAssetIds, filled),
    loop: flag('loop', r.loop),
    volume: finite('volume', r.volume)
  };
}

function textItem(field: string, v: unknown): TextItem {
  const t = (v ?? {}) as TextItem;
  const w = (k: keyof TextItem) => whole(`${field}.${k}`, t[k]);
  const s = (k: keyof TextItem) => text(`${field}.${k}`, t[k]);
  return {
    x: w('x'),
    y: w('y'),
    fontFamily: s('fontFamily'),
    fontSize: w('fontSize'),
    fontWeight: w('fontWeight'),
    fill: s('fill'),
    stroke: w('stroke'),
    strokeFill: s('strokeFill'),
    text: s('text'),
    textX: w('textX'),
    textY: w('textY'),
    align: s('align'),
    backgroundWidth: w('backgroundWidth'),
    backgroundHeight: w('backgroundHeight'),
    backgroundFill: s('backgroundFill'),
    timeStart: finite(`${field}.timeStart`, t.timeStart),
    timeEnd: finite(`${field}.timeEnd`, t.timeEnd)
  };
}

export function textShapeDeliverMediaRequest(r: TextShapeDeliverMediaRequest): TextShapeDeliverMediaRequest {
  return {
    ...delivery(r),
    variantGroupName: text('variantGroupName', r.variantGroupName),
    textItems: list('textItems', r.textItems, textItem)
  };
}

export function videoOnImageDeliverMediaRequest(r: VideoOnImageDeliverMediaRequest): VideoOnImageDeliverMediaRequest {
  return {
    ...delivery(r),
    width: positiveWhole('width', r.width),
    height: positiveWhole('height', r.height),
    imagePath: filled('imagePath', r.imagePath),
    videoWidth: whole('videoWidth', r.videoWidth),
    videoHeight: whole('videoHeight', r.videoHeight),
    videoX: whole('videoX', r.videoX),
    videoY: whole('videoY', r.videoY)
  };
}

export function concatRandomDeliverMediaRequest(r: ConcatRandomDeliverMediaRequest): ConcatRandomDeliverMediaRequest {
  return {
    outputDirPath: filled('outputDirPath', r.outputDirPath),
    assetPathOrders: list('assetPathOrders', r.assetPathOrders, (f, order) => list(f, order, filled))
  };
}
