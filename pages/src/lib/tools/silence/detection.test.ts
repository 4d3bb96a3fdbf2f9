import { describe, expect, it } from 'vitest';
import type { Progress } from '../../buses';
import { mediaRoutes } from '../../media/client';
import { detectSilence, importAssets, pickThreshold, redetectAll, type ImportState } from './detection';
import type { LoadedWave } from './loader';
import { SilenceSettings } from './settings';
import { createTaskState, filteredDuration, fpsOf, waveDataPathOf, type SilenceTaskState } from './model';
import type { Media } from '../../media/types';
import { fakeMediaClient, flatPeaks, mediaRecord, type FakeAnswer } from './testing';

const CREATE_ASSETS_ROUTE = mediaRoutes.silence.createAssets;
const DETECT_SILENCE_ROUTE = mediaRoutes.silence.detectSilence;

const settings = { presetId: 'loose', level: -33, paddingLeft: 0.3, paddingRight: 0.4 };

describe('task records', () => {
  it.each([
    ['/tmp/run/soundtrack-1.m4a', '/tmp/run/soundtrack-1.dat'],
    ['/tmp/run.v2/soundtrack-1.flac', '/tmp/run.v2/soundtrack-1.dat'],
    ['/tmp/run/soundtrack_2.o_g', '/tmp/run/soundtrack_2.dat'],
    ['/tmp/run/soundtrack', '/tmp/run/soundtrack.dat']
  ])('waveform data of %s is %s', (audio, dat) => {
    expect(waveDataPathOf(audio)).toBe(dat);
  });

  it('a file without a video stream counts 60 frames per second', () => {
    expect(fpsOf(mediaRecord({ type: 'audio' }))).toBe(60);
    expect(fpsOf(mediaRecord())).toBe(29.97);
  });

  it('starts with the stored preset, no clips and empty last settings', () => {
    const t = createTaskState(mediaRecord(), 'custom', (p) => 'asset:' + p);
    expect(t).toMatchObject({ id: 'a1', presetId: 'custom', duration: 12.5, fps: 29.97, channelCount: 1, sampleRate: 0, clips: [], autoLevel: 0, onlyTrimEnds: false, videoSupported: true });
    expect(t.playerPath).toBe('asset:/home/u/录音/talk.mp4');
    expect(t.lastArgs).toEqual({ level: 0, paddingLeft: 0, paddingRight: 0, minSilenceDuration: 0, onlyTrimEnds: false });
  });

  it('sums the kept clips', () => {
    expect(filteredDuration([{ start: 0, duration: 1.5, keep: true }, { start: 1.5, duration: 2, keep: false }, { start: 3.5, duration: 0.25, keep: true }])).toBe(1.75);
  });
});

type Reply = (route: string, request: unknown) => FakeAnswer;

function jobs(reply: Reply) {
  const { sent, client } = fakeMediaClient(reply);
  return { sent, media: client };
}

/** An import state over a plain list, as the page store keeps it. */
function importState(tasks: SilenceTaskState[] = [], current?: SilenceTaskState): ImportState<SilenceTaskState> {
  const state = {
    tasks,
    currentTask: current,
    setCurrentTask(id: string) {
      state.currentTask = state.tasks.find((t) => t.id === id);
    }
  };
  return state;
}

function dialog() {
  const log: string[] = [];
  return {
    log,
    open: () => log.push('open'),
    update: (p: Progress) => log.push(`${p.name} ${p.count}/${p.totalCount} ${p.totalProgress}`),
    close: () => log.push('close')
  };
}

const detected = { ok: true as const, payload: { clips: [{ start: 0, duration: 12.5, keep: true }] } };

