import { describe, expect, it } from 'vitest';
import type { Progress } from '../../buses';
import { mediaRoutes } from '../../media/client';
import type { ToolPagePorts } from '../../kit/frame/ports';
import type { PeaksLoaderPorts } from './loader';
import type { SilenceClip } from '../../media/types';
import { levelAt } from './levels';
import { SilenceStore } from './store.svelte';
import { datFile, fakeMediaClient, mediaRecord, type FakeAnswer } from './testing';

const detected: SilenceClip[] = [
  { start: 0, duration: 2, keep: false },
  { start: 2, duration: 6, keep: true },
  { start: 8, duration: 4.5, keep: false }
];

/** A page store over fakes: the import answers `assets` (per call), detection `detected`. */
function setup(
  opts: { assets?: string[][]; detect?: (request: unknown) => FakeAnswer; answer?: boolean; stored?: Record<string, string>; pixels?: number[][][] } = {}
) {
  const log: string[] = [];
  const storage = new Map(Object.entries(opts.stored ?? {}));
  let imports = 0;
  const batches = opts.assets ?? [['a', 'b']];
  const { sent, client } = fakeMediaClient((route, request) => {
    if (route === mediaRoutes.silence.createAssets) {
      const ids = batches[imports++] ?? [];
      return { ok: true, payload: { assets: ids.map((id) => mediaRecord({ id, base: id + '.mp4' })) } };
    }
    return opts.detect ? opts.detect(request) : { ok: true, payload: { clips: detected } };
  });
  // Every audio copy has waveform data: 12.5 s at 48 kHz and 256 samples per pixel, loud
  // unless the case gives its own pixels.
  const pixels = opts.pixels ?? Array.from({ length: 2344 }, () => [[-60, 60]]);
  const dat = datFile({ version: 2, bits: 8, sampleRate: 48000, samplesPerPixel: 256, pixels });
  const peaks: PeaksLoaderPorts = {
    allowDir: async () => {},
    allowAssetScope: async () => {},
    exists: async () => true,
    assetUrl: (p) => 'asset://' + p,
    fetchBytes: async () => dat.slice(0),
    decodeAudio: async () => {
      throw new Error('not used');
    }
  };
  const progress = { open: () => log.push('open'), update: (p: Progress) => log.push(`${p.count}/${p.totalCount}`), close: () => log.push('close') };
  const ports: Partial<ToolPagePorts> = { progress, toSrc: (p) => 'asset://' + p };
  const store = new SilenceStore({
    ports,
    silence: {
      jobs: client,
      peaks,
      confirm: async (title) => (log.push('confirm ' + title.slice(0, 6)), opts.answer ?? true),
      notify: (kind, message) => log.push(`${kind} ${message}`),
      storage: () => ({ getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) }),
      innerHeight: () => 1080,
      toSrc: (p) => 'asset://' + p
    }
  });
  return { store, sent, log, storage };
}

const detections = (sent: Array<[string, unknown]>) =>
  sent.filter(([route]) => route === mediaRoutes.silence.detectSilence).map(([, r]) => r as { assetId: string; args: Record<string, number> });

