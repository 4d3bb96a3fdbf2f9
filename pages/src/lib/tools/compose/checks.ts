// The checks the two compose workspaces make when the user presses "导出", before the
// variants are built. Each throws the first failing check's message; the page's global
// error handler shows it and the workspace keeps its state.
import type { TransitionSettings } from './engine';
import { FULL_DUB_MODES } from './options';
import { isBgmDurationSufficient, validateBgmConfig, type BgmLibrary } from './loader';
import { VOLUME_TEXT, volumeProblem } from './editor';

export const NO_CHAPTER_TEXT = '请在工作文件夹中创建章节。';
export const SINGLE_CHAPTER_TEXT = '当前只有一个章节，且选取一个视频素材，无法起到任何组合效果。请增加章节和素材。';
export const BGM_TOO_SHORT_TEXT = '检测到背景音乐素材的总时长，小于某一条配音时长。请扩充背景音乐素材数量，或改为循环播放。';
export const NO_OVERVIEW_TEXT = '请先在工作文件夹中创建章节';
export const START_CHAPTER_TEXT = '请设置从第几章节开始应用配音';
export const VIDEOS_TOO_SHORT_TEXT =
  '检测到视频素材的总时长，小于某一条配音时长。请增加视频素材，或移除过长的配音，或设置视频随音频变速。';

/** The refusal of a chapter whose folder holds no videos. */
export function noVideosText(name: string): string {
  return `章节「${name}」没有视频素材，请在章节文件夹中放入视频`;
}

export function noDubsText(otherToolName: string): string {
  return `请将配音素材放入工作文件夹。若不需要配音，请返回首页，使用「${otherToolName}」。`;
}

type Timed = { duration: number };

const longest = (list: readonly Timed[]) => list.reduce((m, a) => Math.max(m, a.duration), 0);
const total = (list: readonly Timed[]) => list.reduce((s, a) => s + a.duration, 0);

function transitionPlaced(t: TransitionSettings): boolean {
  return !t.enabled || t.forEachAsset || t.forChapterEnd;
}

function checkMusic(bgm: Pick<BgmLibrary, 'assets' | 'config'>, longestDub: number): void {
  if (!isBgmDurationSufficient(bgm, longestDub)) throw new Error(BGM_TOO_SHORT_TEXT);
}

function checkVolume(bgm: Pick<BgmLibrary, 'config'>): void {
  if (volumeProblem(bgm.config.volume)) throw new Error(VOLUME_TEXT);
}

function pickCountRefusal(name: string, pick: number | null, videoCount: number): string | null {
  if (videoCount === 0) return noVideosText(name);
  if (typeof pick !== 'number' || !Number.isInteger(pick)) return `章节「${name}」选取的视频数量必须为整数`;
  if (pick <= 0) return `章节「${name}」选取的视频数量不能为0`;
  if (pick > videoCount) return `章节「${name}」选取的视频数量不能超过素材数量`;
  return null;
}

// ---- the per-chapter workflow ----

export interface ChapterDubCheckInput {
  name: string;
  mode: string;
  videoAssets: readonly Timed[];
  dub: { assets: readonly Timed[]; config: { handleVideoMode: string } };
  subChapters: ReadonlyArray<{ name: string; videoAssets: readonly Timed[] }>;
  pickVideoCount: number | null;
  minDuration: number | null;
  combos: readonly unknown[];
  transition: TransitionSettings;
}

const DUB_MODES = new Set(['one-to-many', 'filler', 'story-loop']);

