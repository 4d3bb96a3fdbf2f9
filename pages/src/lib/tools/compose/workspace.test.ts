// @vitest-environment happy-dom
import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import type { ChapterDubSequence, FullDubSequence, TaskTable } from '../../files/taskTable';
import { FakeClock, flush } from '../../testing/fakes';
import { ChapterDubWorkspace } from './chapterDub.svelte';
import { NO_CHAPTER_TEXT, START_CHAPTER_TEXT } from './checks';
import { ZOOM_TEXT } from './editor';
import { FullDubWorkspace } from './fullDub.svelte';
import { BGM_WATCHED_TEXT, type LoaderPorts } from './loader';
import { PROBABILITY_TEXT, seededRandom } from './random';
import { FakeDisk } from './testing/disk';
import { record } from './testing/media';
import { DELIVERED_QUESTION, type WorkspacePorts } from './workspace.svelte';

function setup(disk = new FakeDisk(), o: Partial<WorkspacePorts> = {}) {
  const clock = new FakeClock();
  const failures: unknown[] = [];
  const written: Array<{ name: string; table: TaskTable; folder: string }> = [];
  const opened: string[] = [];
  const questions: string[] = [];
  let n = 0;
  const loader: LoaderPorts = {
    native: disk,
    clock,
    uuid: () => `uuid-${++n}`,
    decipher: async (t) => t,
    reportLoadError: () => {},
    reportFailure: (e) => failures.push(e)
  };
  const ports: WorkspacePorts = {
    loader,
    navigate: () => {},
    random: seededRandom(7),
    clock,
    exportFolder: () => '/exports',
    requireExportFolder: async (f) => {
      if (f !== '/exports') throw new Error('导出文件夹' + f + '不存在，请重新选择');
    },
    writeTaskTable: async (name, table, folder) => {
      written.push({ name, table, folder });
      return `${folder}/${name}_3月7日9时5分.mrvtl`;
    },
    confirm: async (q) => (questions.push(q.title ?? ''), true),
    openTable: (tool, path) => opened.push(`${tool} ${path}`),
    ...o
  };
  return { disk, clock, ports, failures, written, opened, questions };
}

/** Lets the workspace see its changes and draw (effects, then the throttle's timers). */
async function settle(clock: FakeClock, ms = 0) {
  flushSync();
  await clock.advance(ms);
  flushSync();
}

function chapterFolder(disk: FakeDisk) {
  disk.dir('/wf').dir('/wf/Intro').dir('/wf/BGM').dir('/wf/Main');
  for (const f of ['i1', 'i2', 'i3']) disk.file(`/wf/Intro/${f}.mp4`, record(`/wf/Intro/${f}.mp4`, { duration: 4 }));
  disk.file('/wf/Intro/voice.m4a', record('/wf/Intro/voice.m4a', { type: 'audio', duration: 6 }));
  for (const f of ['m1', 'm2']) disk.file(`/wf/Main/${f}.mp4`, record(`/wf/Main/${f}.mp4`, { duration: 5 }));
  disk.file('/wf/BGM/song.mp3', record('/wf/BGM/song.mp3', { type: 'audio', duration: 90 }));
}

