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
  el.dispatchEvent(new MouseEvent('mousedown', { button: 0, detail, bubbles: true }));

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
    press(t.querySelector('#nav-title')!, 2);
    press(t.querySelector('#own-button')!);
    press(t.querySelector('#header-return')!);
    bar.dispatchEvent(new MouseEvent('mousedown', { button: 2, detail: 1, bubbles: true }));
    await flush();
    expect(calls).toEqual(['plugin:window|start_dragging', 'plugin:window|internal_toggle_maximize']);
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
