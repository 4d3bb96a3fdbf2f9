// @vitest-environment happy-dom
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { setNativeSide } from '../../native';
import { render, unmountAll } from '../../testing/render';
import BackgroundImageList from './BackgroundImageList.svelte';
import OutputSizeDialog from './OutputSizeDialog.svelte';
import { VideoOnImageWorkspace } from './store.svelte';
import VideoLayerPanel from './VideoLayerPanel.svelte';

afterEach(() => {
  unmountAll();
  setNativeSide(null);
});

function workspace(notices: string[] = []) {
  return new VideoOnImageWorkspace({
    ports: { toSrc: (p) => 'asset://' + p },
    createImage: () => document.createElement('img'),
    createVideo: () => new EventTarget() as unknown as HTMLVideoElement,
    notify: (t) => notices.push(t),
    briefProgress: { open() {}, close() {} }
  });
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('BackgroundImageList', () => {
  it('asks for pictures with the picture filter and lists them as text; click and Enter show one, delete does not', async () => {
    const notices: string[] = [];
    const store = workspace(notices);
    const calls: Array<[string, unknown]> = [];
    setNativeSide({
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return ['/p/<b>粗体</b>.png', '/p/b.gif'];
      }
    });
    const target = render(BackgroundImageList, { store });
    expect(target.querySelector('[data-images-empty]')?.textContent).toBe('请添加背景图片素材');
    target.querySelector<HTMLElement>('[data-choose-images]')!.click();
    await tick();
    flushSync();
    expect(calls).toEqual([
      ['plugin:dialog|open', { options: { multiple: true, filters: [{ name: '图片', extensions: ['png', 'jpg', 'jpeg', 'bmp', 'gif'] }] } }]
    ]);
    expect(notices).toEqual(['成功导入2张图片，已自动跳过重复图片']);
    const rows = [...target.querySelectorAll<HTMLElement>('[data-image-path]')];
    expect(rows.map((r) => r.querySelector('span')!.textContent)).toEqual(['/p/<b>粗体</b>.png', '/p/b.gif']);
    expect(target.querySelector('b')).toBeNull();
    expect(rows[0].getAttribute('aria-current')).toBe('true');

    rows[1].dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    expect(store.currentImage).toBe('/p/b.gif');
    rows[0].querySelector<HTMLElement>('[data-delete-image]')!.click();
    flushSync();
    expect(store.images).toEqual(['/p/b.gif']);
    expect(store.currentImage).toBe('/p/b.gif');
    target.querySelector<HTMLElement>('[data-image-path]')!.click();
    expect(store.currentImage).toBe('/p/b.gif');
  });

  it('does nothing when the chooser is cancelled', async () => {
    const notices: string[] = [];
    const store = workspace(notices);
    setNativeSide({ invoke: async () => null });
    const target = render(BackgroundImageList, { store });
    target.querySelector<HTMLElement>('[data-choose-images]')!.click();
    await tick();
    expect(notices).toEqual([]);
    expect(store.images).toEqual([]);
  });
});

describe('OutputSizeDialog', () => {
  it('opens when shown, ignores Escape and closes only with a chosen size', () => {
    const store = workspace();
    const target = render(OutputSizeDialog, { store });
    const dialog = () => document.querySelector('#output-size-dialog');
    expect(dialog()?.textContent).toContain('希望导出的视频尺寸');
    expect([...document.querySelectorAll('[data-output-size]')].map((b) => b.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
      '1080 × 1920 竖屏 9:16',
      '960 × 1280 竖屏 3:4',
      '1920 × 1080 横屏 16:9',
      '1280 × 960 横屏 4:3'
    ]);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    flushSync();
    expect(dialog()).not.toBeNull();
    document.querySelector<HTMLElement>('[data-output-size="960x1280"]')!.click();
    flushSync();
    expect(dialog()).toBeNull();
    expect([store.imageLayerPos.width, store.imageLayerPos.height]).toEqual([960, 1280]);
    expect(target).toBeTruthy();
  });
});

describe('VideoLayerPanel', () => {
  it('shows the largest batch and the layer numbers, and centres the layer', () => {
    const store = workspace();
    store.chooseOutputSize(1080, 1920);
    store.videoWidth = 1920;
    store.videoHeight = 1080;
    store.updatePreview();
    store.images = ['/p/1.png', '/p/2.png', '/p/3.png'];
    const target = render(VideoLayerPanel, { store });
    expect(target.querySelector('[data-max-count]')!.textContent).toBe('0');
    const fields = [...target.querySelectorAll<HTMLInputElement>('input')];
    expect(fields.map((f) => f.value)).toEqual(['0.80', '0', '0']);
    target.querySelector<HTMLElement>('[data-center-horizontally]')!.click();
    target.querySelector<HTMLElement>('[data-center-vertically]')!.click();
    flushSync();
    expect(fields.map((f) => f.value)).toEqual(['0.80', '108', '717']);
    // A typed value is taken as it is, beyond the field's bounds.
    fields[0].value = '1.5';
    fields[0].dispatchEvent(new Event('change', { bubbles: true }));
    expect(store.videoPos.scale).toBe(1.5);
  });
});
