// Small helpers over the document.

/** A custom property of the document root's computed style ("--seek-bar-bg"), trimmed. */
export function readStyleVariable(name: string, doc: Document = document): string {
  return getComputedStyle(doc.documentElement).getPropertyValue(name).trim();
}

/** A fresh identifier for linking a label with its input. */
export function freshId(prefix: string): string {
  const uuid = typeof globalThis.crypto?.randomUUID === 'function' ? globalThis.crypto.randomUUID() : String(Math.random()).slice(2);
  return `${prefix}-${uuid}`;
}
