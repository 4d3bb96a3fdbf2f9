// The frameless window's own controls: the navigation bars drag the window, a double
// click toggles maximising, and the control buttons call the window operations.
import { invoke, isNative } from '../native';
import { reportFailure } from '../errors';

/** Calls a window operation; outside the application nothing happens. */
export function windowOp<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T | undefined> {
  if (!isNative()) return Promise.resolve(undefined);
  return invoke<T>('plugin:window|' + op, args);
}

const INTERACTIVE = 'button, a, input, select, textarea, label, [role="button"], [data-no-drag]';

/**
 * Mouse-down handler of a drag region: the primary button drags the window, a second
 * press in quick succession toggles maximising. Presses on controls inside the region
 * are left to them.
 */
export function onDragRegionMouseDown(e: MouseEvent): void {
  if (e.button !== 0) return;
  const target = e.target as Element | null;
  if (target && typeof target.closest === 'function' && target.closest(INTERACTIVE)) return;
  const op = e.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging';
  windowOp(op).catch((err) => console.error(`window ${op}:`, err));
}

/** Runs a control's operation; a failure reaches the global handler. */
export function runWindowOp(op: string, args: Record<string, unknown> = {}): void {
  windowOp(op, args).catch(reportFailure);
}
