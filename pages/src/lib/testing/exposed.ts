// What a page lets the end-to-end tests read of its state (through the automation hook):
// a page registers a reader under a name; reading it costs nothing until a test asks.

const readers = new Map<string, () => unknown>();

/** Registers (or replaces) the reader of `name`. */
export function exposeToAutomation(name: string, read: () => unknown): void {
  readers.set(name, read);
}

/** The state read under `name`, or null when no page registered it. */
export function readExposed(name: string): unknown {
  const read = readers.get(name);
  return read ? read() : null;
}
