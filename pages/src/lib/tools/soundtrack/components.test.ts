// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import type { MediaClient } from '../../media/client';
import type { Media } from '../../media/types';
import { quietProgress, testFramePorts } from '../../kit/frame/testing';
import { setNativeSide } from '../../native';
import { flush } from '../../testing/fakes';
import { PreviewAudio } from './previewAudio';
import SettingsPanel from './SettingsPanel.svelte';
import { SoundtrackStore } from './store.svelte';
import { FakeBuffer, fakeAudio } from './testing';

function audioRecord(path: string, n: number): Media {
  const base = path.slice(path.lastIndexOf('/') + 1);
  return {
    id: `a${n}`, type: 'audio', infoSum: '', audioCount: 1, videoCount: 0, audioCaches: null,
    original: { absPath: path, dir: '/a', base, ext: '.mp3', name: base, size: 1 },
    info: { format: { duration: 1 }, audioStreams: [{ sample_rate: 10, channels: 1 }], videoStreams: [] }
  };
}

let app: Record<string, unknown> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  setNativeSide(null);
  document.body.innerHTML = '';
});

describe('soundtrack settings panel', () => {
  it('adds picked audio files as text rows, deletes one, follows the mode and commits the slider', async () => {
    const picked = ['/a/1.mp3', '/a/<em>粗体 2.mp3'];
    const dialogs: unknown[] = [];
    setNativeSide({
      invoke: async (cmd, args) => {
        if (cmd !== 'plugin:dialog|open') throw `Command ${cmd} not allowed by ACL`;
        dialogs.push(args);
        return picked;
      }
    });
    let n = 0;
    const client = {
      soundtrack: { createAudioAssets: async (paths: readonly string[]) => paths.map((p) => audioRecord(p, ++n)) }
    } as unknown as Pick<MediaClient, 'soundtrack'>;
    const { ports } = fakeAudio(Object.fromEntries(picked.map((p) => [p, new FakeBuffer(1, 10, 10)])));
    const store = new SoundtrackStore({
      ports: testFramePorts(() => []),
      client,
      preview: new PreviewAudio(ports),
      brief: quietProgress
    });
    const target = document.createElement('div');
    document.body.appendChild(target);
    app = mount(SettingsPanel, { target, props: { store } });
    flushSync();

    target.querySelector<HTMLElement>('[data-add-audio]')!.click();
    await flush(30);
    flushSync();
    expect(dialogs).toEqual([{ options: { multiple: true, filters: [{ name: '音频', extensions: expect.arrayContaining(['mp3', 'wav']) }] } }]);
    const names = () => [...target.querySelectorAll('[data-audio-id] span[title]')].map((e) => e.textContent);
    expect(names()).toEqual(['1.mp3', '<em>粗体 2.mp3']);
    expect(target.querySelector('em')).toBeNull();
    expect(store.preview.duration).toBe(2);

    target.querySelector<HTMLElement>('[data-audio-id="a1"] [data-delete-audio]')!.click();
    await flush(30);
    flushSync();
    expect([names(), store.preview.duration]).toEqual([['<em>粗体 2.mp3'], 1]);

    const slider = target.querySelector<HTMLInputElement>('[data-volume-slider]')!;
    slider.value = '30';
    slider.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    expect([store.volume, target.querySelector<HTMLInputElement>('#soundtrack-volume')!.value]).toEqual([30, '30']);

    target.querySelector<HTMLElement>('[data-processing-mode] [data-radio-value="remove"] input')!.click();
    flushSync();
    expect([store.muteOriginal, store.overlayAudio, target.querySelector('[data-audio-list]')]).toEqual([true, false, null]);
  });
});
