// Test doubles shared by the frame's tests: a clock driven by hand and a native side
// that answers from a table and delivers channel events.
import type { ExportResult, Progress } from '../buses';
import type { ToolPagePorts } from '../kit/frame/ports';
import { quietProgress, testFramePorts } from '../kit/frame/testing';
import type { Media, VideoStream } from '../media/types';
import type { StartBridge } from '../startup/bridge';
import type { Clock } from '../startup/clock';

export async function flush(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export class FakeClock implements Clock {
  now = 0;
  #timers: Array<{ id: number; at: number; fn: () => void }> = [];
  #next = 1;

  setTimeout(fn: () => void, ms: number): unknown {
    const id = this.#next++;
    this.#timers.push({ id, at: this.now + ms, fn });
    return id;
  }

  clearTimeout(handle: unknown): void {
    this.#timers = this.#timers.filter((t) => t.id !== handle);
  }

  get pending(): number {
    return this.#timers.length;
  }

  /** Moves the time on, running each timer that falls due (and what its promises do). */
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    await flush();
    for (;;) {
      this.#timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const t = this.#timers[0];
      if (!t || t.at > end) break;
      this.#timers.shift();
      this.now = t.at;
      t.fn();
      await flush();
    }
    this.now = end;
    await flush();
  }
}

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements StartBridge {
  calls: Array<[string, Record<string, unknown>]> = [];
  listeners = new Map<string, Array<(payload: unknown) => void>>();

  constructor(public answers: Record<string, Answer> = {}) {}

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push([cmd, args]);
    const answer = this.answers[cmd];
    if (!answer) return Promise.reject(`Command ${cmd} not allowed by ACL`);
    try {
      return Promise.resolve(answer(args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    const list = this.listeners.get(event) ?? [];
    list.push(handler);
    this.listeners.set(event, list);
    return () => {
      const l = this.listeners.get(event) ?? [];
      this.listeners.set(
        event,
        l.filter((h) => h !== handler)
      );
    };
  }

  /** Delivers {event: kind, data} on a channel, as a plug-in does. */
  send(channel: string, kind: string, data?: unknown): void {
    for (const h of [...(this.listeners.get(channel) ?? [])]) h({ event: kind, data });
  }

  commands(): string[] {
    return this.calls.map(([c]) => c);
  }

  argsOf(cmd: string): Record<string, unknown> | undefined {
    return this.calls.find(([c]) => c === cmd)?.[1];
  }
}

/**
 * A video element for stores that make their own preview video: records its source and
 * loading settings, plays and pauses with their events (or refuses to play when `refuse` is
 * set), and remembers being released (its source dropped). `loaded()` fires the metadata event.
 */
export class FakeVideoElement extends EventTarget {
  src = '';
  crossOrigin: string | null = null;
  preload = '';
  muted = true;
  paused = true;
  currentTime = 5;
  videoWidth = 1920;
  videoHeight = 1080;
  released = false;
  refuse = false;
  play(): Promise<void> {
    if (this.refuse) return Promise.reject(new Error('NotAllowedError'));
    this.paused = false;
    this.dispatchEvent(new Event('play'));
    return Promise.resolve();
  }
  pause(): void {
    this.paused = true;
    this.dispatchEvent(new Event('pause'));
  }
  load(): void {}
  removeAttribute(name: string): void {
    if (name === 'src') this.released = true;
  }
  loaded(): void {
    this.dispatchEvent(new Event('loadedmetadata'));
  }
}

/** A factory of `FakeVideoElement`s that keeps every one it made, in order. */
export function fakeVideos(): { made: FakeVideoElement[]; create: () => HTMLVideoElement } {
  const made: FakeVideoElement[] = [];
  return {
    made,
    create: () => {
      const v = new FakeVideoElement();
      made.push(v);
      return v as unknown as HTMLVideoElement;
    }
  };
}

/** A video record as an import answers it: /m/<id>.mp4, with a first video stream when a size is given. */
export function fakeMedia(id: string, { dir = '/m', width = 0, height = 0, duration = 2 } = {}): Media {
  return {
    id, type: 'video', infoSum: '', audioCount: 1, videoCount: 1, audioCaches: null,
    original: { absPath: `${dir}/${id}.mp4`, dir, base: `${id}.mp4`, ext: '.mp4', name: id, size: 1 },
    info: { format: { duration }, audioStreams: [], videoStreams: width && height ? [{ width, height } as VideoStream] : [] }
  };
}

/**
 * The page frame's ports of a tool page's store: the imports answer `imports` in turn, the
 * export folder "/exports" exists, the output mode is "flat"; the batch's progress updates
 * and published results are kept.
 */
export function fakeToolPagePorts(imports: Media[][]): { ports: ToolPagePorts; updates: Progress[]; published: ExportResult[] } {
  const updates: Progress[] = [];
  const published: ExportResult[] = [];
  let next = 0;
  const ports = testFramePorts(() => imports[next++] ?? [], { toSrc: (p) => 'asset://' + p });
  ports.batch = {
    ...ports.batch,
    progress: { ...quietProgress, update: (p) => updates.push(p) },
    publish: (_e, r) => published.push(r)
  };
  return { ports, updates, published };
}
