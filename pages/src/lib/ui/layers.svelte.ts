// The stacking of open dialogs: every dialog that opens lies above all dialogs that opened
// before it, wherever the components sit in the page (a page's own dialog can come later
// in the document than one that opens after it). Layers start above the page; the
// notices (z-index 100) stay above the dialogs.
const BASE = 50;

let order = $state<symbol[]>([]);

/** Puts a dialog above every open one (it has just opened). */
export function raise(dialog: symbol): void {
  order = [...order.filter((d) => d !== dialog), dialog];
}

/** Takes a dialog out of the stacking (it has closed). */
export function lower(dialog: symbol): void {
  order = order.filter((d) => d !== dialog);
}

/** The z-index of a dialog: higher for a later opening. */
export function layer(dialog: symbol): number {
  return BASE + Math.max(0, order.indexOf(dialog));
}