describe('per-chapter workspace', () => {
  it('loads chapters with reactive state and draws their combinations', async () => {
    const { disk, clock, ports } = setup();
    chapterFolder(disk);
    const ws = new ChapterDubWorkspace(ports);
    await ws.activateWorkingFolder('/wf');
    await settle(clock);
    expect(ws.chapters.map((c) => [c.name, c.mode, c.videoAssets.length, c.dub.assets.length])).toEqual([
      ['Intro', 'fixed-count', 3, 1],
      ['Main', 'fixed-count', 2, 0]
    ]);
    expect(ws.currentChapter).toBe(ws.chapters[0]);
    expect(ws.chapters.map((c) => c.combos.length)).toEqual([3, 2]);
    expect([...ws.minComboChapterNames]).toEqual(['Main']);
    ws.dispose();
  });

  it('typing a pick count: a message beside the field for 0 or an empty field, no failure, at most one draw per 100 ms', async () => {
    const { disk, clock, ports, failures } = setup();
    chapterFolder(disk);
    const ws = new ChapterDubWorkspace(ports);
    await ws.loadWorkingFolder('/wf');
    await settle(clock);
    const intro = ws.chapters[0];
    const before = ws.drawRuns;
    // "2", backspace (empty), "0", backspace, "3", backspace, "2": one keystroke every 20 ms.
    const keys: Array<number | null> = [2, null, 0, null, 3, null, 2];
    for (const v of keys) {
      intro.pickVideoCount = v;
      flushSync();
      if (v === 0) expect(intro.problems.pick).toBe('选取的视频数量不能为0');
      if (v === null) expect(intro.problems.pick).toBe('请填写选取的视频数量');
      await clock.advance(20);
    }
    await settle(clock, 200);
    expect(failures).toEqual([]);
    expect(ws.drawRuns - before).toBeLessThanOrEqual(Math.ceil((keys.length * 20) / 100) + 1);
    expect(intro.problems.pick).toBe('');
    expect(intro.combos).toHaveLength(6); // the 3 × 2 orders, each once
    intro.pickVideoCount = 0;
    await settle(clock, 200);
    expect(intro.combos).toEqual([]);
    ws.dispose();
  });

  it('switching into story-loop reads the sub-folders; switching back empties them and reads the files again', async () => {
    const { disk, clock, ports } = setup();
    chapterFolder(disk);
    disk.dir('/wf/Main/起').dir('/wf/Main/承');
    disk.file('/wf/Main/起/a.mp4', record('/wf/Main/起/a.mp4')).file('/wf/Main/承/b.mp4', record('/wf/Main/承/b.mp4'));
    disk.file('/wf/Main/voice.m4a', record('/wf/Main/voice.m4a', { type: 'audio', duration: 3 }));
    const ws = new ChapterDubWorkspace(ports);
    await ws.loadWorkingFolder('/wf');
    const main = ws.chapters[1];
    await main.switchMode('story-loop');
    expect(main.mode).toBe('story-loop');
    expect(main.subChapters.map((s) => [s.name, s.videoAssets.length])).toEqual([['起', 1], ['承', 1]]);
    expect(main.dub.config).toMatchObject({ handleVideoMode: 'change-speed', trimVideoMode: 'trim-end' });
    expect(main.maxLoopStoryRound).toBe(1);
    await settle(clock);
    expect(main.combos).toHaveLength(1);
    await main.switchMode('fixed-count');
    expect(main.subChapters).toEqual([]);
    expect(main.videoAssets).toHaveLength(2);
    await expect(main.switchMode('loop' as never)).rejects.toThrow('Unknown chapter mode: loop');
    // All chapters at once.
    await ws.chapterManager.setAllMode('one-to-many');
    expect(ws.chapters.map((c) => [c.mode, c.pickVideoCount, c.dub.config.handleVideoMode])).toEqual([
      ['one-to-many', 1, 'change-speed'],
      ['one-to-many', 1, 'change-speed']
    ]);
    expect(ws.chapterManager.allMode).toBe('one-to-many');
    ws.dispose();
  });

  it('values for all chapters: mute, usage, the overview selects', async () => {
    const { disk, clock, ports } = setup();
    chapterFolder(disk);
    const ws = new ChapterDubWorkspace(ports);
    expect([ws.chapterManager.muteAll, ws.chapterManager.allMode, ws.chapterManager.allVideoUsageCount, ws.chapterManager.allMinDuration, ws.allDubUsageCount]).toEqual([
      true,
      null,
      50,
      10,
      1000
    ]);
    await ws.loadWorkingFolder('/wf');
    const m = ws.chapterManager;
    expect([m.muteAll, m.allMode, m.allVideoUsageCount]).toEqual([false, 'fixed-count', 250]);
    ws.chapters[0].muteVideo = true;
    m.toggleMuteAll();
    expect(ws.chapters.map((c) => c.muteVideo)).toEqual([true, true]);
    m.toggleMuteAll();
    expect(ws.chapters.map((c) => c.muteVideo)).toEqual([false, false]);
    ws.chapters[1].videoUsageCount = 1000;
    expect(m.allVideoUsageCount).toBe(50);
    m.setAllPickVideoCount(3);
    expect(ws.chapters.map((c) => c.pickVideoCount)).toEqual([3, 3]);
    ws.setAllTrimVideoMode('trim-end');
    ws.setAllDubUsageCount(1);
    expect([ws.allTrimVideoMode, ws.allDubUsageCount]).toEqual(['trim-end', 1]);
    ws.chapters[0].dub.config.usageCount = 1000;
    expect(ws.allDubUsageCount).toBeNull();
    await settle(clock);
    ws.dispose();
  });

  it('export: checks, a fresh build written as a task table, and "现在导出" opens it', async () => {
    const { disk, clock, ports, written, opened, questions } = setup();
    chapterFolder(disk);
    const ws = new ChapterDubWorkspace(ports);
    expect(() => ws.checkDeliverTable()).toThrow(NO_CHAPTER_TEXT);
    await ws.loadWorkingFolder('/wf');
    await settle(clock);
    ws.checkDeliverTable();
    expect(ws.sequenceNotations).toHaveLength(2);
    ws.ratioName = '16:9';
    const path = await ws.deliverTable();
    expect(path).toBe('/exports/章节混剪_3月7日9时5分.mrvtl');
    expect(written).toHaveLength(1);
    const table = written[0].table;
    expect(table.tool).toBe('compose-chapter-dub');
    expect(table.ratio).toEqual({ w: 16, h: 9 });
    expect(table.items.every((i) => i.deliverTime === null)).toBe(true);
    const first = table.items[0].sequence as ChapterDubSequence;
    expect(first.chapters).toHaveLength(2);
    expect(first.bgmList.map((b) => b.path)).toEqual(['/wf/BGM/song.mp3']);
    expect(questions).toEqual([DELIVERED_QUESTION]);
    expect(opened).toEqual(['compose-chapter-dub /exports/章节混剪_3月7日9时5分.mrvtl']);
    // An enlargement range that shrinks, or one upside down, is refused before anything is drawn.
    ws.variantConfig.zoom.minPercentage = 90;
    await expect(ws.deliverTable()).rejects.toThrow(ZOOM_TEXT);
    ws.variantConfig.zoom = { probability: 100, minPercentage: 130, maxPercentage: 120 };
    await expect(ws.deliverTable()).rejects.toThrow(ZOOM_TEXT);
    ws.variantConfig.zoom = { probability: 100, minPercentage: 110, maxPercentage: 110 };
    // A mirror probability of 150 fails the build: nothing more is written.
    ws.variantConfig.flipX.probability = 150;
    await expect(ws.deliverTable()).rejects.toThrow(PROBABILITY_TEXT);
    expect(written).toHaveLength(1);
    ws.dispose();
  });

  it('a second music folder dropped after one is watched is refused; the drop of two folders too', async () => {
    const { disk, ports } = setup();
    chapterFolder(disk);
    disk.dir('/other').file('/other/x.mp3', record('/other/x.mp3', { type: 'audio' }));
    const ws = new ChapterDubWorkspace(ports);
    await ws.activateWorkingFolder('/wf');
    await expect(ws.dropBgmFolder(['/other'])).rejects.toThrow(BGM_WATCHED_TEXT);
    await expect(ws.dropBgmFolder(['/a', '/b'])).rejects.toThrow('仅支持一个工作文件夹');
    ws.dispose();
    expect(disk.activeWatches).toEqual([]);
  });
});

