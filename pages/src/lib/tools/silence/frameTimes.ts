// Durations of the editor's display frames (milliseconds): the last few thousand are kept,
// so the work per frame can be read while the editor runs (the benchmarks do).

export class FrameTimes {
  readonly #values: Float64Array;
  #count = 0;

  constructor(capacity = 4096) {
    this.#values = new Float64Array(Math.max(1, capacity));
  }

  add(ms: number): void {
    if (!Number.isFinite(ms)) return;
    this.#values[this.#count % this.#values.length] = ms;
    this.#count++;
  }

  clear(): void {
    this.#count = 0;
  }

  /** How many durations were added since the last `clear`. */
  get count(): number {
    return this.#count;
  }

  /** The kept durations, oldest first. */
  values(): number[] {
    const n = Math.min(this.#count, this.#values.length);
    const start = this.#count - n;
    const out: number[] = [];
    for (let i = start; i < this.#count; i++) out.push(this.#values[i % this.#values.length]);
    return out;
  }
}

/** The p-quantile (0..1) of some numbers, by the nearest rank; NaN for none. */
export function quantile(values: readonly number[], p: number): number {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1));
  return sorted[rank];
}
