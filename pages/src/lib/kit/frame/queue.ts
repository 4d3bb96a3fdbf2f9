// Runs asynchronous jobs one after another in the order they were handed in: an import
// that arrives while another runs waits for it, so each one sees what the earlier added.

export class SerialQueue {
  #tail: Promise<unknown> = Promise.resolve();
  #pending = 0;

  /** Jobs handed in and not yet ended (the running one included). */
  get pending(): number {
    return this.#pending;
  }

  /** Runs `job` after every job handed in before it; settles with its outcome. */
  run<T>(job: () => Promise<T>): Promise<T> {
    this.#pending++;
    const result = this.#tail.then(job);
    const settle = () => {
      this.#pending--;
    };
    this.#tail = result.then(settle, settle);
    return result;
  }
}