describe('detection', () => {
  it('records the settings sent and replaces the clips', async () => {
    const task = { ...createTaskState(mediaRecord(), 'moderate', (p) => p), autoLevel: -28.1, onlyTrimEnds: true };
    task.clips = [{ start: 0, duration: 1, keep: false }];
    const { sent, media } = jobs(() => detected);
    expect(await detectSilence(task, settings, media, () => {})).toBe(true);
    expect(sent).toEqual([
      [DETECT_SILENCE_ROUTE, { assetId: 'a1', soundtrackIndex: 0, args: { level: -28.1, paddingLeft: 0.15, paddingRight: 0.15, minSilenceDuration: 0.1, onlyTrimEnds: true } }]
    ]);
    expect(task.lastArgs.level).toBe(-28.1);
    expect(task.clips).toEqual(detected.payload.clips);
  });

  it('sends nothing for a preset id that names no preset', async () => {
    const task = createTaskState(mediaRecord(), 'gone', (p) => p);
    const { sent, media } = jobs(() => detected);
    expect(await detectSilence(task, settings, media, () => {})).toBe(true);
    expect(sent).toEqual([]);
  });

  it('keeps the clips after a failed job', async () => {
    const task = createTaskState(mediaRecord(), 'loose', (p) => p);
    task.clips = [{ start: 0, duration: 1, keep: false }];
    const { media } = jobs(() => ({ ok: false }));
    expect(await detectSilence(task, settings, media, () => {})).toBe(false);
    expect(task.clips).toEqual([{ start: 0, duration: 1, keep: false }]);
  });
});

function loaded(): LoadedWave {
  return { sampleRate: 48000, channelCount: 2, arrayBuffer: new ArrayBuffer(1), wave: flatPeaks(10), autoLevel: -30.4, decoded: false };
}

function importPorts(reply: Reply, loadWave: (a: Media) => Promise<LoadedWave> = async () => loaded()) {
  const j = jobs(reply);
  const progress = dialog();
  const createTask = (asset: Media, presetId: string) => createTaskState(asset, presetId, (p) => p);
  return { ...j, progress, ports: { progress, media: j.media, loadWave, createTask, settings: () => settings } };
}

