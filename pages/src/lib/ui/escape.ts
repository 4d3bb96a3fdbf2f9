// While any dialog component is on the page, the Escape key does nothing: no dialog
// closes by it and the web view's own handling of it is suppressed.
let holders = 0;
let remove: (() => void) | null = null;

function onKey(e: KeyboardEvent): void {
  if (e.key === 'Escape' || e.key === 'Esc') {
    e.preventDefault();
    e.stopPropagation();
  }
}

/** Takes the Escape key for as long as the answered function has not been called. */
export function holdEscape(doc: Document = document): () => void {
  if (holders++ === 0) {
    doc.addEventListener('keydown', onKey, true);
    remove = () => doc.removeEventListener('keydown', onKey, true);
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (--holders === 0) {
      remove?.();
      remove = null;
    }
  };
}
