import { describe, expect, it } from 'vitest';
import { editorKeyAction, isControlFocused } from './keys';

const el = (tagName: string, role?: string, isContentEditable = false) => ({
  tagName,
  isContentEditable,
  getAttribute: (n: string) => (n === 'role' ? (role ?? null) : null)
});

describe('editor keys', () => {
  it.each([
    ['Space', null, 'togglePlay', true],
    ['Home', null, 'home', false],
    ['KeyF', el('BODY'), 'reverse', false],
    ['KeyG', el('BUTTON'), 'split', false]
  ])('%s with focus on %j', (code, focused, action, preventDefault) => {
    expect(editorKeyAction(code, focused)).toEqual({ action, preventDefault });
  });

  it.each([
    ['a number field', el('INPUT')],
    ['a check box or radio button', el('input')],
    ['a text area', el('TEXTAREA')],
    ['a slider drawn without an input', el('SPAN', 'slider')],
    ['an editable element', el('DIV', undefined, true)]
  ])('does nothing while %s has the focus', (_, focused) => {
    for (const code of ['Space', 'Home', 'KeyF', 'KeyG']) expect(editorKeyAction(code, focused)).toBeNull();
    expect(isControlFocused(focused)).toBe(true);
  });

  it('ignores other keys', () => {
    expect(editorKeyAction('KeyH', null)).toBeNull();
    expect(editorKeyAction('Enter', null)).toBeNull();
  });
});
