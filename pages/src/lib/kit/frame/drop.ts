// Files and folders dropped on the window: the native side reports the drag's entry, the
// drop with its paths, and the leave, as events of the pages.
import { listen } from '../../native';

export const DRAG_ENTER = 'morvane://drag-enter';
export const DRAG_DROP = 'morvane://drag-drop';
export const DRAG_LEAVE = 'morvane://drag-leave';

export interface DropHandlers {
  enter(): void;
  drop(paths: string[]): void;
  leave(): void;
}

/** The paths of a drop event's payload (texts only). */
export function droppedPaths(payload: unknown): string[] {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string' && p !== '') : [];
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
    if (paths.length > 0) handlers.drop(paths);
    else handlers.leave();
  });
  void add(DRAG_LEAVE, () => handlers.leave());
  return () => {
    stopped = true;
    offs.splice(0).forEach((off) => off());
  };
}
