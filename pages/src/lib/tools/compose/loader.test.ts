import { describe, expect, it } from 'vitest';
import { encipherText } from '../../files/cipher';
import { notationText } from '../../files/notation';
import { FakeClock, flush } from '../../testing/fakes';
import {
  BGM_WATCHED_TEXT,
  changeMatters,
  chapterDubWorkflow,
  createFolderLoading,
  fullDubWorkflow,
  isBgmDurationSufficient,
  loadComposeAssets,
  newBgmLibrary,
  newChapterDubChapter,
  newDubLibrary,
  NO_CHAPTERS_TEXT,
  ONE_FOLDER_TEXT,
  syncStoryLoopGroups,
  validateBgmConfig,
  watchFolder,
  type ChapterDubChapterState,
  type ComposeWorkspaceState,
  type FullDubChapterState,
  type LoaderPorts
} from './loader';
import { FakeDisk } from './testing/disk';
import { notation, record } from './testing/media';

const PHRASE = '素材口令abcdefghijklm';

function setup(disk = new FakeDisk()) {
  const clock = new FakeClock();
  const reports: Array<[number, number]> = [];
  const failures: unknown[] = [];
  let n = 0;
  const ports: LoaderPorts = {
    native: disk,
    clock,
    uuid: () => `uuid-${++n}`,
    decipher: async (text) => (await import('../../files/cipher')).decipherText(text, PHRASE),
    reportLoadError: (total, failed) => reports.push([total, failed]),
    reportFailure: (e) => failures.push(e)
  };
  return { disk, clock, reports, failures, ports };
}

function chapterWorkspace(): ComposeWorkspaceState<ChapterDubChapterState> {
  return { bgm: newBgmLibrary(), chapterManager: { chapters: [], current: null }, watchers: [] };
}

function fullWorkspace(): ComposeWorkspaceState<FullDubChapterState> {
  return { bgm: newBgmLibrary(), chapterManager: { chapters: [], current: null }, watchers: [], dub: newDubLibrary(), dubSyncProgress: 0 };
}

const enc = async (n: ReturnType<typeof notation>, phrase = PHRASE) => encipherText(notationText(n), phrase);

describe('loadComposeAssets', () => {
  it('keeps wanted files and notations, drops other types silently, counts unusable files', async () => {
    const { disk, ports } = setup();
    const kept = notation('/src/talk.mp4', [[0, 1.5], [3, 4]]);
    const moved = notation('/src/gone.mp4', [[0, 1]]);
    const audioOnly = notation('/src/voice.m4a', [[0, 2]], { type: 'audio' });
    disk
      .file('/src/talk.mp4', record('/src/talk.mp4'))
      .file('/src/voice.m4a', record('/src/voice.m4a', { type: 'audio' }))
      .file('/w/a.mp4', record('/w/a.mp4', { duration: 7 }))
      .file('/w/b.m4a', record('/w/b.m4a', { type: 'audio' }))
      .file('/w/broken.mp4')
      .file('/w/data.bin', record('/w/data.bin', { audio: false, video: false }))
      .text('/w/kept.mp4.mrvmn', await enc(kept))
      .text('/w/moved.mp4.mrvmn', await enc(moved))
      .text('/w/voice.m4a.mrvmn', await enc(audioOnly))
      .text('/w/foreign.mp4.mrvmn', await enc(kept, 'another pass phrase!'))
      .text('/w/garbage.mrvmn', 'not an envelope');
    const paths = ['/w/a.mp4', '/w/b.m4a', '/w/broken.mp4', '/w/data.bin', '/w/kept.mp4.mrvmn', '/w/moved.mp4.mrvmn', '/w/voice.m4a.mrvmn', '/w/foreign.mp4.mrvmn', '/w/garbage.mrvmn'];
    const progress: number[] = [];
    const got = await loadComposeAssets(paths, new Set(['video']), (n) => progress.push(n), ports);
    expect(got.assets.map((a) => a.clips[0].original.path)).toEqual(['/w/a.mp4', '/src/talk.mp4']);
    expect(got.assets[0]).toMatchObject({ id: 'uuid-1', isNotation: false, duration: 7, type: 'video' });
    expect(got.assets[1]).toEqual(kept);
    expect(got.assets[1].duration).toBe(2.5);
    expect(got.failedPaths).toEqual(['/w/broken.mp4', '/w/data.bin', '/w/moved.mp4.mrvmn', '/w/foreign.mp4.mrvmn', '/w/garbage.mrvmn']);
    expect(progress).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
  });
});

