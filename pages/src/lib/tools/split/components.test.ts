// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Media } from '../../media/types';
import { testFramePorts } from '../../kit/frame/testing';
import ClipListPanel from './ClipListPanel.svelte';
import { SplitStore } from './store.svelte';

vi.mock('../../errors', () => ({ reportFailure: vi.fn() }));
import { reportFailure } from '../../errors';

function media(id: string, duration: number): Media {
  return {
    id, type: 'video', infoSum: '', audioCount: 1, videoCount: 1, audioCaches: null,
    original: { absPath: `/m/${id}.mp4`, dir: '/m', base: `${id}.mp4`, ext: '.mp4', name: id, size: 1 },
    info: { format: { duration }, audioStreams: [], videoStreams: [] }
  };
}

async function storeWith(...durations: number[]) {
  const ports = testFramePorts(() => durations.map((d, i) => media(`f${i}`, d)));
  const store = new SplitStore({ ports });
  await store.importAssets(['/m']);
  return store;
}

let app: Record<string, unknown> | null = null;
function render(store: SplitStore) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  app = mount(ClipListPanel, { target, props: { store } });
  flushSync();
  const $ = <T extends Element = HTMLElement>(css: string) => target.querySelector<T>(css);
  const commit = (id: string, text: string) => {
    const input = $<HTMLInputElement>('#' + id)!;
    input.value = text;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
  };
  const click = (css: string) => {
    $(css)!.click();
    flushSync();
  };
  const buttonNamed = (text: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!;
  return { target, $, commit, click, buttonNamed };
}

beforeEach(() => vi.mocked(reportFailure).mockClear());
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

describe('clip list panel and interval dialog', () => {
  it('opens the dialog while no interval is set; 50 ms typed below the field’s limit is taken', async () => {
    const store = await storeWith(1);
    const ui = render(store);
    expect(ui.$('#interval-dialog')).not.toBeNull();
    ui.commit('interval-ms', '50');
    ui.click('[data-interval-confirm]');
    expect(ui.$('#interval-dialog')).toBeNull();
    expect([store.intervalDuration, store.currentTask!.clips.length]).toEqual([0.05, 20]);
    expect(ui.$('[data-interval-summary]')!.textContent!.trim()).toBe('当前参数 每 0:00:050 切分一段，共 20 段');
  });

  it('keeps the dialog open on a refusal and "取消" leaves the interval as it was', async () => {
    const store = await storeWith(25);
    store.applyInterval({ min: 0, sec: 10, ms: 0 });
    const ui = render(store);
    expect(ui.$('#interval-dialog')).toBeNull();
    ui.buttonNamed('重新切分').click();
    flushSync();
    expect(ui.$<HTMLInputElement>('#interval-sec')!.value).toBe('10');
    ui.commit('interval-sec', '');
    ui.click('[data-interval-confirm]');
    expect(vi.mocked(reportFailure).mock.calls.map(([e]) => (e as Error).message)).toEqual(['请输入有效的数值']);
    expect(ui.$('#interval-dialog')).not.toBeNull();
    ui.buttonNamed('取消').click();
    flushSync();
    expect([ui.$('#interval-dialog'), store.args, store.currentTask!.clips.length]).toEqual([null, { min: 0, sec: 10, ms: 0 }, 3]);
  });

  it('a row or its check box moves the position to the clip’s start; the box also toggles the clip', async () => {
    const store = await storeWith(25);
    store.applyInterval({ min: 0, sec: 10, ms: 0 });
    const ui = render(store);
    const rows = ui.target.querySelectorAll<HTMLElement>('[data-clip-index]');
    expect([...rows].map((r) => r.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
      '片段 1 00:00 ~ 00:10',
      '片段 2 00:10 ~ 00:20',
      '片段 3 00:20 ~ 00:25'
    ]);
    rows[2].click();
    flushSync();
    expect([store.currentTime, store.currentTask!.currentClip.id]).toEqual([20, 2]);
    expect(rows[2].getAttribute('aria-current')).toBe('true');
    rows[1].querySelector<HTMLInputElement>('input')!.click();
    flushSync();
    expect([store.currentTime, store.currentTask!.clips.map((c) => c.keep)]).toEqual([10, [true, false, true]]);
    rows[0].dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    expect(store.currentTime).toBe(0);
    ui.buttonNamed('反选').click();
    flushSync();
    expect(store.currentTask!.clips.map((c) => c.keep)).toEqual([false, true, false]);
  });
});