describe('silence page store', () => {
  it('imports: peaks first, then the tasks, the first current, then one detection each; the editor builds its view', async () => {
    const { store, sent, log } = setup();
    await store.importAssets(['/in']);
    expect(store.tasks.map((t) => [t.id, t.sampleRate, t.channelCount, t.wave?.length, t.clips.length])).toEqual([
      ['a', 48000, 2, 2344, 3],
      ['b', 48000, 2, 2344, 3]
    ]);
    expect(store.currentTask?.id).toBe('a');
    expect(detections(sent).map((r) => r.assetId)).toEqual(['a', 'b']);
    expect(store.tasks[0].lastArgs.level).toBe(store.tasks[0].autoLevel);
    expect(log).toEqual(['open', '1/1', '1/2', '2/2', 'close']);
    expect(store.tasks[0].filteredDuration).toBe(6);
    expect(store.trackUI).toBeNull();
    store.setStageSize(1000, 180);
    expect(store.trackUI?.task).toBe(store.currentTask);
    store.setCurrentTask('b');
    expect(store.trackUI?.task).toBe(store.tasks[1]);
  });

  it('a drop during a running import waits for it, and then sends the ids it added', async () => {
    const { store, sent } = setup({ assets: [['a'], ['b']] });
    const first = store.importAssets(['/one']);
    const second = store.importAssets(['/two']);
    expect(store.importsPending).toBe(2);
    await Promise.all([first, second]);
    const imports = sent.filter(([route]) => route === mediaRoutes.silence.createAssets).map(([, r]) => r);
    expect(imports).toEqual([
      { paths: ['/one'], importedAssetIds: [] },
      { paths: ['/two'], importedAssetIds: ['a'] }
    ]);
    expect(store.tasks.map((t) => t.id)).toEqual(['a', 'b']);
    expect(store.importsPending).toBe(0);
  });

  it('a failed detection ends the run: later files keep no clips', async () => {
    const { store, sent } = setup({ detect: () => ({ ok: false }) });
    await store.importAssets(['/in']);
    expect(detections(sent)).toHaveLength(1);
    expect(store.tasks.map((t) => t.clips.length)).toEqual([0, 0]);
  });

  it('an emptied custom field keeps the last value and says so; a number is stored', async () => {
    const { store, log, storage } = setup({ stored: { rsLevel: '-33.5' } });
    expect(store.settingValues.level).toBe(-33.5);
    store.setCustom('level', Number.NaN);
    expect(store.settingValues.level).toBe(-33.5);
    expect(log).toEqual(['error 请输入有效的数字，已保留原值 -33.5']);
    store.setCustom('paddingLeft', 0.4);
    expect([store.settingValues.paddingLeft, storage.get('rsPaddingLeft')]).toEqual([0.4, '0.4']);
  });

  it('"重新过滤" asks first; declined it sends nothing, confirmed it detects the current file with the custom values', async () => {
    const declined = setup({ answer: false });
    await declined.store.importAssets(['/in']);
    await declined.store.redetectCurrent();
    expect(detections(declined.sent)).toHaveLength(2);

    const { store, sent, log } = setup();
    await store.importAssets(['/in']);
    store.currentTask!.presetId = 'custom';
    store.setCustom('level', -21);
    log.length = 0;
    await store.redetectCurrent();
    expect(log).toEqual(['confirm 重新过滤将重', '1/1', 'close']);
    expect(detections(sent).at(-1)).toEqual({
      assetId: 'a',
      soundtrackIndex: 0,
      args: { level: -21, paddingLeft: 0.1, paddingRight: 0.1, minSilenceDuration: 0.1, onlyTrimEnds: false }
    });
  });

  it('"全部重新过滤" gives all files the current preset and only-trim-ends, and stores the preset', async () => {
    const { store, sent, storage } = setup();
    await store.importAssets(['/in']);
    store.currentTask!.presetId = 'compact';
    store.currentTask!.onlyTrimEnds = true;
    await store.redetectAll();
    expect(store.tasks.map((t) => [t.presetId, t.onlyTrimEnds])).toEqual([
      ['compact', true],
      ['compact', true]
    ]);
    expect(storage.get('rsPresetId')).toBe('compact');
    expect(detections(sent).slice(2).map((r) => [r.assetId, r.args.paddingLeft, r.args.onlyTrimEnds])).toEqual([
      ['a', 0, true],
      ['b', 0, true]
    ]);
  });

  it('a flip that comes before the next display frame acts at the chosen position', async () => {
    const { store } = setup();
    await store.importAssets(['/in']);
    store.setStageSize(1000, 180);
    const task = store.currentTask!;
    store.trackUI!.frame(0.5, false);
    const i = task.clips.findIndex((c, k) => k > 0 && !c.keep);
    const c = task.clips[i];
    // A click seeks into a dropped clip; the flip comes before any frame has drawn it.
    store.currentTime = c.start + c.duration / 2;
    store.reverseClip();
    expect(task.clips[i].keep).toBe(true);
  });

  it('a threshold pick that comes before the next display frame reads the level where the playhead stands', async () => {
    // Loud (±60) for the first 4 s, a quiet pause (±1) from 4 s to 6 s, loud again after it.
    const pixelAt = (i: number) => (i * 256 >= 4 * 48000 && i * 256 < 6 * 48000 ? [[-1, 1]] : [[-60, 60]]);
    const { store, log } = setup({ pixels: Array.from({ length: 2344 }, (_, i) => pixelAt(i)) });
    await store.importAssets(['/in']);
    store.setStageSize(1000, 180);
    const loud = levelAt(store.currentTask!.wave!, 1);
    const quiet = levelAt(store.currentTask!.wave!, 5);
    expect(quiet).toBeLessThan(loud - 5);
    // The last display frame left the playhead in the loud stretch; a seek into the pause
    // is on the page (its position text) before any frame has drawn it.
    store.currentTime = 1;
    store.trackUI!.frame(1, false);
    store.currentTime = 5;
    store.pickThreshold();
    expect(store.settingValues.level).toBe(quiet);
    expect(log.at(-1)).toBe(`success 已将过滤阈值设为 ${quiet} dB`);
    // And back: a frame drawn in the pause, then a seek into the loud stretch.
    store.trackUI!.frame(5, false);
    store.currentTime = 7;
    store.pickThreshold();
    expect(store.settingValues.level).toBe(loud);
  });

  it('flip, split and the threshold pick act at the playhead; edits replace the clip list so the page notices', async () => {
    const { store, log, storage } = setup();
    await store.importAssets(['/in']);
    store.setStageSize(1000, 180);
    const task = store.currentTask!;
    const list = task.clips;
    store.currentTime = 1;
    store.trackUI!.frame(1, false);
    store.reverseClip();
    expect(task.clips).not.toBe(list);
    expect(task.clips[0].keep).toBe(true);
    expect(task.filteredDuration).toBe(8);
    store.currentTime = 5;
    store.trackUI!.frame(5, false);
    store.splitClip();
    expect(task.clips.map((c) => [c.start, c.duration])).toEqual([
      [0, 2],
      [2, 3],
      [5, 3],
      [8, 4.5]
    ]);
    store.pickThreshold();
    expect(task.presetId).toBe('custom');
    expect(store.settingValues.level).toBe(Number(storage.get('rsLevel')));
    expect(log.at(-1)).toBe(`success 已将过滤阈值设为 ${store.settingValues.level} dB`);
  });

  it('zoom steps tell the transport to follow', async () => {
    const { store } = setup({ assets: [['long']] });
    await store.importAssets(['/in']);
    store.setStageSize(1000, 180);
    const version = store.viewVersion;
    store.zoomOut();
    expect(store.viewVersion).toBe(version + 1);
  });

  it('leaving with files empties the page and puts the export options back', async () => {
    const { store } = setup();
    await store.importAssets(['/in']);
    store.setStageSize(1000, 180);
    store.preserveSilentClips = true;
    store.enableSilentClips = false;
    store.currentTime = 4;
    store.reset();
    expect([store.tasks.length, store.currentTask, store.trackUI, store.preserveSilentClips, store.enableSilentClips, store.currentTime]).toEqual([
      0,
      null,
      null,
      false,
      true,
      0
    ]);
  });
});
