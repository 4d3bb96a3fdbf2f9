// A small named-event emitter: listeners are kept per event name and called in the
// order they were registered; a listener registered with `once` is removed before it
// is called. A listener that throws stops the delivery and its failure goes to the
// caller (from an event callback of the web view: to the global handlers).

export type Listener<T = unknown> = (value: T) => void;

export class Emitter<Events extends Record<string, unknown> = Record<string, unknown>> {
  #listeners = new Map<keyof Events, Array<{ fn: Listener<never>; once: boolean }>>();

  on<K extends keyof Events>(event: K, fn: Listener<Events[K]>): this {
    const list = this.#listeners.get(event) ?? [];
    list.push({ fn: fn as Listener<never>, once: false });
    this.#listeners.set(event, list);
    return this;
  }

  once<K extends keyof Events>(event: K, fn: Listener<Events[K]>): this {
    const list = this.#listeners.get(event) ?? [];
    list.push({ fn: fn as Listener<never>, once: true });
    this.#listeners.set(event, list);
    return this;
  }

  off<K extends keyof Events>(event: K, fn: Listener<Events[K]>): this {
    const list = this.#listeners.get(event);
    if (!list) return this;
    const i = list.findIndex((l) => l.fn === (fn as Listener<never>));
    if (i >= 0) list.splice(i, 1);
    return this;
  }

  /** Subscribes and answers the function that unsubscribes (handy in components). */
  subscribe<K extends keyof Events>(event: K, fn: Listener<Events[K]>): () => void {
    this.on(event, fn);
    return () => this.off(event, fn);
  }

  emit<K extends keyof Events>(event: K, ...value: undefined extends Events[K] ? [Events[K]?] : [Events[K]]): void {
    const list = this.#listeners.get(event);
    if (!list || list.length === 0) return;
    for (const entry of [...list]) {
      if (entry.once) {
        const i = list.indexOf(entry);
        if (i < 0) continue;
        list.splice(i, 1);
      } else if (!list.includes(entry)) {
        continue;
      }
      (entry.fn as Listener<unknown>)(value[0]);
    }
  }

  listenerCount(event: keyof Events): number {
    return this.#listeners.get(event)?.length ?? 0;
  }
}
