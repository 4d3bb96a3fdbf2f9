// A small stand-in of the web view's audio API for the soundtrack tests: decoding answers
// buffers from a table by address, offline rendering resamples by repeating samples,
// buffer players record how they were started and stopped.
import type { PreviewAudioPorts } from './previewAudio';

export class FakeBuffer {
  readonly channels: Float32Array[];
  constructor(
    readonly numberOfChannels: number,
    readonly length: number,
    readonly sampleRate: number,
    fill: (channel: number, i: number) => number = () => 0
  ) {
    this.channels = Array.from({ length: numberOfChannels }, (_, ch) => Float32Array.from({ length }, (_, i) => fill(ch, i)));
  }
  get duration(): number {
    return this.length / this.sampleRate;
  }
  getChannelData(ch: number): Float32Array {
    return this.channels[ch];
  }
}

export class FakeSource {
  buffer: FakeBuffer | null = null;
  loop = false;
  onended: (() => void) | null = null;
  started: [number, number] | null = null;
  stopped = false;
  connectedTo: unknown = null;
  connect(node: unknown) {
    this.connectedTo = node;
    return node;
  }
  disconnect() {}
  start(when = 0, offset = 0) {
    this.started = [when, offset];
  }
  stop() {
    this.stopped = true;
  }
}

export class FakeContext {
  state = 'suspended';
  currentTime = 0;
  readonly destination = { name: 'destination' };
  readonly sources: FakeSource[] = [];
  readonly gain = { gain: { value: 1 }, connect: () => {} };
  constructor(readonly decode: (bytes: ArrayBuffer) => Promise<FakeBuffer>) {}
  decodeAudioData(bytes: ArrayBuffer) {
    return this.decode(bytes);
  }
  createBuffer(channels: number, length: number, rate: number) {
    if (length < 1) throw new Error('NotSupportedError: Length must be at least 1.');
    return new FakeBuffer(channels, length, rate);
  }
  createGain() {
    return this.gain;
  }
  createBufferSource() {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
  async resume() {
    this.state = 'running';
  }
}

/**
 * Offline rendering: sample i of the output is sample ⌊i × from / to⌋ of the input. Its
 * decoding answers the file as the table has it (the table holds files at their own rates).
 */
class FakeOffline {
  readonly destination = {};
  source = new FakeSource();
  constructor(
    readonly channels: number,
    readonly length: number,
    readonly rate: number,
    readonly decodeAudioData: (bytes: ArrayBuffer) => Promise<FakeBuffer>
  ) {}
  createBufferSource() {
    return this.source;
  }
  async startRendering() {
    const input = this.source.buffer!;
    return new FakeBuffer(this.channels, this.length, this.rate, (ch, i) =>
      input.getChannelData(ch)[Math.floor((i * input.sampleRate) / this.rate)]
    );
  }
}

/** Ports over a table of decoded files by address; `gate` holds a file's decoding back. */
export function fakeAudio(files: Record<string, FakeBuffer>, gate: Record<string, Promise<void>> = {}) {
  const contexts: FakeContext[] = [];
  const offline: FakeOffline[] = [];
  const bytes = new Map<ArrayBuffer, string>();
  const decode = async (b: ArrayBuffer) => {
    const url = bytes.get(b)!;
    await gate[url];
    const f = files[url];
    if (!f) throw new Error('EncodingError: Decoding failed');
    return f;
  };
  const ports: PreviewAudioPorts = {
    async fetchBytes(url) {
      const b = new ArrayBuffer(1);
      bytes.set(b, url);
      return b;
    },
    createContext() {
      const ctx = new FakeContext(decode);
      contexts.push(ctx);
      return ctx as unknown as AudioContext;
    },
    createOfflineContext(channels, length, rate) {
      const o = new FakeOffline(channels, length, rate, decode);
      offline.push(o);
      return o as unknown as OfflineAudioContext;
    }
  };
  return { ports, contexts, offline };
}
