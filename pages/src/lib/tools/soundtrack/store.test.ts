import { describe, expect, it } from 'vitest';
import type { MediaClient } from '../../media/client';
import type { Media, MediaType } from '../../media/types';
import { quietProgress, testFramePorts } from '../../kit/frame/testing';
import { PreviewAudio } from './previewAudio';
import { SoundtrackStore } from './store.svelte';
import { FakeBuffer, fakeAudio } from './testing';

function media(id: string, type: MediaType = 'video'): Media {
  const ext = type === 'video' ? '.mp4' : '.m4a';
  return {
    id, type, infoSum: '', audioCount: 1, videoCount: type === 'video' ? 1 : 0, audioCaches: null,
    original: { absPath: `/m/${id}${ext}`, dir: '/m', base: `${id}${ext}`, ext, name: id, size: 1 },
    info: { format: { duration: 2 }, audioStreams: [], videoStreams: [] }
  };
}

const someAudio = () => Object.fromEntries([1, 2, 3].map((n) => [`asset:/m/a${n}.m4a`, new FakeBuffer(1, 10, 10)]));

function setup(audioFiles: Record<string, FakeBuffer> = someAudio()) {
  const sent: unknown[] = [];
  const audioImports: Array<{ paths: readonly string[]; held: readonly string[] }> = [];
  let nextAudio = 0;
  const ports = testFramePorts(() => [media('v1'), media('v2')], { toSrc: (p) => 'asset:' + p });
  const client = {
    soundtrack: {
      async createAudioAssets(paths: readonly string[], held: readonly string[]) {
        audioImports.push({ paths, held });
        await Promise.resolve();
        return paths.map(() => media(`a${++nextAudio}`, 'audio'));
      },
      async deliverMedia(r: unknown) {
        sent.push(r);
        return { ok: true as const, payload: { outputPath: '' } };
      }
    }
  } as unknown as Pick<MediaClient, 'soundtrack'>;
  const audio = fakeAudio(audioFiles);
  const store = new SoundtrackStore({ ports, client, preview: new PreviewAudio(audio.ports), brief: quietProgress });
  return { store, sent, audioImports, audio };
}

describe('soundtrack store', () => {
  it('refuses the export without videos, then without audio while sound is added; "去除声音" needs no list', async () => {
    const { store } = setup();
    expect(store.exportRefusal()).toBe('尚未导入视频素材');
    await store.importAssets(['/m']);
    for (const [mode, refusal] of [
      ['overlay', '尚未导入音频素材'],
      ['replace', '尚未导入音频素材'],
      ['remove', null]
    ] as const) {
      store.setMode(mode);
      expect(store.exportRefusal()).toBe(refusal);
    }
  });

  it.each([
    ['overlay', 'sequence', 100, { muteOriginal: false, overlayAudio: true, loop: false, volume: 1 }],
    ['replace', 'loop', 50, { muteOriginal: true, overlayAudio: true, loop: true, volume: 0.5 }],
    ['overlay', 'loop', 150, { muteOriginal: false, overlayAudio: true, loop: true, volume: 1.5 }],
    ['remove', 'sequence', Number.NaN, { muteOriginal: true, overlayAudio: false, loop: false, volume: 1 }]
  ])('%s, %s, volume %s → one request per video with %o', async (mode, playMode, volume, expected) => {
    const { store, sent } = setup();
    await store.importAssets(['/m']);
    await store.importAudioAssets(['/a/1.m4a', '/a/2.mp3']);
    store.setMode(mode);
    store.setPlayMode(playMode);
    store.setVolume(volume);
    await store.deliverMedia();
    const common = { outputDirPath: '/exports', overlayAudioAssetIds: ['a1', 'a2'], ...expected };
    expect(sent).toEqual([
      { ...common, assetId: 'v1' },
      { ...common, assetId: 'v2' }
    ]);
  });

  it('never sends an emptied volume while sound is added', async () => {
    const { store, sent } = setup();
    await store.importAssets(['/m']);
    await store.importAudioAssets(['/a/1.m4a']);
    store.setVolume(Number.NaN);
    expect(store.exportRefusal()).toBe('「音频素材音量」不是有效的数值，请重新填写');
    expect(() => store.deliverMedia()).toThrow('音频素材音量');
    expect(sent).toEqual([]);
  });

  it('queues audio imports so the second sees the first one’s records', async () => {
    const { store, audioImports } = setup();
    await Promise.all([store.importAudioAssets(['/a/1.m4a']), store.importAudioAssets(['/a/2.m4a'])]);
    expect(audioImports.map((i) => i.held)).toEqual([[], ['a1']]);
    expect(store.audioAssets.map((a) => a.id)).toEqual(['a1', 'a2']);
    expect(store.overlayAudioPlayerPaths).toEqual(['asset:/m/a1.m4a', 'asset:/m/a2.m4a']);
  });

  it('follows the video: plays with it, stays silent in "去除声音", rewinds on another video, clears on delete', async () => {
    const { store, audio } = setup({
      'asset:/m/a1.m4a': new FakeBuffer(1, 100, 10),
      'asset:/m/a2.m4a': new FakeBuffer(1, 250, 10)
    });
    await store.importAssets(['/m']);
    await store.addAudioFiles(['/a/1.m4a', '/a/2.m4a']);
    expect(store.preview.duration).toBe(35);
    const ctx = audio.contexts[0];
    store.setPlayMode('loop');
    store.currentTime = 80;
    store.onSeeked();
    expect(store.preview.startTime).toBe(10);
    expect(ctx.sources).toHaveLength(0); // paused: a seek only moves the resume point
    store.paused = false;
    store.onPlay();
    expect(ctx.sources[0].started).toEqual([0, 10]);
    store.setVolume(50);
    expect([ctx.sources[0].stopped, ctx.sources[1].started, ctx.gain.gain.value]).toEqual([true, [0, 10], 0.5]);
    store.setMode('remove');
    expect([ctx.sources[1].stopped, ctx.sources.length]).toEqual([true, 2]);
    store.setMode('overlay');
    store.setCurrentTask('v2');
    expect([store.preview.startTime, store.paused, store.currentTime]).toEqual([0, true, 0]);
    await store.deleteAudioAsset('a1');
    expect(store.preview.duration).toBe(25);
    await store.deleteAudioAsset('a2');
    expect(store.preview.buffer).toBeNull();
  });

  it('reset empties the page and the audio list and puts the settings back', async () => {
    const { store } = setup({ 'asset:/m/a1.m4a': new FakeBuffer(1, 10, 10) });
    await store.importAssets(['/m']);
    await store.importAudioAssets(['/a/1.m4a']);
    store.setMode('replace');
    store.setPlayMode('loop');
    store.setVolume(30);
    store.reset();
    expect([store.tasks.length, store.audioAssets.length, store.muteOriginal, store.overlayAudio, store.loop, store.volume]).toEqual([
      0,
      0,
      false,
      true,
      false,
      100
    ]);
    expect(store.preview.buffer).toBeNull();
  });
});
