// Key predicates and the workspace's key rules: the keys a page acts on are ignored while
// the focus is in a text area or any input element (check boxes and radios included).

type KeyLike = Pick<KeyboardEvent, 'key'>;

/** "Enter" or space: keys that activate a focused row. */
export function isActivationKey(event: KeyLike): boolean {
  return event.key === 'Enter' || event.key === ' ';
}

export function isEnterKey(event: KeyLike): boolean {
  return event.key === 'Enter';
}

/** True when a key press belongs to a form control rather than to the page. */
export function isTypingTarget(target: EventTarget | null): boolean {
  const el = target as { tagName?: unknown } | null;
  const tag = typeof el?.tagName === 'string' ? el.tagName.toUpperCase() : '';
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

/** Handlers by `KeyboardEvent.code` ("Space", "Home", "KeyF", ...). */
export type KeyHandlers = Partial<Record<string, (event: KeyboardEvent) => void>>;

/**
 * Listens to key presses on the window for a workspace; answers the function that stops.
 * A handled key's default action is suppressed (Space would scroll, Home would jump).
 */
export function listenWorkspaceKeys(handlers: KeyHandlers, target: Pick<Window, 'addEventListener' | 'removeEventListener'> = window): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (isTypingTarget(event.target)) return;
    const fn = handlers[event.code];
    if (!fn) return;
    event.preventDefault();
    fn(event);
  };
  target.addEventListener('keydown', onKey as EventListener);
  return () => target.removeEventListener('keydown', onKey as EventListener);
}
