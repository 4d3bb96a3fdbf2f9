// The soundtrack page's rules: the processing and play modes, the plan of the joined
// preview buffer (one rate, the widest channel count, the files one after another), and
// where and how loud the preview plays for a position of the video.

/** The three processing modes and the two flags each stands for. */
export const processingModes = [
  { value: 'overlay', name: '叠加声音', muteOriginal: false, overlayAudio: true },
  { value: 'replace', name: '替换声音', muteOriginal: true, overlayAudio: true },
  {
    value: 'remove',
    name: '去除声音',
    description: '删掉所有声音，不能单纯去除人声',
    muteOriginal: true,
    overlayAudio: false
  }
] as const;

export type ProcessingMode = (typeof processingModes)[number]['value'];

/** The two play modes of the audio list. */
export const playModes = [
  { value: 'sequence', name: '顺序播放', description: '', loop: false },
  { value: 'loop', name: '列表循环', description: '若视频素材过长，循环播放音频素材列表', loop: true }
] as const;

export type PlayMode = (typeof playModes)[number]['value'];

/** The flags of a processing mode ("overlay" for an unknown value). */
export function modeFlags(mode: string): { muteOriginal: boolean; overlayAudio: boolean } {
  const m = processingModes.find((x) => x.value === mode) ?? processingModes[0];
  return { muteOriginal: m.muteOriginal, overlayAudio: m.overlayAudio };
}

/** The volume in percent as the factor the service and the preview's gain take (100 → 1). */
export function volumeFactor(volume: number): number {
  return volume * 0.01;
}

/** What the plan needs to know of one decoded file. */
export interface DecodedAudio {
  sampleRate: number;
  length: number;
  numberOfChannels: number;
}

/** Where one file lands in the joined buffer. */
export interface BufferPart {
  /** First sample in the joined buffer. */
  offset: number;
  /** Samples at the joined buffer's rate. */
  length: number;
  /** The file is rendered again at the joined buffer's rate first. */
  resample: boolean;
}

export interface BufferPlan {
  sampleRate: number;
  numberOfChannels: number;
  /** Samples of the whole buffer. */
  length: number;
  parts: BufferPart[];
}

/** Samples of a file of `length` samples at `from` Hz once rendered at `to` Hz (rounded down). */
export function resampledLength(length: number, from: number, to: number): number {
  return from === to ? length : Math.floor((length * to) / from);
}

/**
 * The joined buffer of the decoded files, in list order: the lowest sample rate among them
 * (the others are rendered again at it), as many channels as the widest file, and as many
 * samples as all files together. None for an empty list.
 */
export function planBuffer(files: readonly DecodedAudio[]): BufferPlan | null {
  if (files.length === 0) return null;
  const sampleRate = Math.min(...files.map((f) => f.sampleRate));
  const numberOfChannels = Math.max(...files.map((f) => f.numberOfChannels));
  let offset = 0;
  const parts = files.map((f) => {
    const length = resampledLength(f.length, f.sampleRate, sampleRate);
    const part = { offset, length, resample: f.sampleRate !== sampleRate };
    offset += length;
    return part;
  });
  return { sampleRate, numberOfChannels, length: offset, parts };
}

/**
 * Where in the preview buffer the video's position `t` falls: `t` reduced by the buffer's
 * duration until it is below it. A buffer without duration, or a position that is not a
 * finite number, gives the buffer's start.
 */
export function timeInBuffer(t: number, duration: number): number {
  if (!(duration > 0) || !Number.isFinite(duration) || !Number.isFinite(t) || t <= 0) return 0;
  return t < duration ? t : t % duration;
}

/**
 * The preview's gain for a start at the video's position `t`: the volume factor, but
 * silence when the list does not loop and `t` lies beyond its end. A volume that is not a
 * number (an emptied field) plays silently.
 */
export function previewGain(volume: number, loop: boolean, t: number, duration: number): number {
  const factor = volumeFactor(volume);
  if (!Number.isFinite(factor)) return 0;
  if (!loop && t > duration) return 0;
  return factor;
}