describe('whole-dub workspace', () => {
  function fullFolder(disk: FakeDisk) {
    disk.dir('/wd');
    for (const ch of ['A', 'B', 'C']) {
      disk.dir(`/wd/${ch}`);
      for (let i = 1; i <= 3; i++) disk.file(`/wd/${ch}/${i}.mp4`, record(`/wd/${ch}/${i}.mp4`, { duration: 3 }));
    }
    disk.file('/wd/voice1.m4a', record('/wd/voice1.m4a', { type: 'audio', duration: 8 }));
    disk.file('/wd/voice2.m4a', record('/wd/voice2.m4a', { type: 'audio', duration: 9 }));
  }

  it('start chapter 2: chapter 1 comes first; as a filler it is refused, as fixed-count it passes and shows its count', async () => {
    const { disk, clock, ports } = setup();
    fullFolder(disk);
    const ws = new FullDubWorkspace(ports);
    await ws.loadWorkingFolder('/wd');
    expect(ws.dub.assets).toHaveLength(2);
    expect(ws.chapters.map((c) => [c.mode, c.beforeDub, c.isDeterministic])).toEqual([
      ['filler', false, false],
      ['filler', false, false],
      ['filler', false, false]
    ]);
    ws.dub.config.startChapter = 2;
    ws.updateBeforeDub();
    expect(ws.bgm.config.startChapter).toBe(2);
    expect(ws.chapters.map((c) => c.beforeDub)).toEqual([true, false, false]);
    await settle(clock);
    expect(ws.chapters[0].combos).toHaveLength(3); // before the voice-over: one video at a time
    expect(() => ws.checkDeliverTable()).toThrow('章节「A」在配音和背景音乐之前，只能设为「固定素材数」或「至少x秒」。');
    await ws.chapters[0].switchMode('fixed-count');
    ws.checkDeliverTable();
    const items = ws.sequenceNotations as FullDubSequence[];
    expect(items.length).toBeGreaterThan(0);
    expect(items[0].dubStartChapter).toBe(2);
    expect(items[0].dubs[0].path).toBe('/wd/voice1.m4a');
    if (items.length > 1) expect(items[1].dubs[0].path).toBe('/wd/voice2.m4a');
    // An emptied start chapter is refused at export.
    ws.dub.config.startChapter = null as unknown as number;
    ws.updateBeforeDub();
    expect(() => ws.checkDeliverTable()).toThrow(START_CHAPTER_TEXT);
    ws.dispose();
  });

  it('a reload after a change on disk rebuilds the chapters, and the start chapter keeps its place', async () => {
    const { disk, clock, ports } = setup();
    fullFolder(disk);
    const ws = new FullDubWorkspace(ports);
    await ws.activateWorkingFolder('/wd');
    ws.dub.config.startChapter = 3;
    ws.updateBeforeDub();
    const old = ws.chapters;
    disk.file('/wd/C/4.mp4', record('/wd/C/4.mp4'));
    disk.event('/wd/C/4.mp4', 'create');
    await clock.advance(1000);
    await flush(50);
    expect(ws.chapters).not.toBe(old);
    expect(ws.chapters.map((c) => c.beforeDub)).toEqual([true, true, false]);
    expect(ws.chapters[2].videoAssets).toHaveLength(4);
    expect(ws.dub.config.startChapter).toBe(3);
    ws.dispose();
  });
});
