// Redrawing the chapters' combinations while the user types: at most one run per interval.
// The first request after a quiet spell runs on the next turn of the event loop (requests
// of the same turn share it); requests during the interval that follows are gathered into
// one run at its end.
import type { Clock } from '../../startup/clock';

export const REDRAW_INTERVAL_MS = 100;

export class Throttle {
  #timer: unknown = null;
  #phase: 'idle' | 'queued' | 'cooling' = 'idle';
  #dirty = false;

  constructor(
    private readonly run: () => void,
    private readonly clock: Clock,
    private readonly interval = REDRAW_INTERVAL_MS
  ) {}

  request(): void {
    if (this.#phase === 'idle') {
      this.#phase = 'queued';
      this.#timer = this.clock.setTimeout(() => this.#fire(), 0);
    } else if (this.#phase === 'cooling') {
      this.#dirty = true;
    }
  }

  /** Runs a pending request now (before something reads what the run makes). */
  flush(): void {
    if (this.#phase === 'queued' || (this.#phase === 'cooling' && this.#dirty)) {
      this.clock.clearTimeout(this.#timer);
      this.#fire();
    }
  }

  /** Drops a pending request; nothing runs after this. */
  dispose(): void {
    this.clock.clearTimeout(this.#timer);
    this.#timer = null;
    this.#phase = 'idle';
    this.#dirty = false;
  }

  #fire(): void {
    this.#phase = 'cooling';
    this.#dirty = false;
    try {
      this.run();
    } finally {
      this.#timer = this.clock.setTimeout(() => {
        if (this.#dirty) this.#fire();
        else this.#phase = 'idle';
      }, this.interval);
    }
  }
}
