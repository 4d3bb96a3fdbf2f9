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

  it('drops the failures of a page that is being left, until it shows again or the wait ends', () => {
    const win = new FakeWindow();
    const alerts: string[] = [];
    const timers: Array<() => void> = [];
    offs.push(installGlobalHandlers(win as unknown as Window, (t) => alerts.push(t), { setTimeout: (fn) => timers.push(fn) }));
    const importFailed = () => Object.assign(new Event('unhandledrejection', { cancelable: true }), { reason: new TypeError('Importing a module script failed.') });
    for (const leave of ['beforeunload', 'pagehide']) {
      win.dispatchEvent(new Event(leave));
      const ev = importFailed();
      win.dispatchEvent(ev);
      expect(ev.defaultPrevented).toBe(true);
      expect(alerts).toEqual([]);
      win.dispatchEvent(new Event('pageshow'));
    }
    win.dispatchEvent(importFailed());
    expect(alerts).toEqual(['Importing a module script failed.']);
    // A navigation that never happens: failures are shown again once the wait is over.
    win.dispatchEvent(new Event('beforeunload'));
    win.dispatchEvent(importFailed());
    timers.forEach((t) => t());
    win.dispatchEvent(importFailed());
    expect(alerts).toHaveLength(2);
  });

  it('shows a bare value as text', () => {
    expect(failureText('text')).toBe('text');
    expect(failureText(undefined)).toBe('发生未知错误');
  });
});
