// Keyboard focus of the open dialogs: the dialog opened last holds the focus. Tab and
// Shift+Tab cycle through its controls only, a focus that lands outside it (a click
// through, a script, the window regaining focus) is taken back, and when it closes the
// focus returns to where it was before it opened (or to the dialog below it).
//
// The mouse is already held by the dimmed layer under each dialog; without this the
// keyboard could still reach the page's buttons behind it.

const FOCUSABLE = [
  'a[href]',
  'area[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'iframe',
  'audio[controls]',
  'video[controls]',
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]'
].join(',');

/** The controls of `root` that Tab reaches, in document order. */
export function tabbables(root: Element): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => {
    if (el.tabIndex < 0) return false;
    if (el.closest('[inert]')) return false;
    // Hidden controls (display: none, collapsed parents) have no client rects in a
    // browser; test environments without layout report none either, so only an
    // explicit hidden state rules them out there.
    if (el.hidden || el.closest('[hidden]')) return false;
    const style = el.ownerDocument.defaultView?.getComputedStyle(el);
    if (style && (style.visibility === 'hidden' || style.display === 'none')) return false;
    return true;
  });
}

/**
 * Where Tab (or Shift+Tab with `back`) goes next inside a dialog whose controls are
 * `items`, from `current` (null or an element outside the dialog: from the edge).
 * Null when the dialog has no controls: the focus then stays on the dialog itself.
 */
export function nextInCycle<T>(items: readonly T[], current: T | null, back: boolean): T | null {
  if (items.length === 0) return null;
  const i = current === null ? -1 : items.indexOf(current);
  if (i < 0) return back ? items[items.length - 1] : items[0];
  const n = items.length;
  return items[(i + (back ? n - 1 : 1)) % n];
}

interface Trap {
  panel: HTMLElement;
  /** The element that had the focus when the dialog opened. */
  before: Element | null;
}

const traps: Trap[] = [];
let removeListeners: (() => void) | null = null;

function top(): Trap | undefined {
  return traps[traps.length - 1];
}

function focusInside(trap: Trap, back = false): void {
  const target = nextInCycle(tabbables(trap.panel), null, back);
  (target ?? trap.panel).focus({ preventScroll: true });
}

function onKeyDown(e: KeyboardEvent): void {
  if (e.key !== 'Tab') return;
  const trap = top();
  if (!trap) return;
  e.preventDefault();
  const active = trap.panel.ownerDocument.activeElement;
  const items = tabbables(trap.panel);
  const from = active instanceof HTMLElement && trap.panel.contains(active) ? active : null;
  const next = nextInCycle(items, from, e.shiftKey);
  (next ?? trap.panel).focus({ preventScroll: true });
}

function onFocusIn(e: FocusEvent): void {
  const trap = top();
  if (!trap) return;
  const target = e.target;
  if (target instanceof Node && trap.panel.contains(target)) return;
  focusInside(trap);
}

function listen(doc: Document): void {
  if (removeListeners) return;
  doc.addEventListener('keydown', onKeyDown, true);
  doc.addEventListener('focusin', onFocusIn, true);
  removeListeners = () => {
    doc.removeEventListener('keydown', onKeyDown, true);
    doc.removeEventListener('focusin', onFocusIn, true);
  };
}

/**
 * Holds the focus inside `panel` (a dialog that has just opened) until the answered
 * function is called (the dialog closes).
 */
export function trapFocus(panel: HTMLElement): () => void {
  const doc = panel.ownerDocument;
  if (!panel.hasAttribute('tabindex')) panel.tabIndex = -1;
  const trap: Trap = { panel, before: doc.activeElement };
  traps.push(trap);
  listen(doc);
  focusInside(trap);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const wasTop = top() === trap;
    const i = traps.indexOf(trap);
    if (i >= 0) traps.splice(i, 1);
    // A dialog that opened on top of this one and is still open keeps the focus; the
    // one it returns to later is the element this dialog had taken it from.
    const above = traps[i];
    if (above && above.before && panel.contains(above.before)) above.before = trap.before;
    const next = top();
    if (!next) {
      removeListeners?.();
      removeListeners = null;
    }
    if (!wasTop) return;
    const back = trap.before;
    if (next) {
      if (back instanceof HTMLElement && back.isConnected && next.panel.contains(back)) back.focus({ preventScroll: true });
      else focusInside(next);
    } else if (back instanceof HTMLElement && back.isConnected && back !== doc.body) {
      back.focus({ preventScroll: true });
    }
  };
}
