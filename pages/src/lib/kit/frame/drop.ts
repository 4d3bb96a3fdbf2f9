// Files and folders dropped on the window: the native side reports the drag's entry, the
// drop with its paths, and the leave, as events of the pages.
import { listen } from '../../native';

export const DRAG_ENTER = 'morvane://drag-enter';
export const DRAG_DROP = 'morvane://drag-drop';
export const DRAG_LEAVE = 'morvane://drag-leave';

/** Where a drop happened, in the web view's pixels from its top-left corner. */
export interface DropPosition {
  x: number;
  y: number;
}

export interface DropHandlers {
  enter(): void;
  /** The dropped paths, and the drop's position when the native side reported one. */
  drop(paths: string[], position: DropPosition | null): void;
  leave(): void;
}

/** The paths of a drop event's payload (texts only). */
export function droppedPaths(payload: unknown): string[] {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string' && p !== '') : [];
}

/** The position of a drop event's payload, or null without finite coordinates. */
export function dropPosition(payload: unknown): DropPosition | null {
  const p = (payload as { position?: { x?: unknown; y?: unknown } } | null)?.position;
  const x = p?.x;
  const y = p?.y;
  return typeof x === 'number' && typeof y === 'number' && Number.isFinite(x) && Number.isFinite(y) ? { x, y } : null;
}

/**
 * The drop target under a position: the value of the nearest element there that carries
 * "data-drop-area" (an empty text for the attribute without value), or null for none.
 */
export function dropAreaAt(position: DropPosition | null, doc: Pick<Document, 'elementFromPoint'> = document): string | null {
  if (!position) return null;
  const el = doc.elementFromPoint(position.x, position.y)?.closest('[data-drop-area]');
  return el ? (el.getAttribute('data-drop-area') ?? '') : null;
}

/** Listens for drags on the window; answers the function that stops listening. */
export function listenDrops(handlers: DropHandlers, listenFn: typeof listen = listen): () => void {
  let stopped = false;
  const offs: Array<() => void> = [];
  const add = (event: string, fn: (payload: unknown) => void) =>
    listenFn(event, (e) => fn(e.payload)).then((off) => (stopped ? off() : offs.push(off)));
  void add(DRAG_ENTER, () => handlers.enter());
  void add(DRAG_DROP, (p) => {
    const paths = droppedPaths(p);
    if (paths.length > 0) handlers.drop(paths, dropPosition(p));
    else handlers.leave();
  });
  void add(DRAG_LEAVE, () => handlers.leave());
  return () => {
    stopped = true;
    offs.splice(0).forEach((off) => off());
  };
}
