// The soundtrack page's preview sound: the audio list fetched, decoded by the web view,
// rendered again at one sample rate where needed and joined into one buffer, then played
// from a point in it through one gain stage, in step with the video.
import { planBuffer, previewGain, timeInBuffer, type BufferPlan } from './plan';

/** What the preview needs of the web view (tests hand in doubles). */
export interface PreviewAudioPorts {
  /** The whole file at an address. */
  fetchBytes(url: string): Promise<ArrayBuffer>;
  /** The audio-output context; asked once, on first use. */
  createContext(): AudioContext;
  /** An offline context that renders `length` samples of `channels` channels at `rate` Hz. */
  createOfflineContext(channels: number, length: number, rate: number): OfflineAudioContext;
}

export const webAudioPorts: PreviewAudioPorts = {
  async fetchBytes(url) {
    const answer = await fetch(url);
    if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
    return answer.arrayBuffer();
  },
  createContext: () => new AudioContext(),
  createOfflineContext: (channels, length, rate) => new OfflineAudioContext(channels, length, rate)
};

/** One file of the audio list: its address, the name its failures are reported with. */
export interface AudioSource {
  url: string;
  name: string;
  /** The file's own sample rate, when its record knows it. */
  sampleRate?: number;
}

/** The rates an offline context accepts (Web Audio's range). */
const decodableRate = (rate: unknown): rate is number => typeof rate === 'number' && rate >= 3000 && rate <= 768000;

/** The preview's state as a test reads it. */
export interface PreviewAudioState {
  duration: number;
  sampleRate: number;
  numberOfChannels: number;
  length: number;
  startTime: number;
  playing: boolean;
  looping: boolean;
  gain: number;
  contextState: string;
  contextTime: number;
}

export class PreviewAudio {
  /** The joined audio list, or none. */
  buffer: AudioBuffer | null = null;
  /** Where in the buffer the next playback starts, in seconds. */
  startTime = 0;

  readonly #ports: PreviewAudioPorts;
  #context: AudioContext | null = null;
  #gain: GainNode | null = null;
  #source: AudioBufferSourceNode | null = null;
  #playing = false;
  /** Counts rebuilds: a rebuild that a later one overtook leaves the buffer alone. */
  #generation = 0;

  constructor(ports: PreviewAudioPorts = webAudioPorts) {
    this.#ports = ports;
  }

  get duration(): number {
    return this.buffer?.duration ?? 0;
  }