describe('working folder', () => {
  function perChapterFolder(disk: FakeDisk) {
    disk
      .dir('/wf').dir('/wf/Intro').dir('/wf/BGM').dir('/wf/Main')
      .file('/wf/Intro/i1.mp4', record('/wf/Intro/i1.mp4'))
      .file('/wf/Intro/voice.m4a', record('/wf/Intro/voice.m4a', { type: 'audio' }))
      .file('/wf/Main/m1.mp4', record('/wf/Main/m1.mp4'))
      .file('/wf/Main/m2.mp4', record('/wf/Main/m2.mp4'))
      .file('/wf/BGM/song.mp3', record('/wf/BGM/song.mp3', { type: 'audio', duration: 90 }));
  }

  it('sub-folders become chapters, "bgm" in any letter case the music; the folder is admitted first and watched', async () => {
    const { disk, ports, reports } = setup();
    perChapterFolder(disk);
    const ws = chapterWorkspace();
    const routes: string[] = [];
    const loading = createFolderLoading(ws, chapterDubWorkflow(ports, (r) => routes.push(r)), ports);
    await loading.activateWorkingFolder('/wf');
    expect(disk.allowed).toEqual(['/wf']);
    expect(disk.calls[0]).toBe('folders /wf');
    expect(routes).toEqual(['/compose/strict/workspace']);
    const chapters = ws.chapterManager.chapters;
    expect(chapters.map((c) => c.name)).toEqual(['Intro', 'Main']);
    expect(chapters.map((c) => c.mode)).toEqual(['fixed-count', 'fixed-count']);
    expect(chapters[0].videoAssets).toHaveLength(1);
    expect(chapters[0].dub.assets).toHaveLength(1);
    expect(chapters[1].videoAssets).toHaveLength(2);
    expect(chapters.map((c) => c.syncProgress)).toEqual([1, 1]);
    expect(ws.chapterManager.current).toBe(chapters[0]);
    expect(ws.bgm.assets.map((a) => a.duration)).toEqual([90]);
    expect(ws.bgm.syncProgress).toBe(1);
    expect(disk.activeWatches).toEqual(['/wf/BGM', '/wf']);
    expect(ws.watchers).toHaveLength(2);
    expect(reports).toEqual([]);
  });

  it('a folder without sub-folders fails with the user’s message and is not watched', async () => {
    const { disk, ports } = setup();
    disk.dir('/empty').file('/empty/a.mp4', record('/empty/a.mp4'));
    const ws = chapterWorkspace();
    const loading = createFolderLoading(ws, chapterDubWorkflow(ports, () => {}), ports);
    await expect(loading.activateWorkingFolder('/empty')).rejects.toThrow(NO_CHAPTERS_TEXT);
    expect(disk.activeWatches).toEqual([]);
    expect(ws.chapterManager.chapters).toEqual([]);
  });

  it('reports unusable files once per loading step, and reaches progress 1 with files of other types', async () => {
    const { disk, ports, reports } = setup();
    disk.dir('/wf').dir('/wf/A')
      .file('/wf/A/ok.mp4', record('/wf/A/ok.mp4'))
      .file('/wf/A/bad.mp4')
      .text('/wf/A/moved.mp4.mrvmn', await enc(notation('/elsewhere/moved.mp4', [[0, 1]])))
      .file('/wf/voice.m4a', record('/wf/voice.m4a', { type: 'audio' }))
      .file('/wf/A/stray.m4a', record('/wf/A/stray.m4a', { type: 'audio' }));
    const ws = fullWorkspace();
    const loading = createFolderLoading(ws, fullDubWorkflow(ws, ports, () => {}), ports);
    await loading.loadWorkingFolder('/wf');
    expect(reports).toEqual([[4, 2]]);
    const [a] = ws.chapterManager.chapters;
    expect(a.videoAssets.map((v) => v.clips[0].original.path)).toEqual(['/wf/A/ok.mp4']);
    expect(a.syncProgress).toBe(1);
    expect(ws.dub!.assets).toHaveLength(1);
    expect(ws.dubSyncProgress).toBe(1);
  });

  it('a whole-dub chapter of audio files only has no videos and no failure report', async () => {
    const { disk, ports, reports } = setup();
    disk.dir('/wf').dir('/wf/A').file('/wf/A/x.m4a', record('/wf/A/x.m4a', { type: 'audio' }));
    const ws = fullWorkspace();
    await createFolderLoading(ws, fullDubWorkflow(ws, ports, () => {}), ports).loadWorkingFolder('/wf');
    expect(ws.chapterManager.chapters[0].videoAssets).toEqual([]);
    expect(reports).toEqual([]);
  });

  it('whole-dub chapters before the voice-over start chapter are marked so, also after a rebuild', async () => {
    const { disk, ports } = setup();
    disk.dir('/wf').dir('/wf/1').dir('/wf/2').dir('/wf/3');
    const ws = fullWorkspace();
    ws.dub!.config.startChapter = 3;
    const loading = createFolderLoading(ws, fullDubWorkflow(ws, ports, () => {}), ports);
    await loading.loadWorkingFolder('/wf');
    expect(ws.chapterManager.chapters.map((c) => c.beforeDub)).toEqual([true, true, false]);
    expect(ws.chapterManager.chapters.map((c) => c.mode)).toEqual(['filler', 'filler', 'filler']);
  });

  it('a story-loop chapter of sub-folders only: no voice-overs, one sub-chapter per non-empty sub-folder', async () => {
    const { disk, ports } = setup();
    disk.dir('/c').dir('/c/s1').dir('/c/s2').dir('/c/empty')
      .file('/c/s1/a.mp4', record('/c/s1/a.mp4'))
      .file('/c/s2/b.mp4', record('/c/s2/b.mp4'))
      .file('/c/s2/c.mp4', record('/c/s2/c.mp4'));
    const chapter = newChapterDubChapter('c', '/c');
    chapter.mode = 'story-loop';
    await syncStoryLoopGroups(chapter, ports);
    expect(chapter.dub.assets).toEqual([]);
    expect(chapter.subChapters.map((s) => [s.name, s.videoAssets.length])).toEqual([['s1', 1], ['s2', 2]]);
    expect(chapter.videoAssets).toEqual([]);
    expect(chapter.syncProgress).toBe(1);
  });
});

