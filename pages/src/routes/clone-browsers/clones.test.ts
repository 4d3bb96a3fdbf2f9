// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Page from './+page.svelte';
import AlertStack from '$lib/ui/AlertStack.svelte';
import { setNativeSide } from '$lib/native';
import { loadAppInfo, platform } from '$lib/web/app';
import { stack } from '$lib/ui/alerts';
import { flush } from '$lib/testing/fakes';

type Answer = (args: Record<string, unknown>) => unknown;
let calls: Array<[string, Record<string, unknown>]> = [];
let answers: Record<string, Answer> = {};
const apps: Array<Record<string, unknown>> = [];

function render() {
  const target = document.createElement('div');
  document.body.appendChild(target);
  apps.push(mount(Page, { target }));
  apps.push(mount(AlertStack, { target }));
  flushSync();
  return target;
}

const commands = () => calls.map(([c]) => c).filter((c) => !c.startsWith('plugin:'));
const clone = (name: string) => ({ name, shortcutPath: `/home/u/Desktop/${name}.command`, userDataDir: `/d/${name}` });

beforeEach(async () => {
  calls = [];
  answers = {
    'plugin:window|is_maximized': () => false,
    'plugin:os|platform': () => 'linux',
    'plugin:app|name': () => 'Morvane',
    'plugin:app|version': () => '2.23.1',
    list_browser_clones: () => [clone('Shop')]
  };
  setNativeSide({
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const a = answers[cmd];
      if (!a) throw `Command ${cmd} not allowed by ACL`;
      return a(args);
    }
  });
  await loadAppInfo();
  platform.set('linux');
});

afterEach(() => {
  for (const app of apps.splice(0)) unmount(app);
  document.body.innerHTML = '';
  setNativeSide(null);
  vi.useRealTimers();
  stack.set([]);
});

async function settle() {
  await flush(20);
  flushSync();
}

describe('browser-clones page', () => {
  it('lists the clones on a system that is neither macOS nor Windows', async () => {
    const t = render();
    await settle();
    expect(t.querySelector('#clone-status')?.textContent).toBe('无法识别当前系统，将尝试通用模式。');
    expect([...t.querySelectorAll('.clone-card h3')].map((h) => h.textContent)).toEqual(['Shop']);
    expect(t.querySelector('.clone-card')?.textContent).toContain('沙箱位置：/d/Shop');
  });

  it('on macOS shows the notice, goes back once it is closed and never lists', async () => {
    platform.set('macos');
    const back = vi.spyOn(history, 'back').mockImplementation(() => {});
    const t = render();
    await settle();
    const entry = get(stack)[0];
    expect(entry?.title).toBe('提示');
    expect(entry?.content).toBe('本功能的macOS版本尚在开发中，请使用Windows体验。');
    expect(back).not.toHaveBeenCalled();
    entry.answer(false);
    await settle();
    expect(back).toHaveBeenCalledTimes(1);
    expect(commands()).toEqual([]);
    expect(t.querySelector('#clone-list')?.textContent).not.toContain('正在扫描');
    back.mockRestore();
  });

  it('a blank name is refused in the dialog without calling a command; a good one creates and refreshes', async () => {
    answers.create_browser_clone = () => null;
    const t = render();
    await settle();
    (t.querySelector('#clone-create') as HTMLButtonElement).click();
    flushSync();
    const input = document.querySelector('#clone-name') as HTMLInputElement;
    input.value = '   ';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    (document.querySelector('#clone-submit') as HTMLButtonElement).click();
    await settle();
    expect(document.querySelector('#clone-dialog-error')?.textContent).toBe('名称不能为空');
    expect(commands()).toEqual(['list_browser_clones']);

    input.value = ' 直播账号 B ';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(document.querySelector('#clone-dialog-error')).toBeNull();
    (document.querySelector('#clone-submit') as HTMLButtonElement).click();
    await settle();
    expect(calls.find(([c]) => c === 'create_browser_clone')?.[1]).toEqual({ name: '直播账号 B' });
    expect(document.querySelector('#clone-dialog')).toBeNull();
    expect(commands()).toEqual(['list_browser_clones', 'create_browser_clone', 'list_browser_clones']);
  });

  it('a refused creation keeps the dialog open with the refusal', async () => {
    answers.create_browser_clone = () => {
      throw '未找到 Chrome 浏览器';
    };
    const t = render();
    await settle();
    (t.querySelector('#clone-create') as HTMLButtonElement).click();
    flushSync();
    const input = document.querySelector('#clone-name') as HTMLInputElement;
    input.value = 'New';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    (document.querySelector('#clone-submit') as HTMLButtonElement).click();
    await settle();
    expect(document.querySelector('#clone-dialog-error')?.textContent).toBe('未找到 Chrome 浏览器');
    expect((document.querySelector('#clone-submit') as HTMLButtonElement).textContent?.trim()).toBe('创建');
  });

  it('a failed listing shows the red box until the polling succeeds', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let fail = true;
    answers.list_browser_clones = () => {
      if (fail) throw '读取桌面失败';
      return [];
    };
    const t = render();
    await settle();
    expect(t.querySelector('#clone-error')?.textContent).toBe('读取桌面失败');
    fail = false;
    vi.advanceTimersByTime(4000);
    await settle();
    expect(t.querySelector('#clone-error')).toBeNull();
    expect(t.querySelector('#clone-empty')?.textContent).toContain('桌面上暂未找到浏览器分身。');
  });
});