  #ctx(): AudioContext {
    this.#context ??= this.#ports.createContext();
    return this.#context;
  }

  #gainNode(): GainNode {
    if (!this.#gain) {
      const ctx = this.#ctx();
      this.#gain = ctx.createGain();
      this.#gain.connect(ctx.destination);
    }
    return this.#gain;
  }

  /**
   * Builds the buffer of the files in list order; an empty list clears it. Fetching,
   * decoding and resampling run for all files at once; the buffer is replaced when all are
   * done. Answers false when a later rebuild or a `clear` overtook this one. A file that
   * cannot be fetched or decoded fails the rebuild with its name; the old buffer is gone.
   */
  async rebuild(files: readonly AudioSource[]): Promise<boolean> {
    const generation = ++this.#generation;
    this.stop();
    if (files.length === 0) {
      this.buffer = null;
      return true;
    }
    this.buffer = null;
    const ctx = this.#ctx();
    let plan: BufferPlan;
    let parts: Array<AudioBuffer | null>;
    try {
      const decoded = await Promise.all(files.map((f) => this.#decode(ctx, f)));
      plan = planBuffer(decoded)!;
      parts = await Promise.all(
        decoded.map((buffer, i) => (plan.parts[i].resample ? this.#render(buffer, plan.sampleRate, plan.parts[i].length) : buffer))
      );
    } catch (err) {
      if (generation !== this.#generation) return false;
      throw err;
    }
    if (generation !== this.#generation) return false;
    this.stop();
    // An audio buffer needs at least one sample; a list that decodes to nothing plays nothing.
    if (plan.length < 1) {
      this.buffer = null;
      return true;
    }
    const joined = ctx.createBuffer(plan.numberOfChannels, plan.length, plan.sampleRate);
    parts.forEach((part, i) => {
      if (!part) return;
      const { offset, length } = plan.parts[i];
      for (let ch = 0; ch < part.numberOfChannels; ch++) joined.getChannelData(ch).set(part.getChannelData(ch).subarray(0, length), offset);
    });
    this.buffer = joined;
    return true;
  }

  /**
   * Decodes a file at its own sample rate where the record knows it (the web view resamples
   * a decoded file to its context's rate, so an offline context of that rate decodes it),
   * else at the output's rate.
   */
  async #decode(ctx: AudioContext, file: AudioSource): Promise<AudioBuffer> {
    try {
      const bytes = await this.#ports.fetchBytes(file.url);
      const decoder: BaseAudioContext = decodableRate(file.sampleRate) ? this.#ports.createOfflineContext(1, 1, file.sampleRate) : ctx;
      return await decoder.decodeAudioData(bytes);
    } catch (err) {
      throw new Error(`音频素材「${file.name}」无法预览：${err instanceof Error ? err.message : String(err)}`);
    }
  }

  /** The buffer rendered again at `rate`, `length` samples long (none for no samples). */
  async #render(buffer: AudioBuffer, rate: number, length: number): Promise<AudioBuffer | null> {
    if (length < 1) return null;
    const offline = this.#ports.createOfflineContext(buffer.numberOfChannels, length, rate);
    const source = offline.createBufferSource();
    source.buffer = buffer;
    source.connect(offline.destination);
    source.start();
    return offline.startRendering();
  }

  /**
   * Plays the buffer from `startTime` with the list's loop flag, at the volume's gain, or
   * silently when the list does not loop and the video's position `t` lies beyond it.
   */
  playFrom(t: number, loop: boolean, volume: number): void {
    const buffer = this.buffer;
    if (!buffer) return;
    this.stop();
    const ctx = this.#ctx();
    const gain = this.#gainNode();
    gain.gain.value = previewGain(volume, loop, t, buffer.duration);
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.loop = loop;
    source.connect(gain);
    source.onended = () => {
      if (this.#source === source) this.#playing = false;
    };
    this.#source = source;
    this.#playing = true;
    // A context made before any user action starts suspended.
    if (ctx.state === 'suspended') ctx.resume().catch((e) => console.error('音频播放失败:', e));
    source.start(0, this.startTime);
  }

  /** Stops the playback and keeps the video's position `t` as the point to resume from. */
  pauseAt(t: number): void {
    if (!this.buffer) return;
    this.stop();
    this.startTime = timeInBuffer(t, this.buffer.duration);
  }

  /** Stops the buffer player, if one sounds. */
  stop(): void {
    const source = this.#source;
    this.#source = null;
    this.#playing = false;
    if (!source) return;
    source.onended = null;
    try {
      source.stop();
    } catch {
      // already stopped
    }
    source.disconnect();
  }

  /** Stops and goes back to the buffer's start (the video ended, another video was chosen). */
  rewind(): void {
    this.stop();
    this.startTime = 0;
  }

  /** No buffer any more; a rebuild under way is dropped when it ends. */
  clear(): void {
    this.#generation++;
    this.stop();
    this.buffer = null;
    this.startTime = 0;
  }

  state(): PreviewAudioState {
    const b = this.buffer;
    return {
      duration: b?.duration ?? 0,
      sampleRate: b?.sampleRate ?? 0,
      numberOfChannels: b?.numberOfChannels ?? 0,
      length: b?.length ?? 0,
      startTime: this.startTime,
      playing: this.#playing,
      looping: this.#source?.loop ?? false,
      gain: this.#gain?.gain.value ?? 0,
      contextState: this.#context?.state ?? 'none',
      contextTime: this.#context?.currentTime ?? 0
    };
  }
}