describe('watching and reloading', () => {
  it('two saves within a second reload once, 1000 ms after the second; other event kinds are ignored', async () => {
    const { disk, clock, ports } = setup();
    disk.dir('/f');
    let runs = 0;
    const stop = await watchFolder('/f', async () => void runs++, ports);
    disk.event('/f/a.mp4', 'create');
    await clock.advance(600);
    disk.event('/f/a.mp4', 'modify');
    disk.event('/f/a.mp4', 'access');
    await clock.advance(999);
    expect(runs).toBe(0);
    await clock.advance(1);
    expect(runs).toBe(1);
    disk.event('/f/a.mp4', 'remove');
    stop();
    await clock.advance(2000);
    expect(runs).toBe(1);
    expect(clock.pending).toBe(0);
  });

  it('a failing reload goes to the failure report', async () => {
    const { disk, clock, ports, failures } = setup();
    disk.dir('/f');
    await watchFolder('/f', async () => {
      throw new Error(NO_CHAPTERS_TEXT);
    }, ports);
    disk.event('/f/x', 'remove', true); // a folder removed
    await clock.advance(1000);
    expect(failures).toHaveLength(1);
  });

  it('a change reads the chapters again, keeps their settings and the music library, which is read only through its own watch', async () => {
    const { disk, clock, ports } = setup();
    disk.dir('/wf').dir('/wf/A').dir('/wf/bgm')
      .file('/wf/A/a.mp4', record('/wf/A/a.mp4'))
      .file('/wf/bgm/s.mp3', record('/wf/bgm/s.mp3', { type: 'audio' }));
    const ws = chapterWorkspace();
    const loading = createFolderLoading(ws, chapterDubWorkflow(ports, () => {}), ports);
    await loading.activateWorkingFolder('/wf');
    ws.chapterManager.chapters[0].videoUsageCount = 1000;
    const music = ws.bgm.assets;
    disk.dir('/wf/B').file('/wf/B/b.mp4', record('/wf/B/b.mp4'));
    disk.event('/wf/B/b.mp4', 'create');
    await clock.advance(1000);
    await flush(50);
    expect(ws.chapterManager.chapters.map((c) => [c.name, c.videoUsageCount])).toEqual([['A', 1000], ['B', 250]]);
    expect(ws.bgm.assets).toBe(music);
    expect(disk.calls.filter((c) => c === 'files /wf/bgm')).toHaveLength(1);
    disk.event('/wf/bgm/s.mp3', 'modify');
    await clock.advance(1000);
    await flush(50);
    expect(disk.calls.filter((c) => c === 'files /wf/bgm')).toHaveLength(2);
    expect(ws.watchers).toHaveLength(2);
  });

  it('overlapping reloads: the newest load wins, never the slowest', async () => {
    const { disk, ports } = setup();
    disk.dir('/wf').dir('/wf/Old');
    const ws = chapterWorkspace();
    const loading = createFolderLoading(ws, chapterDubWorkflow(ports, () => {}), ports);
    const release = disk.hold('/wf');
    const slow = loading.loadWorkingFolder('/wf');
    await flush();
    disk.remove('/wf/Old').dir('/wf/New');
    await loading.loadWorkingFolder('/wf');
    expect(ws.chapterManager.chapters.map((c) => c.name)).toEqual(['New']);
    release();
    await slow;
    expect(ws.chapterManager.chapters.map((c) => c.name)).toEqual(['New']);
    expect(ws.chapterManager.current?.name).toBe('New');
  });

  it('after unwatchAll no watch stays open and a running load changes nothing', async () => {
    const { disk, ports } = setup();
    disk.dir('/wf').dir('/wf/A').dir('/wf/bgm');
    const ws = chapterWorkspace();
    const loading = createFolderLoading(ws, chapterDubWorkflow(ports, () => {}), ports);
    const release = disk.hold('/wf');
    const running = loading.activateWorkingFolder('/wf');
    await flush();
    loading.unwatchAll();
    release();
    await running;
    expect(disk.activeWatches).toEqual([]);
    expect(ws.watchers).toEqual([]);
    expect(ws.chapterManager.chapters).toEqual([]);
  });
});

