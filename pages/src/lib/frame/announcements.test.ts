// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Announcements from './Announcements.svelte';
import { READ_NEWS_KEY } from './news';
import { flush } from '../testing/fakes';

const apps: Array<Record<string, unknown>> = [];
const failures: string[] = [];
const day = 24 * 3600 * 1000;
const item = (n: number) => ({
  permalink: `https://news.example/${n}`,
  publishDate: new Date(Date.now() - day).toISOString(),
  expiryDate: new Date(Date.now() + day).toISOString()
});

async function show(answer: () => Promise<Response>) {
  vi.stubGlobal('fetch', vi.fn(answer));
  const target = document.createElement('div');
  document.body.appendChild(target);
  apps.push(mount(Announcements, { target, props: { onFailure: (m: string) => failures.push(m) } }));
  await flush(20);
  flushSync();
  return target;
}

const q = (s: string) => document.querySelector(s) as HTMLElement | null;
const frameLoaded = () => {
  q('#news-dialog iframe')!.dispatchEvent(new Event('load'));
  flushSync();
};
const click = (s: string) => {
  q(s)!.click();
  flushSync();
};
function tick(on: boolean) {
  const box = q('#news-confirm') as HTMLInputElement;
  box.checked = on;
  box.dispatchEvent(new Event('change', { bubbles: true }));
  flushSync();
}
const hide = () => {
  for (const app of apps.splice(0)) unmount(app);
  document.body.innerHTML = '';
};

beforeEach(() => {
  (window as unknown as { happyDOM?: { settings: { disableIframePageLoading: boolean } } }).happyDOM!.settings.disableIframePageLoading = true;
  localStorage.clear();
  failures.length = 0;
  // The frames are not loaded here: their refusals and the failure lines stay out of the log.
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  hide();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('announcements dialog', () => {
  const three = async () => new Response(JSON.stringify([item(1), item(2), item(3)]), { status: 200 });

  it('"下一条公告" shows for the first two of three only, and waits for each frame', async () => {
    await show(three);
    expect(q('#news-dialog iframe')?.getAttribute('src')).toBe('https://news.example/1');
    expect((q('#news-next') as HTMLButtonElement).disabled).toBe(true);
    frameLoaded();
    expect((q('#news-next') as HTMLButtonElement).disabled).toBe(false);
    click('#news-next');
    expect(q('#news-dialog iframe')?.getAttribute('src')).toBe('https://news.example/2');
    expect((q('#news-next') as HTMLButtonElement).disabled).toBe(true);
    frameLoaded();
    click('#news-next');
    expect(q('#news-dialog iframe')?.getAttribute('src')).toBe('https://news.example/3');
    expect(q('#news-next')).toBeNull();
    expect(localStorage.getItem(READ_NEWS_KEY)).toBeNull();
  });

  it('only ticked announcements are kept as read; the others come back on the next visit', async () => {
    await show(three);
    tick(true);
    frameLoaded();
    click('#news-next');
    expect((q('#news-confirm') as HTMLInputElement).checked).toBe(false);
    click('#news-close');
    expect(q('#news-dialog')).toBeNull();
    expect(JSON.parse(localStorage.getItem(READ_NEWS_KEY)!)).toEqual(['https://news.example/1']);

    hide();
    await show(three);
    expect(q('#news-dialog iframe')?.getAttribute('src')).toBe('https://news.example/2');
  });

  it('a failed request gives the notice and no dialog', async () => {
    await show(async () => new Response('oops', { status: 502 }));
    expect(failures).toEqual(['获取公告失败']);
    expect(q('#news-dialog')).toBeNull();
  });
});
