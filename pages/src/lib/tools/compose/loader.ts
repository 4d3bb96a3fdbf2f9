// The working-folder loader: turns a compose working folder into the workspace's media
// libraries (chapters with their videos and voice-overs, background music), reports the
// files it cannot use, and reloads when the folder changes on disk.
//
// Everything here works on plain state objects (the pages hand in their reactive ones) and
// reaches the native side, the clock and the cipher through `LoaderPorts`.
import { openLoadAssetError } from '../../buses';
import { reportFailure } from '../../errors';
import { decipherText } from '../../files/cipher';
import {
  hasNoStreams,
  NOTATION_FILE_EXT,
  notationOfRecord,
  parseNotation,
  type MediaNotation,
  type MediaRecord,
  type MediaType
} from '../../files/notation';
import { FULL_DUB, type BgmMode, type ComposeTool } from '../../files/taskTable';
import { audioExtensions, videoExtensions } from '../../kit/mediaTypes';
import { invoke, listen } from '../../native';
import { asChannelMessage, channelName } from '../../startup/bridge';
import { realClock, type Clock } from '../../startup/clock';
import {
  defaultTransition,
  START_MIN_DURATION,
  START_USAGE_COUNT,
  type ChapterMode,
  type DubConfig,
  type FullDubMode,
  type StoryLoopConfig,
  type TransitionSettings
} from './engine';

export const RELOAD_DELAY_MS = 1000;
export const CHAPTER_DUB_WORKSPACE = '/compose/strict/workspace';
export const FULL_DUB_WORKSPACE = '/compose/loose/workspace';

export const NO_CHAPTERS_TEXT = '工作文件夹中，没有任何章节。请阅读工作文件夹要求，重新整理。';
export const ONE_FOLDER_TEXT = '仅支持一个工作文件夹。工作文件夹是包含所有章节的最外层文件夹。';
export const BGM_WATCHED_TEXT =
  '已加载工作文件夹内的背景音乐文件夹，无法加载外部文件夹。请确定背景音乐来源，并组织好文件结构，重新导入。';

// ---- the native side ----

export interface FolderEntry {
  name: string;
  path: string;
}

export interface DubGroup {
  name: string;
  files: string[];
}

/** The native commands the loader uses. */
export interface ComposeNative {
  listDirectFiles(path: string): Promise<string[]>;
  listDirectFolders(path: string): Promise<FolderEntry[]>;
  buildSharedDubMap(path: string): Promise<DubGroup[]>;
  probeMedia(path: string): Promise<MediaRecord>;
  fileExists(path: string): Promise<boolean>;
  readTextFile(path: string): Promise<string>;
  /** Admits the folder and everything below it to the pages' file access. */
  allowDir(path: string): Promise<void>;
  /**
   * Watches the folder and everything below it, handing each event's kind ("create",
   * "modify", "remove", …), with the path it is about and whether that is a folder, to
   * `onEvent` at once; answers the function that ends the watch.
   */
  watch(path: string, onEvent: (kind: string, path?: string, isDir?: boolean) => void): Promise<() => void>;
}

export const nativeCompose: ComposeNative = {
  listDirectFiles: (path) => invoke<string[]>('list_direct_files', { path }),
  listDirectFolders: (path) => invoke<FolderEntry[]>('list_direct_folders', { path }),
  buildSharedDubMap: (path) => invoke<DubGroup[]>('build_shared_dub_map', { path }),
  probeMedia: (path) => invoke<MediaRecord>('probe_media', { path }),
  fileExists: async (path) => (await invoke<boolean>('file_exists', { path })) === true,
  readTextFile: (path) => invoke<string>('plugin:fs|read_text_file', { path }),
  allowDir: async (path) => {
    await invoke('allow_dir', { path });
  },
  watch: async (path, onEvent) => {
    const channel = channelName('compose:watch');
    const unlisten = await listen(channel, (e) => {
      const m = asChannelMessage(e.payload);
      if (!m || m.event !== 'Change' || !Array.isArray(m.data)) return;
      for (const change of m.data) {
        const c = (change ?? {}) as { kind?: unknown; path?: unknown; isDir?: unknown };
        onEvent(String(c.kind ?? ''), typeof c.path === 'string' ? c.path : undefined, c.isDir === true);
      }
    });
    let rid: unknown;
    try {
      rid = await invoke('plugin:fs|watch', { paths: [path], options: { recursive: true }, onEvent: channel });
    } catch (err) {
      unlisten();
      throw err;
    }
    return () => {
      unlisten();
      invoke('plugin:fs|unwatch', { rid }).catch(() => {
        /* the watch has ended already */
      });
    };
  }
};