describe('music library', () => {
  it('a dropped music folder is admitted, read and watched; two folders or a second one are refused', async () => {
    const { disk, ports } = setup();
    disk.dir('/wf').dir('/wf/A').dir('/music').file('/music/s.mp3', record('/music/s.mp3', { type: 'audio', duration: 30 }));
    const ws = chapterWorkspace();
    const loading = createFolderLoading(ws, chapterDubWorkflow(ports, () => {}), ports);
    await loading.activateWorkingFolder('/wf');
    await expect(loading.dropBgmFolder(['/a', '/b'])).rejects.toThrow(ONE_FOLDER_TEXT);
    await loading.dropBgmFolder(['/music']);
    expect(disk.allowed).toEqual(['/wf', '/music']);
    expect(ws.bgm.assets.map((a) => a.duration)).toEqual([30]);
    expect(disk.activeWatches).toEqual(['/wf', '/music']);
    await expect(loading.dropBgmFolder(['/music'])).rejects.toThrow(BGM_WATCHED_TEXT);
  });

  it.each([
    [0, 3, 'BGM start chapter must be at least 1'],
    [NaN, 3, 'BGM start chapter must be at least 1'],
    [4, 3, 'BGM start chapter cannot exceed total chapters (3)'],
    [3, 3, null]
  ])('start chapter %s of %s chapters', (start, count, message) => {
    const bgm = newBgmLibrary();
    bgm.config.startChapter = start;
    if (message) expect(() => validateBgmConfig(bgm, count)).toThrow(message);
    else expect(() => validateBgmConfig(bgm, count)).not.toThrow();
  });

  it.each([
    ['empty library', [], 'pick-next', 100, true],
    ['looping music', [10], 'loop', 100, true],
    ['music long enough', [60, 50], 'pick-next', 100, true],
    ['music too short', [60, 30], 'pick-next', 100, false]
  ] as const)('duration check: %s', (_w, durations, mode, seconds, ok) => {
    const bgm = newBgmLibrary();
    bgm.config.mode = mode;
    bgm.assets = durations.map((d, i) => notation(`/m/${i}.mp3`, [[0, d]], { type: 'audio' }));
    expect(isBgmDurationSufficient(bgm, seconds)).toBe(ok);
  });
});

