// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import ResourcesTab from './ResourcesTab.svelte';
import { flush } from '../testing/fakes';
import type { DownloadLink } from '../web/api';

const apps: Array<Record<string, unknown>> = [];

afterEach(() => {
  for (const app of apps.splice(0)) unmount(app);
  document.body.innerHTML = '';
});

async function linesFor(make: () => Promise<DownloadLink[]>): Promise<string[]> {
  const downloads = make();
  downloads.catch(() => {});
  const target = document.createElement('div');
  document.body.appendChild(target);
  apps.push(mount(ResourcesTab, { target, props: { downloads } }));
  await flush(10);
  flushSync();
  return [...target.querySelector('#resolve-links')!.children].map((e) => (e.textContent ?? '').replace(/\s+/g, ' ').trim());
}

describe('resources tab: DaVinci Resolve links', () => {
  it.each([
    ['one button per entry', () => Promise.resolve([{ name: 'macOS', sources: [{ url: 'https://dl.example/r' }] }]), ['DaVinci Resolve 最新安装包（macOS）']],
    ['a failure without messages', () => Promise.reject(new Error('Failed to fetch')), ['加载失败']],
    ['a failure with messages', () => Promise.reject({ messages: '服务繁忙' }), ['加载失败 服务繁忙']],
    ['while waiting', () => new Promise<DownloadLink[]>(() => {}), ['加载中...']]
  ])('%s', async (_case, downloads, expected) => {
    expect(await linesFor(downloads)).toEqual(expected);
  });
});
