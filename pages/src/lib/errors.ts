// Failures nobody caught end here: the root layout installs the two global handlers,
// which close both progress dialogs and show the failure's message as plain text in the
// web view's alert box. Page code reports its own failures by throwing (or rejecting)
// with a Chinese text and letting it reach these handlers.
import { errorText } from './native';
import { briefProgressDialog, progressDialog } from './ui/progress';

/** The text a failure is shown with: an error's message, or a bare value as text. */
export function failureText(reason: unknown): string {
  if (reason === undefined) return '发生未知错误';
  if (reason && typeof reason === 'object' && !(reason instanceof Error) && !('message' in reason)) {
    try {
      return JSON.stringify(reason);
    } catch {
      return String(reason);
    }
  }
  return errorText(reason);
}

function showFailure(reason: unknown, alertFn: (text: string) => void): void {
  briefProgressDialog.close();
  progressDialog.close();
  alertFn(failureText(reason));
}

/** How long after the document starts to leave its failures stay unshown (a navigation that does not happen). */
export const LEAVING_MS = 5000;

/**
 * Installs the handlers for uncaught errors and unhandled rejections on `win`
 * (the window by default); answers the function that removes them.
 *
 * While the document is being left (a reload or a load of another address), the web view
 * cancels what the old page still fetches, and the page's pending module imports fail
 * ("Importing a module script failed."): those failures are not the user's to see, and an
 * alert then would hold the window up before the next page. They are dropped until the
 * page shows again or LEAVING_MS have passed.
 */
export function installGlobalHandlers(
  win: Pick<Window, 'addEventListener' | 'removeEventListener'> = window,
  alertFn: (text: string) => void = (t) => window.alert(t),
  clock: { setTimeout(fn: () => void, ms: number): unknown } = globalThis
): () => void {
  let leaving = false;
  const onError = (e: ErrorEvent) => {
    e.preventDefault();
    if (!leaving) showFailure(e.error !== undefined && e.error !== null ? e.error : e.message, alertFn);
  };
  const onRejection = (e: PromiseRejectionEvent) => {
    e.preventDefault();
    if (!leaving) showFailure(e.reason, alertFn);
  };
  const onLeave = () => {
    leaving = true;
    clock.setTimeout(() => (leaving = false), LEAVING_MS);
  };
  const onShow = () => (leaving = false);
  win.addEventListener('error', onError as EventListener);
  win.addEventListener('unhandledrejection', onRejection as EventListener);
  win.addEventListener('beforeunload', onLeave);
  win.addEventListener('pagehide', onLeave);
  win.addEventListener('pageshow', onShow);
  return () => {
    win.removeEventListener('error', onError as EventListener);
    win.removeEventListener('unhandledrejection', onRejection as EventListener);
    win.removeEventListener('beforeunload', onLeave);
    win.removeEventListener('pagehide', onLeave);
    win.removeEventListener('pageshow', onShow);
  };
}

/**
 * Hands a failure to the global handlers from code that must not stop (an event
 * callback, a request whose answer nobody waits for).
 */
export function reportFailure(reason: unknown): void {
  Promise.reject(reason instanceof Error ? reason : new Error(failureText(reason)));
}