export interface LoaderPorts {
  native: ComposeNative;
  clock: Clock;
  /** A fresh random UUID (the ids of probed files' notations). */
  uuid: () => string;
  /** Opens a notation file's envelope. */
  decipher: (text: string) => Promise<string>;
  /** The import-result report of one loading step with failures ("LoadAssetError"). */
  reportLoadError: (totalCount: number, failedCount: number) => void;
  /** Failures of reloads that nobody awaits. */
  reportFailure: (err: unknown) => void;
}

export function loaderPorts(overrides: Partial<LoaderPorts> = {}): LoaderPorts {
  return {
    native: nativeCompose,
    clock: realClock,
    uuid: () => globalThis.crypto.randomUUID(),
    decipher: (text) => decipherText(text),
    reportLoadError: openLoadAssetError,
    reportFailure,
    ...overrides
  };
}

// ---- loading files ----

export interface LoadResult {
  assets: MediaNotation[];
  failedPaths: string[];
}

const AUDIO: ReadonlySet<MediaType> = new Set(['audio']);
const VIDEO: ReadonlySet<MediaType> = new Set(['video']);
const AUDIO_VIDEO: ReadonlySet<MediaType> = new Set(['audio', 'video']);

async function readNotation(
  path: string,
  wanted: ReadonlySet<MediaType>,
  ports: Pick<LoaderPorts, 'native' | 'decipher'>
): Promise<MediaNotation | null | 'failed'> {
  let notation: MediaNotation;
  try {
    notation = parseNotation(await ports.decipher(await ports.native.readTextFile(path)));
  } catch {
    return 'failed';
  }
  if (!wanted.has(notation.type) && !notation.clips.some((c) => wanted.has(c.type))) return null;
  if (notation.clips.some(hasNoStreams)) return 'failed';
  const sources = [...new Set(notation.clips.map((c) => c.original.path))];
  for (const source of sources) if (!(await ports.native.fileExists(source))) return 'failed';
  return notation;
}

/** Endings of still pictures; the prober reads them as one-frame videos, which they are not. */
export const PICTURE_EXTENSIONS: ReadonlySet<string> = new Set([
  'jpg', 'jpeg', 'jpe', 'jfif', 'png', 'apng', 'gif', 'bmp', 'dib', 'webp', 'tif', 'tiff', 'heic', 'heif', 'avif', 'ico', 'psd', 'svg', 'tga', 'jxl'
]);
/** Codecs of still pictures, whatever the file's name says. */
const PICTURE_CODECS: ReadonlySet<string> = new Set(['png', 'apng', 'bmp', 'gif', 'webp', 'tiff', 'jpegls', 'jpeg2000', 'targa', 'psd', 'svg', 'heic', 'avif', 'jpegxl', 'pam', 'ppm', 'pgm', 'pbm', 'qoi', 'sgi', 'xbm', 'xwd', 'pcx', 'dds', 'exr', 'hdr']);