describe('what the working folder\'s watch and reading take', () => {
  it.each([
    ['a hidden file in a chapter', '/wf/二/.DS_Store', false, false],
    ['a resource fork beside a video', '/wf/二/._a.mp4', false, false],
    ['a video in a hidden folder', '/wf/二/.cache/a.mp4', false, false],
    ['a hidden folder', '/wf/.git', true, false],
    ['a text file', '/wf/二/说明.txt', false, false],
    ['a picture', '/wf/二/cover.jpg', false, false],
    ['a download in progress', '/wf/二/a.mp4.part', false, false],
    ['a video', '/wf/二/镜头 1.mp4', false, true],
    ['a voice-over in capitals', '/wf/二/旁白.M4A', false, true],
    ['a camera recording', '/wf/二/00001.MTS', false, true],
    ['a notation', '/wf/二/talk.mp4.mrvmn', false, true],
    ['a music file', '/wf/bgm/背景 音乐.mp3', false, true],
    ['a new chapter folder', '/wf/第3.5章', true, true],
    ['the folder itself', '/wf', true, true],
    ['an event without a path', undefined, false, true]
  ] as const)('%s: %s', (_what, path, isDir, matters) => {
    expect(changeMatters('/wf', path, isDir)).toBe(matters);
  });

  it('hidden files and files that are no media never reload the workspace; media and folders do', async () => {
    const { disk, clock, ports } = setup();
    disk.dir('/wf').dir('/wf/一').dir('/wf/二').file('/wf/一/a.mp4', record('/wf/一/a.mp4')).file('/wf/二/b.mp4', record('/wf/二/b.mp4'));
    const ws = chapterWorkspace();
    const loading = createFolderLoading(ws, chapterDubWorkflow(ports, () => {}), ports);
    await loading.activateWorkingFolder('/wf');
    const reads = () => disk.calls.filter((c) => c === 'folders /wf').length;
    const cases: Array<[string, string, boolean, number]> = [
      ['二/.DS_Store written', '/wf/二/.DS_Store', false, 1],
      ['二/cover.jpg copied in', '/wf/二/cover.jpg', false, 1],
      ['二/notes.txt saved', '/wf/二/notes.txt', false, 1],
      ['二/c.mp4 copied in', '/wf/二/c.mp4', false, 2],
      ['a chapter folder made', '/wf/三', true, 3]
    ];
    for (const [what, path, isDir, expected] of cases) {
      disk.event(path, 'create', isDir);
      await clock.advance(1000);
      await flush(50);
      expect(reads(), what).toBe(expected);
    }
  });

  it('a reload keeps the settings of every chapter still there, and the current chapter', async () => {
    const { disk, clock, ports } = setup();
    disk.dir('/wf').dir('/wf/一').dir('/wf/二')
      .file('/wf/一/a.mp4', record('/wf/一/a.mp4'))
      .file('/wf/二/b.mp4', record('/wf/二/b.mp4'));
    const ws = chapterWorkspace();
    const loading = createFolderLoading(ws, chapterDubWorkflow(ports, () => {}), ports);
    await loading.activateWorkingFolder('/wf');
    const [one, two] = ws.chapterManager.chapters;
    two.mode = 'min-duration';
    two.minDuration = 30;
    two.muteVideo = true;
    ws.chapterManager.current = two;
    const steps: Array<[string, () => void, string[], number]> = [
      ['a video added to 二', () => disk.file('/wf/二/c.mp4', record('/wf/二/c.mp4')).event('/wf/二/c.mp4', 'create'), ['一', '二'], 2],
      ['a chapter 三 made', () => disk.dir('/wf/三').event('/wf/三', 'create'), ['一', '二', '三'], 2],
      ['chapter 一 removed', () => (disk.remove('/wf/一'), disk.event('/wf/一', 'remove', true)), ['二', '三'], 2]
    ];
    for (const [what, change, names, videos] of steps) {
      change();
      await clock.advance(1000);
      await flush(50);
      const chapters = ws.chapterManager.chapters;
      expect(chapters.map((c) => c.name), what).toEqual(names);
      const kept = chapters.find((c) => c.name === '二')!;
      expect(kept, what).toBe(two);
      expect([kept.mode, kept.minDuration, kept.muteVideo, kept.videoAssets.length], what).toEqual(['min-duration', 30, true, videos]);
      expect(ws.chapterManager.current, what).toBe(two);
    }
    expect(ws.chapterManager.chapters).not.toContain(one);
    // The current chapter's folder removed: the first chapter becomes current.
    disk.remove('/wf/二').event('/wf/二', 'remove', true);
    await clock.advance(1000);
    await flush(50);
    expect(ws.chapterManager.current?.name).toBe('三');
  });

  it('pictures are reported with the files not imported, never taken as videos of one frame', async () => {
    const { disk, ports, reports } = setup();
    const still = (path: string, codec: string) => {
      const r = record(path, { duration: 0.04, audio: false });
      r.info.videoStreams[0].codecName = codec;
      return r;
    };
    disk.dir('/wf').dir('/wf/一')
      .file('/wf/一/cover.jpg', still('/wf/一/cover.jpg', 'mjpeg'))
      .file('/wf/一/封面.PNG', still('/wf/一/封面.PNG', 'png'))
      .file('/wf/一/renamed.mp4', still('/wf/一/renamed.mp4', 'png'))
      .file('/wf/一/a.mp4', record('/wf/一/a.mp4'))
      .file('/wf/一/silent.mp4', record('/wf/一/silent.mp4', { audio: false }));
    const ws = chapterWorkspace();
    const loading = createFolderLoading(ws, chapterDubWorkflow(ports, () => {}), ports);
    await loading.activateWorkingFolder('/wf');
    const chapter = ws.chapterManager.chapters[0];
    expect(chapter.videoAssets.map((a) => a.clips[0].original.base).sort()).toEqual(['a.mp4', 'silent.mp4']);
    expect(reports).toEqual([[5, 3]]);
  });
});
