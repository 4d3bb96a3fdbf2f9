// Reloading, printing, history navigation by keys, the context menu and pinch zoom are
// not available in the application's window.

export interface KeyLike {
  key: string;
  keyCode?: number;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
}

/** True for the keys the window swallows. */
export function isBlockedKey(e: KeyLike): boolean {
  const key = e.key ?? '';
  const code = e.keyCode ?? 0;
  if (key === 'F5' || code === 116) return true;
  if (e.ctrlKey || e.metaKey) {
    if (key === 'r' || key === 'R' || code === 82) return true;
    if (key === 'p' || key === 'P' || code === 80) return true;
  }
  if ((e.altKey || e.metaKey) && (key === 'ArrowLeft' || key === 'ArrowRight')) return true;
  return false;
}

const GESTURES = ['gesturestart', 'gesturechange', 'gestureend'];

/** Installs the blockers on the document; answers the function that removes them. */
export function installInputBlockers(doc: Document = document): () => void {
  const swallow = (e: Event) => e.preventDefault();
  const onKey = (e: KeyboardEvent) => {
    if (isBlockedKey(e)) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  doc.addEventListener('contextmenu', swallow);
  doc.addEventListener('keydown', onKey, true);
  for (const g of GESTURES) doc.addEventListener(g, swallow);
  return () => {
    doc.removeEventListener('contextmenu', swallow);
    doc.removeEventListener('keydown', onKey, true);
    for (const g of GESTURES) doc.removeEventListener(g, swallow);
  };
}

const kept = new WeakSet<Document>();

/** Installs the blockers on the document for good (once per document). */
export function keepInputBlockers(doc: Document = document): void {
  if (kept.has(doc)) return;
  kept.add(doc);
  installInputBlockers(doc);
}
