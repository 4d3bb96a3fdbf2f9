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

/**
 * Installs the handlers for uncaught errors and unhandled rejections on `win`
 * (the window by default); answers the function that removes them.
 */
export function installGlobalHandlers(
  win: Pick<Window, 'addEventListener' | 'removeEventListener'> = window,
  alertFn: (text: string) => void = (t) => window.alert(t)
): () => void {
  const onError = (e: ErrorEvent) => {
    e.preventDefault();
    showFailure(e.error !== undefined && e.error !== null ? e.error : e.message, alertFn);
  };
  const onRejection = (e: PromiseRejectionEvent) => {
    e.preventDefault();
    showFailure(e.reason, alertFn);
  };
  win.addEventListener('error', onError as EventListener);
  win.addEventListener('unhandledrejection', onRejection as EventListener);
  return () => {
    win.removeEventListener('error', onError as EventListener);
    win.removeEventListener('unhandledrejection', onRejection as EventListener);
  };
}

/**
 * Hands a failure to the global handlers from code that must not stop (an event
 * callback, a request whose answer nobody waits for).
 */
export function reportFailure(reason: unknown): void {
  Promise.reject(reason instanceof Error ? reason : new Error(failureText(reason)));
}