describe('import', () => {
  const assets = [mediaRecord({ id: 'n1' }), mediaRecord({ id: 'n2', base: 'b.mp4' })];
  const created: Reply = (route) => (route === CREATE_ASSETS_ROUTE ? { ok: true, payload: { assets } } : detected);

  it('imports, loads the peaks, appends, makes the first new task current and detects each with batch progress', async () => {
    const state = importState();
    const { sent, progress, ports } = importPorts(created);
    expect(await importAssets(state, ['/in'], ports)).toBe('done');
    expect(sent[0]).toEqual([CREATE_ASSETS_ROUTE, { paths: ['/in'], importedAssetIds: [] }]);
    expect(sent.slice(1).map((s) => (s[1] as { assetId: string }).assetId)).toEqual(['n1', 'n2']);
    expect(state.tasks.map((t) => [t.id, t.autoLevel, t.sampleRate, t.channelCount, t.clips.length])).toEqual([
      ['n1', -30.4, 48000, 2, 1],
      ['n2', -30.4, 48000, 2, 1]
    ]);
    expect(state.currentTask?.id).toBe('n1');
    expect(progress.log).toEqual([
      'open',
      `${CREATE_ASSETS_ROUTE} 1/1 0.5`,
      `${DETECT_SILENCE_ROUTE} 1/2 0.25`,
      `${DETECT_SILENCE_ROUTE} 2/2 0.75`,
      'close'
    ]);
  });

  it('sends the ids already imported and leaves the current task alone', async () => {
    const old = createTaskState(mediaRecord({ id: 'old', base: 'old.mp4' }), 'loose', (p) => p);
    const state = importState([old], old);
    const { sent, ports } = importPorts(created);
    await importAssets(state, ['/in'], ports);
    expect((sent[0][1] as { importedAssetIds: string[] }).importedAssetIds).toEqual(['old']);
    expect(state.currentTask).toBe(old);
    expect(state.tasks.map((t) => t.id)).toEqual(['old', 'n1', 'n2']);
  });

  // A file changed on disk and added again: the service takes it as new (the old record no
  // longer describes it); its task is replaced in place, keeping the user's settings, and
  // detected again; a file that is current stays current under its new record.
  it.each([
    ['the current file', 'b.mp4', true],
    ['another file', 'b.mp4', false],
    ['a file of the same name in another folder', 'other/b.mp4', false]
  ] as const)('a changed file added again: %s', async (_, where, isCurrent) => {
    const first = createTaskState(mediaRecord({ id: 'a', base: 'a.mp4' }), 'loose', (p) => p);
    const stale = createTaskState(mediaRecord({ id: 'stale', base: 'b.mp4', duration: 12 }), 'custom', (p) => p);
    stale.onlyTrimEnds = true;
    const state = importState([first, stale], isCurrent ? stale : first);
    const sameFile = !where.includes('/');
    const fresh = mediaRecord({ id: 'fresh', base: 'b.mp4', duration: 6, dir: sameFile ? '/home/u/录音' : '/home/u/录音/other' });
    const { sent, ports } = importPorts((route) => (route === CREATE_ASSETS_ROUTE ? { ok: true, payload: { assets: [fresh] } } : detected));
    expect(await importAssets(state, ['/in'], ports)).toBe('done');
    expect((sent[0][1] as { importedAssetIds: string[] }).importedAssetIds).toEqual(['a', 'stale']);
    expect(state.tasks.map((t) => t.id)).toEqual(sameFile ? ['a', 'fresh'] : ['a', 'stale', 'fresh']);
    const task = state.tasks.find((t) => t.id === 'fresh')!;
    expect(task.asset.info.videoStreams?.[0].duration).toBe(6);
    expect([task.presetId, task.onlyTrimEnds]).toEqual(sameFile ? ['custom', true] : ['loose', false]);
    expect(sent.slice(1).map((s) => (s[1] as { assetId: string }).assetId)).toEqual(['fresh']);
    expect(task.clips.length).toBe(1);
    expect(state.currentTask?.id).toBe(isCurrent ? 'fresh' : 'a');
  });

  it('adds no task when a peaks load fails', async () => {
    const state = importState();
    const { ports } = importPorts(created, async (a) => {
      if (a.id === 'n2') throw new Error('波形数据无法读取：文件过短');
      return loaded();
    });
    await expect(importAssets(state, ['/in'], ports)).rejects.toThrow('波形数据无法读取');
    expect(state.tasks).toEqual([]);
  });

  it('stops detecting at a failed detection; added tasks stay', async () => {
    const state = importState();
    const { sent, ports, progress } = importPorts((route) => (route === CREATE_ASSETS_ROUTE ? { ok: true, payload: { assets } } : { ok: false }));
    expect(await importAssets(state, ['/in'], ports)).toBe('failed');
    expect(sent).toHaveLength(2);
    expect(state.tasks.map((t) => t.clips.length)).toEqual([0, 0]);
    expect(progress.log.at(-1)).not.toBe('close'); // the error handling closed it
  });

  it('closes the progress dialog when nothing new was imported', async () => {
    const { ports, progress } = importPorts(() => ({ ok: true, payload: { assets: [] } }));
    expect(await importAssets(importState(), ['/in'], ports)).toBe('nothing-new');
    expect(progress.log).toEqual(['open', `${CREATE_ASSETS_ROUTE} 1/1 0.5`, 'close']);
  });

  it('"全部重新过滤" gives every task the current preset and only-trim-ends, stores the preset and detects all', async () => {
    const a = createTaskState(mediaRecord({ id: 'a' }), 'loose', (p) => p);
    const b = { ...createTaskState(mediaRecord({ id: 'b' }), 'compact', (p) => p), onlyTrimEnds: true };
    const state = importState([a, b], a);
    const stored: string[] = [];
    const { sent, media } = jobs(() => detected);
    expect(await redetectAll(state, (id) => stored.push(id), () => settings, media, dialog())).toBe(true);
    expect(stored).toEqual(['loose']);
    expect(state.tasks.map((t) => [t.presetId, t.onlyTrimEnds])).toEqual([
      ['loose', false],
      ['loose', false]
    ]);
    expect(sent).toHaveLength(2);
  });
});

describe('threshold pick', () => {
  it('sets the custom level and preset, and says so', () => {
    const data: Record<string, string> = {};
    const settings = new SilenceSettings({ getItem: (k) => data[k] ?? null, setItem: (k, v) => void (data[k] = v) });
    const task = { presetId: 'loose' };
    expect(pickThreshold({ pickLevel: () => -70 }, task, settings)).toEqual({ level: -70, notice: '已将过滤阈值设为 -70 dB' });
    expect([task.presetId, settings.level, data.rsLevel]).toEqual(['custom', -70, '-70']);
  });
});
