// @vitest-environment happy-dom
import { createRawSnippet, flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import ToolPageHeader from './ToolPageHeader.svelte';
import { setNativeSide } from '../native';
import { platform } from '../web/app';
import { flush } from '../testing/fakes';

let calls: string[] = [];
let maximized = false;
let returned = 0;
const apps: Array<Record<string, unknown>> = [];

async function render() {
  const target = document.createElement('div');
  document.body.appendChild(target);
  apps.push(
    mount(ToolPageHeader, {
      target,
      props: {
        onReturn: () => returned++,
        help: createRawSnippet(() => ({ render: () => '<p id="help-text">帮助内容</p>' })),
        children: createRawSnippet(() => ({ render: () => '<button id="own-button">导出</button>' }))
      }
    })
  );
  await flush(10);
  flushSync();
  return target;
}

const press = (el: Element, detail = 1) =>
  el.dispatchEvent(new MouseEvent('mousedown', { button: 0, detail, bubbles: true, screenX: 100, screenY: 10 }));
// The pointer moves by `dx` with `buttons` held (1: the primary button).
const move = (buttons: number, dx = 3) =>
  window.dispatchEvent(new MouseEvent('mousemove', { buttons, screenX: 100 + dx, screenY: 10, bubbles: true }));
const release = () => window.dispatchEvent(new MouseEvent('mouseup', { button: 0, bubbles: true }));

beforeEach(() => {
  calls = [];
  maximized = false;
  returned = 0;
  platform.set('linux');
  setNativeSide({
    invoke: async (cmd) => {
      calls.push(cmd);
      if (cmd === 'plugin:window|is_maximized') return maximized;
      return null;
    }
  });
});

afterEach(() => {
  for (const app of apps.splice(0)) unmount(app);
  document.body.innerHTML = '';
  setNativeSide(null);
});

describe('tool-page header', () => {
  it('shows the controls of systems other than macOS, which follow the maximised state', async () => {
    const t = await render();
    expect(t.querySelector('#win-window-controls')).not.toBeNull();
    expect(t.querySelector('#mac-window-controls')).toBeNull();
    expect(t.querySelector('[data-op="maximize"]')).not.toBeNull();

    maximized = true;
    window.dispatchEvent(new Event('resize'));
    await flush(10);
    flushSync();
    (t.querySelector('[data-op="unmaximize"]') as HTMLButtonElement).click();
    (t.querySelector('[aria-label="最小化"]') as HTMLButtonElement).click();
    (t.querySelector('[aria-label="关闭"]') as HTMLButtonElement).click();
    await flush();
    expect(calls.filter((c) => c !== 'plugin:window|is_maximized')).toEqual([
      'plugin:window|unmaximize',
      'plugin:window|minimize',
      'plugin:window|close'
    ]);
  });

  it('the bar drags the window, a double press toggles maximising, its buttons do neither', async () => {
    const t = await render();
    const bar = t.querySelector('[data-drag-region]')!;
    calls = [];
    press(t.querySelector('#nav-title')!);
    move(1);
    press(t.querySelector('#nav-title')!, 2);
    press(t.querySelector('#own-button')!);
    move(1);
    press(t.querySelector('#header-return')!);
    move(1);
    bar.dispatchEvent(new MouseEvent('mousedown', { button: 2, detail: 1, bubbles: true }));
    move(2);
    await flush();
    expect(calls).toEqual(['plugin:window|start_dragging', 'plugin:window|internal_toggle_maximize']);
  });

  // The drag starts only when the pointer moves with the button held: a click without
  // movement, or a move after the button was let go, leaves the window where it is.
  it('a press drags only once the pointer moves with the button held', async () => {
    const t = await render();
    const title = t.querySelector('#nav-title')!;
    const cases: Array<{ what: string; steps: Array<() => void>; drags: boolean }> = [
      { what: 'click without movement', steps: [() => press(title), release, () => move(1, 30)], drags: false },
      { what: 'movement with the button held', steps: [() => press(title), () => move(1, 5)], drags: true },
      { what: 'a move that reports no button', steps: [() => press(title), () => move(0, 5), () => move(1, 9)], drags: false },
      { what: 'held but not moved yet', steps: [() => press(title), () => move(1, 0)], drags: false }
    ];
    for (const c of cases) {
      calls = [];
      for (const step of c.steps) step();
      release();
      await flush();
      expect(calls, c.what).toEqual(c.drags ? ['plugin:window|start_dragging'] : []);
      // One press starts at most one drag.
      move(1, 50);
      await flush();
      expect(calls.length, c.what).toBe(c.drags ? 1 : 0);
    }
  });

  it('"返回" calls the page\'s handler; "常见问题" shows the page\'s help', async () => {
    const t = await render();
    (t.querySelector('#header-return') as HTMLButtonElement).click();
    expect(returned).toBe(1);
    expect(document.querySelector('#help-text')).toBeNull();
    (t.querySelector('#header-help') as HTMLButtonElement).click();
    flushSync();
    expect(document.querySelector('#header-help-dialog #help-text')?.textContent).toBe('帮助内容');
    expect(t.querySelector('#own-button')).not.toBeNull();
  });

  it('on macOS the round controls sit left, hidden while the window fills the screen', async () => {
    const happy = (window as unknown as { happyDOM: { setViewport(v: { width: number; height: number }): void } }).happyDOM;
    happy.setViewport({ width: screen.width - 100, height: screen.height - 100 });
    platform.set('macos');
    const t = await render();
    expect(t.querySelector('#mac-window-controls')).not.toBeNull();
    expect(t.querySelector('#win-window-controls')).toBeNull();
    happy.setViewport({ width: screen.width, height: screen.height });
    window.dispatchEvent(new Event('resize'));
    flushSync();
    expect(t.querySelector('#mac-window-controls')).toBeNull();
  });
});
