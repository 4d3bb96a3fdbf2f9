// The editor's keys, by physical position, and the focus that silences them.

export type EditorKeyAction = 'togglePlay' | 'home' | 'reverse' | 'split';

/** What the key handler needs to know of the focused element. */
export interface FocusedElement {
  tagName?: string;
  isContentEditable?: boolean;
  getAttribute?(name: string): string | null;
}

const CONTROL_ROLES = new Set(['slider', 'checkbox', 'radio', 'textbox', 'spinbutton', 'switch']);

/**
 * True while the focus is in a field, check box, radio button, slider or text area: the
 * editor's keys then belong to that control. Sliders drawn without an input element count
 * by their role.
 */
export function isControlFocused(el: FocusedElement | null | undefined): boolean {
  if (!el) return false;
  const tag = (el.tagName ?? '').toUpperCase();
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (el.isContentEditable) return true;
  const role = el.getAttribute?.('role');
  return role ? CONTROL_ROLES.has(role) : false;
}

/**
 * The action of a key press (its `code`) with `focused` holding the focus, or null.
 * "Space" plays or pauses, and its default action (scrolling, pressing a button) must be
 * suppressed; "Home" pauses at 0; "KeyF" flips and "KeyG" splits the clip under the
 * playhead.
 */
export function editorKeyAction(
  code: string,
  focused: FocusedElement | null | undefined
): { action: EditorKeyAction; preventDefault: boolean } | null {
  if (isControlFocused(focused)) return null;
  switch (code) {
    case 'Space':
      return { action: 'togglePlay', preventDefault: true };
    case 'Home':
      return { action: 'home', preventDefault: false };
    case 'KeyF':
      return { action: 'reverse', preventDefault: false };
    case 'KeyG':
      return { action: 'split', preventDefault: false };
    default:
      return null;
  }
}
