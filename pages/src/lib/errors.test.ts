import { afterEach, describe, expect, it } from 'vitest';
import { progressBus } from './buses';
import { failureText, installGlobalHandlers } from './errors';

class FakeWindow extends EventTarget {}

describe('global handlers', () => {
  const offs: Array<() => void> = [];
  afterEach(() => offs.splice(0).forEach((off) => off()));

  it.each([
    ['an uncaught error', () => Object.assign(new Event('error', { cancelable: true }), { error: new Error('请选择导出位置'), message: 'Uncaught Error: 请选择导出位置' }), '请选择导出位置'],
    ['a rejected native command (bare text)', () => Object.assign(new Event('unhandledrejection', { cancelable: true }), { reason: 'forbidden path: /etc' }), 'forbidden path: /etc'],
    ['a rejection with an Error', () => Object.assign(new Event('unhandledrejection', { cancelable: true }), { reason: new Error('x') }), 'x'],
    ['a rejection with a record', () => Object.assign(new Event('unhandledrejection', { cancelable: true }), { reason: { code: 1, signal: null } }), '{"code":1,"signal":null}']
  ])('%s closes both progress dialogs and shows its text', (_n, make, shown) => {
    const win = new FakeWindow();
    const alerts: string[] = [];
    const closed: string[] = [];
    offs.push(progressBus.subscribe('CloseProgress', () => closed.push('progress')));
    offs.push(progressBus.subscribe('CloseBriefProgress', () => closed.push('brief')));
    offs.push(installGlobalHandlers(win as unknown as Window, (t) => alerts.push(t)));
    const ev = make();
    win.dispatchEvent(ev);
    expect(alerts).toEqual([shown]);
    expect(closed.sort()).toEqual(['brief', 'progress']);
    expect(ev.defaultPrevented).toBe(true);
  });

  it('shows a bare value as text', () => {
    expect(failureText('text')).toBe('text');
    expect(failureText(undefined)).toBe('发生未知错误');
  });
});