/** The file name's ending after its last dot, lower case, without the dot ('' for none). */
export function fileEnding(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

/** A still picture by its name, or by the codec of its only streams. */
function isPicture(path: string, record?: MediaRecord): boolean {
  if (PICTURE_EXTENSIONS.has(fileEnding(path))) return true;
  if (!record) return false;
  const video = record.info?.videoStreams ?? [];
  return (
    video.length > 0 &&
    (record.info?.audioStreams?.length ?? 0) === 0 &&
    video.every((v) => PICTURE_CODECS.has(String((v as { codecName?: unknown }).codecName ?? '').toLowerCase()))
  );
}

async function probeAsset(
  path: string,
  wanted: ReadonlySet<MediaType>,
  ports: Pick<LoaderPorts, 'native' | 'uuid'>
): Promise<MediaNotation | null | 'failed'> {
  // Pictures cannot be imported yet ("暂时无法导入图片"): they are reported with the files
  // that could not be used, never taken as videos of one frame.
  if (isPicture(path)) return 'failed';
  let record: MediaRecord;
  try {
    record = await ports.native.probeMedia(path);
  } catch {
    return 'failed';
  }
  // A file without any video or audio stream cannot be used anywhere: it is reported.
  if (hasNoStreams(record) || isPicture(path, record)) return 'failed';
  return wanted.has(record.type) ? notationOfRecord(record, ports.uuid()) : null;
}

/**
 * Loads the files one after another: a ".mrvmn" file as its notation (kept when of a wanted
 * type and every source file exists), any other file through the prober. Files of other
 * types are dropped silently; unreadable ones, notations of missing sources, pictures and
 * files with neither video nor audio are failed paths. `onProgress` gets the number handled so far.
 */
export async function loadComposeAssets(
  paths: readonly string[],
  wanted: ReadonlySet<MediaType>,
  onProgress: (handled: number) => void,
  ports: Pick<LoaderPorts, 'native' | 'uuid' | 'decipher'>
): Promise<LoadResult> {
  const assets: MediaNotation[] = [];
  const failedPaths: string[] = [];
  for (let i = 0; i < paths.length; i++) {
    const path = paths[i];
    const got = path.endsWith(NOTATION_FILE_EXT) ? await readNotation(path, wanted, ports) : await probeAsset(path, wanted, ports);
    if (got === 'failed') failedPaths.push(path);
    else if (got) assets.push(got);
    onProgress(i + 1);
  }
  return { assets, failedPaths };
}

function isVideo(a: MediaNotation): boolean {
  return a.type === 'video';
}

// Overlapping loads of the same object: only the newest one writes its result.
const generations = new WeakMap<object, number>();
function begin(target: object): () => boolean {
  const gen = (generations.get(target) ?? 0) + 1;
  generations.set(target, gen);
  return () => generations.get(target) === gen;
}

function ratio(handled: number, total: number): number {
  return total > 0 ? handled / total : 1;
}

// ---- libraries ----

export interface DubLibrary {
  assets: MediaNotation[];
  config: DubConfig;
}

export function newDubLibrary(): DubLibrary {
  return { assets: [], config: { handleVideoMode: 'trim', trimVideoMode: 'trim-both', startChapter: 1, usageCount: 1000 } };
}

export interface BgmConfig {
  mode: BgmMode;
  volume: number;
  startChapter: number;
}

export interface BgmLibrary {
  assets: MediaNotation[];
  config: BgmConfig;
  syncProgress: number;
}

export function newBgmLibrary(): BgmLibrary {
  return { assets: [], config: { mode: 'loop', volume: 70, startChapter: 1 }, syncProgress: 0 };
}

export function bgmTotalDuration(bgm: Pick<BgmLibrary, 'assets'>): number {
  return bgm.assets.reduce((sum, a) => sum + a.duration, 0);
}

/** Fails when the music's start chapter lies outside 1 … the number of chapters. */
export function validateBgmConfig(bgm: Pick<BgmLibrary, 'config'>, chapterCount: number): void {
  const start = bgm.config.startChapter;
  if (typeof start !== 'number' || !Number.isFinite(start) || start < 1)
    throw new Error('BGM start chapter must be at least 1');
  if (start > chapterCount) throw new Error(`BGM start chapter cannot exceed total chapters (${chapterCount})`);
}

/** Whether the music lasts `seconds`: always when there is none or it loops. */
export function isBgmDurationSufficient(bgm: Pick<BgmLibrary, 'assets' | 'config'>, seconds: number): boolean {
  const total = bgmTotalDuration(bgm);
  if (total === 0 || bgm.config.mode === 'loop') return true;
  return total >= seconds;
}

/**
 * One loading step: the folder's files loaded with the wanted types, the progress (0 to 1)
 * handed to `progress` while `live()`, failures reported. Answers the assets, or null when a
 * newer load of the same target has taken over.
 */
async function loadFolderStep(
  folder: string,
  wanted: ReadonlySet<MediaType>,
  progress: (fraction: number) => void,
  live: () => boolean,
  ports: LoaderPorts
): Promise<MediaNotation[] | null> {
  const files = await ports.native.listDirectFiles(folder);
  const { assets, failedPaths } = await loadComposeAssets(
    files,
    wanted,
    (n) => {
      if (live()) progress(ratio(n, files.length));
    },
    ports
  );
  if (failedPaths.length) ports.reportLoadError(files.length, failedPaths.length);
  if (!live()) return null;
  progress(1);
  return assets;
}

/** Reads a music folder's audio files into the library (emptied at once). */
export async function loadBgmFolder(bgm: BgmLibrary, folder: string, ports: LoaderPorts): Promise<void> {
  const latest = begin(bgm);
  bgm.assets = [];
  bgm.syncProgress = 0;
  const assets = await loadFolderStep(folder, AUDIO, (f) => (bgm.syncProgress = f), latest, ports);
  if (assets) bgm.assets = [...bgm.assets, ...assets];
}

// ---- chapters ----

export interface SubChapter {
  name: string;
  videoAssets: MediaNotation[];
}

/** A chapter of the per-chapter workflow (the fields the loader and the engine use). */
export interface ChapterDubChapterState {
  name: string;
  path: string;
  mode: ChapterMode;
  videoAssets: MediaNotation[];
  videoUsageCount: number;
  muteVideo: boolean;
  transition: TransitionSettings;
  syncProgress: number;
  dub: DubLibrary;
  subChapters: SubChapter[];
  storyLoopConfig: StoryLoopConfig;
  pickVideoCount: number | null;
  minDuration: number | null;
}

export function newChapterDubChapter(name: string, path: string): ChapterDubChapterState {
  return {
    name,
    path,
    mode: 'fixed-count',
    videoAssets: [],
    videoUsageCount: START_USAGE_COUNT,
    muteVideo: false,
    transition: defaultTransition(),
    syncProgress: 0,
    dub: newDubLibrary(),
    subChapters: [],
    storyLoopConfig: { mode: 'change-speed', round: 1 },
    pickVideoCount: 1,
    minDuration: START_MIN_DURATION
  };
}

/** A chapter of the whole-dub workflow (the fields the loader and the engine use). */
export interface FullDubChapterState {
  name: string;
  path: string;
  mode: FullDubMode;
  videoAssets: MediaNotation[];
  videoUsageCount: number;
  muteVideo: boolean;
  transition: TransitionSettings;
  syncProgress: number;
  beforeDub: boolean;
  pickVideoCount: number | null;
  minDuration: number | null;
}

export function newFullDubChapter(name: string, path: string, beforeDub: boolean): FullDubChapterState {
  return {
    name,
    path,
    mode: 'filler',
    videoAssets: [],
    videoUsageCount: START_USAGE_COUNT,
    muteVideo: false,
    transition: defaultTransition(),
    syncProgress: 0,
    beforeDub,
    pickVideoCount: 1,
    minDuration: START_MIN_DURATION
  };
}

type FolderChapter = { path: string; syncProgress: number };

/** Per-chapter workflow: the chapter folder's audio files are voice-overs, its videos videos. */
export async function syncChapterFiles(
  chapter: FolderChapter & { videoAssets: MediaNotation[]; dub: DubLibrary },
  ports: LoaderPorts
): Promise<void> {
  const assets = await loadFolderStep(chapter.path, AUDIO_VIDEO, (f) => (chapter.syncProgress = f), begin(chapter), ports);
  if (!assets) return;
  chapter.dub.assets = assets.filter((a) => !isVideo(a));
  chapter.videoAssets = assets.filter(isVideo);
}

/**
 * Per-chapter workflow, mode "story-loop": the chapter folder's own audio files are the
 * voice-overs and each non-empty sub-folder a sub-chapter with its videos.
 */
export async function syncStoryLoopGroups(
  chapter: FolderChapter & { dub: DubLibrary; subChapters: SubChapter[] },
  ports: LoaderPorts
): Promise<void> {
  const latest = begin(chapter);
  const groups = await ports.native.buildSharedDubMap(chapter.path);
  const total = groups.reduce((sum, g) => sum + g.files.length, 0);
  let dubs: MediaNotation[] = [];
  const subChapters: SubChapter[] = [];
  let failed = 0;
  for (const group of groups) {
    const direct = group.name === '_direct';
    if (latest()) chapter.syncProgress = 0;
    const { assets, failedPaths } = await loadComposeAssets(
      group.files,
      direct ? AUDIO : VIDEO,
      (n) => {
        if (latest()) chapter.syncProgress = ratio(n, group.files.length);
      },
      ports
    );
    failed += failedPaths.length;
    if (direct) dubs = assets;
    else subChapters.push({ name: group.name, videoAssets: assets });
  }
  if (failed) ports.reportLoadError(total, failed);
  if (!latest()) return;
  chapter.syncProgress = 1;
  chapter.dub.assets = dubs;
  chapter.subChapters = subChapters;
}

/** The per-chapter workflow's reading of a chapter in its current mode. */
export function synchronizeChapterDub(chapter: ChapterDubChapterState, ports: LoaderPorts): Promise<void> {
  return chapter.mode === 'story-loop' ? syncStoryLoopGroups(chapter, ports) : syncChapterFiles(chapter, ports);
}

/** Whole-dub workflow: the chapter folder's videos (audio files are dropped silently). */
export async function syncChapterVideos(
  chapter: FolderChapter & { videoAssets: MediaNotation[] },
  ports: LoaderPorts
): Promise<void> {
  const assets = await loadFolderStep(chapter.path, VIDEO, (f) => (chapter.syncProgress = f), begin(chapter), ports);
  if (assets) chapter.videoAssets = assets;
}

// ---- watching ----

const RELOAD_KINDS = new Set(['create', 'modify', 'remove']);

/** Endings of the files a working folder's reading takes: media of the accepted kinds and notations. */
export const WATCHED_EXTENSIONS: ReadonlySet<string> = new Set([
  ...audioExtensions,
  ...videoExtensions,
  // Further containers of camera and broadcast video and of audio that the prober reads.
  'ts', 'm2ts', 'mpg', 'mpeg', '3gp', 'opus', 'aiff', 'aif', 'wma',
  NOTATION_FILE_EXT.slice(1)
]);

/**
 * Whether a change below a watched folder can change what the folder's reading gives: never
 * for hidden names (the folder listings skip them, e.g. ".DS_Store", "._a.mp4", anything in a
 * ".cache" folder), always for folders (chapters, groups), and for files only when they are
 * media of an accepted kind or notations. A change without a path counts.
 */
export function changeMatters(folder: string, path?: string, isDir = false): boolean {
  if (path === undefined || path === '') return true;
  const base = folder.replace(/[\\/]+$/, '');
  const below = path.startsWith(base + '/') || path.startsWith(base + '\\') ? path.slice(base.length + 1) : path;
  const names = below.split(/[\\/]/).filter(Boolean);
  if (names.some((n) => n.startsWith('.'))) return false;
  if (isDir) return true;
  return WATCHED_EXTENSIONS.has(fileEnding(path));
}

/**
 * Watches a folder and everything below it; 1000 ms after the last create, modify or remove
 * event that matters (`changeMatters`) runs `callback` (its failure goes to `reportFailure`).
 * Answers the stop function, which also cancels a pending run.
 */
export async function watchFolder(
  folder: string,
  callback: () => Promise<void> | void,
  ports: Pick<LoaderPorts, 'native' | 'clock' | 'reportFailure'>
): Promise<() => void> {
  let timer: unknown = null;
  let stopped = false;
  const end = await ports.native.watch(folder, (kind, path, isDir) => {
    if (stopped || !RELOAD_KINDS.has(kind) || !changeMatters(folder, path, isDir)) return;
    if (timer !== null) ports.clock.clearTimeout(timer);
    timer = ports.clock.setTimeout(() => {
      timer = null;
      Promise.resolve()
        .then(callback)
        .catch((err) => ports.reportFailure(err));
    }, RELOAD_DELAY_MS);
  });
  return () => {
    if (stopped) return;
    stopped = true;
    if (timer !== null) ports.clock.clearTimeout(timer);
    timer = null;
    end();
  };
}

// ---- the workspace ----

/** The loading part of a compose workspace. */
export interface ComposeWorkspaceState<C> {
  bgm: BgmLibrary;
  chapterManager: { chapters: C[]; current: C | null };
  /** Stop functions of the active watches (the working folder's, a music folder's). */
  watchers: Array<() => void>;
  /** Whole-dub workflow: the working folder's own audio files, the voice-overs. */
  dub?: DubLibrary;
  dubSyncProgress?: number;
}

export interface ComposeWorkflow<C> {
  tool: ComposeTool;
  /** The workspace page's route. */
  workspaceRoute: string;
  /** A new chapter with start values for a sub-folder at a 1-based position. */
  newChapter(entry: FolderEntry, position: number): C;
  /** A chapter kept through a reload, now at a 1-based position. */
  keepChapter?(chapter: C, position: number): void;
  /** Reads the chapter's folder in the chapter's current mode. */
  synchronize(chapter: C): Promise<void>;
  /** Goes to a route, replacing the current history entry (not awaited). */
  navigate(route: string): void;
}

export interface FolderLoading {
  activateWorkingFolder(folder: string): Promise<void>;
  loadWorkingFolder(folder: string): Promise<void>;
  watchWorkingFolder(folder: string): Promise<void>;
  watchBGMFolder(folder: string): Promise<void>;
  unwatchAll(): void;
  /** Reads and watches a music folder dropped on the music pane. */
  dropBgmFolder(paths: readonly string[]): Promise<void>;
}

/**
 * The folder operations of a workspace. A reload keeps each chapter whose folder is still
 * there, with the user's settings on it (its files are read again), and the current chapter
 * when it is still there; only new folders get new chapters. Reloads may overlap (a watch fires while a load
 * runs): only the newest load that has built its chapters writes into the workspace, so a
 * slow earlier load never overwrites a newer one. After `unwatchAll` nothing of a running
 * load reaches the workspace and no watch it would start stays open.
 */
export function createFolderLoading<C extends { path: string }>(
  ws: ComposeWorkspaceState<C>,
  workflow: ComposeWorkflow<C>,
  ports: LoaderPorts
): FolderLoading {
  let started = 0;
  let applied = 0;
  let epoch = 0;
  // A music folder is being read and watched (set before the first await, so two overlapping
  // loads never both start its watch).
  let bgmClaimed = false;

  // `at`: the epoch of the operation that asks for the watch; one that began before an
  // `unwatchAll` gets no watch.
  const addWatch = async (folder: string, callback: () => Promise<void>, at = epoch) => {
    if (at !== epoch) return;
    const stop = await watchFolder(folder, callback, ports);
    if (at !== epoch) {
      stop();
      return;
    }
    ws.watchers.push(stop);
  };

  const watchBGMFolder = (folder: string, at = epoch) => addWatch(folder, () => loadBgmFolder(ws.bgm, folder, ports), at);

  const loadWorkingFolder = async (folder: string): Promise<void> => {
    const gen = ++started;
    const at = epoch;
    const live = () => at === epoch && applied === gen;
    const before = ws.chapterManager.chapters;
    const folders = await ports.native.listDirectFolders(folder);
    if (folders.length === 0) throw new Error(NO_CHAPTERS_TEXT);
    const chapters: C[] = [];
    const syncs: Array<Promise<void>> = [];
    for (const entry of folders) {
      if (entry.name.toLowerCase() === 'bgm') {
        if (ws.watchers.length <= 1 && !bgmClaimed && at === epoch) {
          bgmClaimed = true;
          try {
            await loadBgmFolder(ws.bgm, entry.path, ports);
            await watchBGMFolder(entry.path, at);
          } catch (err) {
            bgmClaimed = false;
            throw err;
          }
        }
        continue;
      }
      // The chapters of the list as it stands now (a load that ran meanwhile may have replaced it).
      const kept = ws.chapterManager.chapters.find((c) => c.path === entry.path) ?? before.find((c) => c.path === entry.path);
      if (kept) workflow.keepChapter?.(kept, chapters.length + 1);
      const chapter = kept ?? workflow.newChapter(entry, chapters.length + 1);
      chapters.push(chapter);
      const sync = workflow.synchronize(chapter);
      sync.catch(() => {
        /* reported through Promise.all below */
      });
      syncs.push(sync);
    }
    if (at !== epoch || gen <= applied) return;
    applied = gen;
    ws.chapterManager.chapters = chapters;
    await Promise.all(syncs);
    if (workflow.tool === FULL_DUB && ws.dub && live()) {
      const dub = ws.dub;
      const assets = await loadFolderStep(folder, AUDIO, (f) => (ws.dubSyncProgress = f), live, ports);
      if (!assets) return;
      dub.assets = assets;
    }
    if (!live()) return;
    const current = ws.chapterManager.current;
    ws.chapterManager.current = current && chapters.includes(current) ? current : (chapters[0] ?? null);
  };

  const watchWorkingFolder = (folder: string, at = epoch) => addWatch(folder, () => loadWorkingFolder(folder), at);

  return {
    async activateWorkingFolder(folder) {
      const at = epoch;
      await ports.native.allowDir(folder);
      workflow.navigate(workflow.workspaceRoute);
      await loadWorkingFolder(folder);
      await watchWorkingFolder(folder, at);
    },
    loadWorkingFolder,
    watchWorkingFolder: (folder) => watchWorkingFolder(folder),
    watchBGMFolder: (folder) => watchBGMFolder(folder),
    unwatchAll() {
      epoch++;
      bgmClaimed = false;
      const stops = ws.watchers;
      ws.watchers = [];
      for (const stop of stops) stop();
    },
    async dropBgmFolder(paths) {
      if (paths.length > 1) throw new Error(ONE_FOLDER_TEXT);
      if (ws.watchers.length > 1 || bgmClaimed) throw new Error(BGM_WATCHED_TEXT);
      if (paths.length === 0) return;
      const folder = paths[0];
      const at = epoch;
      bgmClaimed = true;
      try {
        await ports.native.allowDir(folder);
        await loadBgmFolder(ws.bgm, folder, ports);
        await watchBGMFolder(folder, at);
      } catch (err) {
        bgmClaimed = false;
        throw err;
      }
    }
  };
}

/** The per-chapter workflow's loading rules. */
export function chapterDubWorkflow(
  ports: LoaderPorts,
  navigate: (route: string) => void,
  newChapter: (entry: FolderEntry) => ChapterDubChapterState = (e) => newChapterDubChapter(e.name, e.path)
): ComposeWorkflow<ChapterDubChapterState> {
  return {
    tool: 'compose-chapter-dub',
    workspaceRoute: CHAPTER_DUB_WORKSPACE,
    newChapter: (entry) => newChapter(entry),
    synchronize: (chapter) => synchronizeChapterDub(chapter, ports),
    navigate
  };
}

/**
 * The whole-dub workflow's loading rules; a new chapter is before the voice-over when its
 * position is below the workspace's voice-over start chapter.
 */
export function fullDubWorkflow(
  ws: ComposeWorkspaceState<FullDubChapterState>,
  ports: LoaderPorts,
  navigate: (route: string) => void,
  newChapter: (entry: FolderEntry, beforeDub: boolean) => FullDubChapterState = (e, b) =>
    newFullDubChapter(e.name, e.path, b)
): ComposeWorkflow<FullDubChapterState> {
  return {
    tool: FULL_DUB,
    workspaceRoute: FULL_DUB_WORKSPACE,
    newChapter: (entry, position) => newChapter(entry, position < (ws.dub?.config.startChapter ?? 1)),
    keepChapter: (chapter, position) => {
      chapter.beforeDub = position < (ws.dub?.config.startChapter ?? 1);
    },
    synchronize: (chapter) => syncChapterVideos(chapter, ports),
    navigate
  };
}
