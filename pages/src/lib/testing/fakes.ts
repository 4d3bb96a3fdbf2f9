// Test doubles shared by the frame's tests: a clock driven by hand and a native side
// that answers from a table and delivers channel events.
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
 * A video element for stores that make their own preview video: it records its source
 * and whether it was released, and `loaded()` fires "loadedmetadata" with its size.
 */
export class FakeVideoElement extends EventTarget {
  src = '';
  crossOrigin: string | null = null;
  preload = '';
  muted = false;
  currentTime = 5;
  videoWidth = 1920;
  videoHeight = 1080;
  released = false;
  pause() {}
  load() {}
  removeAttribute(name: string) {
    if (name === 'src') this.released = true;
  }
  loaded() {
    this.dispatchEvent(new Event('loadedmetadata'));
  }
}
