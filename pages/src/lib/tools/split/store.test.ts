import { describe, expect, it } from 'vitest';
import type { MediaClient } from '../../media/client';
import type { Media } from '../../media/types';
import { testFramePorts } from '../../kit/frame/testing';
import { SplitStore } from './store.svelte';

function media(id: string, duration: number): Media {
  return {
    id, type: 'video', infoSum: '', audioCount: 1, videoCount: 1, audioCaches: null,
    original: { absPath: `/m/${id}.mp4`, dir: '/m', base: `${id}.mp4`, ext: '.mp4', name: id, size: 1 },
    info: { format: { duration }, audioStreams: [], videoStreams: [] }
  };
}

function setup(batches: Media[][]) {
  const sent: unknown[] = [];
  const ports = testFramePorts(() => batches.shift() ?? []);
  const client = {
    split: {
      async deliverClips(r: unknown) {
        sent.push(r);
        return { ok: true as const, payload: { outputPath: '' } };
      }
    }
  } as unknown as Pick<MediaClient, 'split'>;
  return { store: new SplitStore({ ports, client }), sent };
}

const counts = (store: SplitStore) => store.tasks.map((t) => t.clips.length);

describe('split store', () => {
  it('cuts on import with the interval in force, re-cuts every file on a new one and discards the choices', async () => {
    const { store } = setup([[media('a', 25)], [media('b', 24)]]);
    await store.importAssets(['/m/a.mp4']);
    expect(counts(store)).toEqual([0]); // no interval yet
    store.applyInterval({ min: 0, sec: 10, ms: 0 });
    await store.importAssets(['/m/b.mp4']);
    expect(counts(store)).toEqual([3, 2]);
    store.toggleAllClips();
    expect(store.tasks[0].clips.map((c) => c.keep)).toEqual([false, false, false]);
    store.applyInterval({ min: 0, sec: 5, ms: 0 });
    expect(counts(store)).toEqual([5, 5]);
    expect(store.tasks.every((t) => t.clips.every((c) => c.keep))).toBe(true);
    expect(store.args).toEqual({ min: 0, sec: 5, ms: 0 });
  });

  it('refuses an interval that cuts any file into more than 10000 clips and changes nothing', async () => {
    const { store } = setup([[media('short', 5), media('长 视频', 10.01)]]);
    await store.importAssets(['/m']);
    store.applyInterval({ min: 0, sec: 1, ms: 0 });
    expect(() => store.applyInterval({ min: 0, sec: 0, ms: 1 })).toThrow('素材「长 视频.mp4」将被切成超过 10000 段');
    expect([store.intervalDuration, store.args, counts(store)]).toEqual([1, { min: 0, sec: 1, ms: 0 }, [5, 10]]);
  });

  it('an import under a too small interval adds the long file without clips and names it', async () => {
    const { store } = setup([[media('a', 5)], [media('b', 9), media('c', 20)]]);
    await store.importAssets(['/m/a.mp4']);
    store.applyInterval({ min: 0, sec: 0, ms: 1 });
    expect(counts(store)).toEqual([5000]);
    await expect(store.importAssets(['/m'])).rejects.toThrow('素材「c.mp4」将被切成超过 10000 段');
    expect(counts(store)).toEqual([5000, 9000, 0]);
    expect(store.exportRefusal()).toBe('素材c.mp4没有选中任何切片');
  });

  it('an interval that is not positive is stored but cuts nothing', async () => {
    const { store } = setup([[media('a', 25)]]);
    await store.importAssets(['/m']);
    store.applyInterval({ min: 0, sec: 10, ms: 0 });
    store.applyInterval({ min: 1, sec: -60, ms: 0 });
    expect([store.intervalDuration, counts(store)]).toEqual([0, [3]]);
  });

  it('sends the kept clips of every file in list order', async () => {
    const { store, sent } = setup([[media('a', 25), media('b', 9)]]);
    await store.importAssets(['/m']);
    store.applyInterval({ min: 0, sec: 10, ms: 0 });
    store.tasks[0].clips[1].keep = false;
    await store.deliverClips();
    expect(sent).toEqual([
      { outputDirPath: '/exports', assetId: 'a', clips: [{ start: 0, end: 10 }, { start: 20, end: 25 }] },
      { outputDirPath: '/exports', assetId: 'b', clips: [{ start: 0, end: 9 }] }
    ]);
  });

  it('follows playback: the clip under the position, a pause at a clip end without "自动连播", none for a seek', async () => {
    const { store } = setup([[media('a', 25)]]);
    await store.importAssets(['/m']);
    store.applyInterval({ min: 0, sec: 10, ms: 0 });
    const task = store.tasks[0];
    store.paused = false;
    for (const [t, clip, row] of [[5, 0, 0], [10.02, 1, 1], [19.99, 1, 1]] as const) {
      store.currentTime = t;
      expect(store.followPosition()).toBe(row);
      expect(task.currentClip.id).toBe(clip);
    }
    store.autoPlayNext = false;
    store.currentTime = 20.01;
    expect(store.followPosition()).toBe(2);
    expect([store.paused, task.currentClip.id]).toEqual([true, 2]);
    // A seek across a clip end while playing does not pause.
    store.paused = false;
    store.seek(5);
    store.followPosition();
    store.seek(15);
    store.followPosition();
    expect([store.paused, task.currentClip.id]).toEqual([false, 1]);
    // At the file's end the current clip stays and nothing scrolls.
    store.currentTime = 25;
    expect(store.followPosition()).toBeNull();
    expect(task.currentClip.id).toBe(1);
  });

  it('reset keeps the interval fields and "自动连播" for the next visit', async () => {
    const { store } = setup([[media('a', 25)]]);
    await store.importAssets(['/m']);
    store.applyInterval({ min: 1, sec: 5, ms: 0 });
    store.autoPlayNext = false;
    store.reset();
    expect([store.tasks.length, store.intervalDuration, store.args, store.autoPlayNext]).toEqual([0, 0, { min: 1, sec: 5, ms: 0 }, false]);
  });
});