/** The per-chapter workspace's checks before its variants are built. */
export function checkChapterDubDeliver(chapters: readonly ChapterDubCheckInput[], bgm: Pick<BgmLibrary, 'assets' | 'config'>): void {
  if (chapters.length === 0) throw new Error(NO_CHAPTER_TEXT);
  validateBgmConfig(bgm, chapters.length);
  checkVolume(bgm);
  const only = chapters.length === 1 ? chapters[0] : null;
  if (only && only.mode === 'fixed-count' && only.pickVideoCount === 1) throw new Error(SINGLE_CHAPTER_TEXT);
  checkMusic(bgm, Math.max(0, ...chapters.map((c) => longest(c.dub.assets))));

  for (const c of chapters) {
    const name = c.name;
    const longestDub = longest(c.dub.assets);
    if (c.mode === 'story-loop') {
      if (c.subChapters.length === 0)
        throw new Error(`章节「${name}」选取了「为配音循环情节」模式，但没有任何子章节。请以子章节的规范整理素材。`);
      const empty = c.subChapters.find((s) => s.videoAssets.length === 0);
      if (empty) throw new Error(`章节「${name}」的子章节「${empty.name}」无视频素材。`);
      if (longestDub > c.subChapters.reduce((s, sub) => s + total(sub.videoAssets), 0))
        throw new Error(
          `在章节「${name}」中，各子章节视频素材的总时长，小于某一条配音时长。请更改章节模式，或增加各子章节视频素材，或移除过长的配音。`
        );
    } else if (c.mode === 'filler' && c.dub.config.handleVideoMode === 'trim' && longestDub > total(c.videoAssets)) {
      throw new Error(
        `在章节「${name}」中，视频素材的总时长，小于某一条配音时长。请更改章节模式，或增加该章节视频素材，或移除过长的配音，或设置视频随音频变速。`
      );
    }
    if (DUB_MODES.has(c.mode) && c.dub.assets.length === 0)
      throw new Error(`章节「${name}」的模式，要求有配音素材。请在工作文件夹中加入配音，或为此章节选择无需配音的模式。`);
    if (c.mode === 'fixed-count') {
      const refusal = pickCountRefusal(name, c.pickVideoCount, c.videoAssets.length);
      if (refusal) throw new Error(refusal);
    } else if (c.mode === 'min-duration') {
      if (typeof c.minDuration !== 'number' || !Number.isFinite(c.minDuration)) throw new Error(`章节「${name}」请填写时长`);
      if (c.minDuration <= 0) throw new Error(`章节「${name}」的时长不能为0`);
    }
    if (c.combos.length === 0) throw new Error(`章节「${name}」无法生成任何组合，从而无法生成作品。请检查该章节的参数。`);
    if (!transitionPlaced(c.transition)) throw new Error(`章节「${name}」未选择转场应用位置。要么关闭转场，要么至少勾选一项。`);
  }
}

// ---- the whole-dub workflow ----

export interface FullDubCheckInput {
  name: string;
  mode: string;
  videoAssets: readonly Timed[];
  beforeDub: boolean;
  pickVideoCount: number | null;
  combos: readonly unknown[];
  transition: TransitionSettings;
}

export interface FullDubWorkspaceCheckInput {
  dubs: readonly Timed[];
  chapters: readonly FullDubCheckInput[];
  startChapter: number | null;
  handleVideoMode: string;
  bgm: Pick<BgmLibrary, 'assets' | 'config'>;
  /** The per-chapter tool's display name (the voice-over message sends the user there). */
  otherToolName: string;
}

const modeName = (value: string) => FULL_DUB_MODES.find((m) => m.value === value)?.name ?? value;

/** The whole-dub workspace's checks before its variants are built. */
export function checkFullDubDeliver(w: FullDubWorkspaceCheckInput): void {
  if (w.dubs.length === 0) throw new Error(noDubsText(w.otherToolName));
  if (w.chapters.length === 0) throw new Error(NO_CHAPTER_TEXT);
  const start = w.startChapter;
  if (typeof start !== 'number' || !Number.isInteger(start) || start <= 0) throw new Error(START_CHAPTER_TEXT);
  const only = w.chapters.length === 1 ? w.chapters[0] : null;
  if (only && only.mode === 'fixed-count' && only.pickVideoCount === 1) throw new Error(SINGLE_CHAPTER_TEXT);
  checkVolume(w.bgm);
  checkMusic(w.bgm, longest(w.dubs));
  if (w.handleVideoMode === 'trim' && longest(w.dubs) > w.chapters.reduce((s, c) => s + total(c.videoAssets), 0))
    throw new Error(VIDEOS_TOO_SHORT_TEXT);

  for (const c of w.chapters) {
    const name = c.name;
    if (c.videoAssets.length === 0) throw new Error(`章节「${name}」无视频素材。`);
    if (c.mode === 'filler' && c.beforeDub)
      throw new Error(`章节「${name}」在配音和背景音乐之前，只能设为「${modeName('fixed-count')}」或「${modeName('min-duration')}」。`);
    const deterministic = c.beforeDub || c.mode !== 'filler';
    if (deterministic && c.combos.length === 0)
      throw new Error(`章节「${name}」无法生成任何组合，从而无法生成作品。请检查该章节的参数。`);
    if (!transitionPlaced(c.transition)) throw new Error(`章节「${name}」未选择转场应用位置。要么关闭转场，要么至少勾选一项。`);
    if (c.mode === 'fixed-count') {
      const refusal = pickCountRefusal(name, c.pickVideoCount, c.videoAssets.length);
      if (refusal) throw new Error(refusal);
    }
  }
}
