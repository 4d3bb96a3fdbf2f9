// The frameless window's own controls: the navigation bars drag the window, a double
// click toggles maximising, and the control buttons call the window operations. A close
// request of the window manager (its close button, Alt+F4) takes the close button's path.
import { invoke, isNative, listen, type UnlistenFn } from '../native';
import { reportFailure } from '../errors';
import { BATCH_RUNNING_TEXT, batchRunning } from '../kit/frame/batch';
import { alerts } from '../ui/alerts';

/** Calls a window operation; outside the application nothing happens. */
export function windowOp<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T | undefined> {
  if (!isNative()) return Promise.resolve(undefined);
  return invoke<T>('plugin:window|' + op, args);
}

const INTERACTIVE = 'button, a, input, select, textarea, label, [role="button"], [data-no-drag]';

/**
 * Mouse-down handler of a drag region: a second press in quick succession toggles
 * maximising; otherwise the window is dragged once the pointer moves with the primary
 * button still held. A click without movement starts no drag (the window would follow
 * the pointer after the button was already released). Presses on controls inside the
 * region are left to them.
 */
export function onDragRegionMouseDown(e: MouseEvent): void {
  if (e.button !== 0) return;
  const target = e.target as Element | null;
  if (target && typeof target.closest === 'function' && target.closest(INTERACTIVE)) return;
  if (e.detail === 2) {
    windowOp('internal_toggle_maximize').catch((err) => console.error('window internal_toggle_maximize:', err));
    return;
  }
  const view = (target?.ownerDocument?.defaultView ?? window) as Window;
  const startX = e.screenX;
  const startY = e.screenY;
  const end = () => {
    view.removeEventListener('mousemove', onMove, true);
    view.removeEventListener('mouseup', end, true);
    view.removeEventListener('blur', end);
  };
  const onMove = (m: MouseEvent) => {
    if ((m.buttons & 1) === 0) return end();
    if (m.screenX === startX && m.screenY === startY) return;
    end();
    windowOp('start_dragging').catch((err) => console.error('window start_dragging:', err));
  };
  view.addEventListener('mousemove', onMove, true);
  view.addEventListener('mouseup', end, true);
  view.addEventListener('blur', end);
}

/**
 * Runs a control's operation; a failure reaches the global handler. The close button
 * refuses while a batch delivery runs: closing would end it halfway.
 */
export function runWindowOp(op: string, args: Record<string, unknown> = {}): void {
  if (op === 'close' && batchRunning()) {
    void alerts.error({ title: BATCH_RUNNING_TEXT });
    return;
  }
  windowOp(op, args).catch(reportFailure);
}

/** The native side's event for a close request of the window manager. */
export const CLOSE_REQUESTED = 'morvane://close-requested';

/**
 * Makes a close request of the window manager go the close button's way: refused while a
 * batch runs, else the window closes. While nothing listens (before the pages have set
 * this up) the native side closes the window itself. Returns the unsubscribe function.
 */
export function listenCloseRequests(): Promise<UnlistenFn> {
  return listen(CLOSE_REQUESTED, () => runWindowOp('close'));
}
