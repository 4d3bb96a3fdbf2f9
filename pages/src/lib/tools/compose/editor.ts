// The chapter editor's rules that do not depend on the page: the count format, the usage
// slider's five positions, values shared by all chapters, the chapters with the fewest
// combinations, the messages beside fields that keep combinations from being drawn, and
// what a mode switch resets.
import type { ChapterMode, DubConfig } from './engine';
import { FREE_REUSE } from './engine';

// ---- counts ----

export interface CountText {
  text: string;
  /** The count was rounded down to its two leading digits. */
  plus: boolean;
}

/**
 * A combination count in large type: below 100 unchanged; otherwise the two leading digits
 * followed by zeros, with a plus sign when that changed the value (1234 → 1200+, 150 → 150,
 * 155 → 150+, 1000 → 1000).
 */
export function formatCount(count: number): CountText {
  if (!(count >= 100)) return { text: String(count), plus: false };
  const digits = String(Math.floor(count));
  const shown = digits.slice(0, 2) + '0'.repeat(digits.length - 2);
  return { text: shown, plus: Number(shown) !== count };
}

// ---- the usage slider ----

export const USAGE_MIN = 1;
export const USAGE_MAX = FREE_REUSE;
export const USAGE_POSITIONS = 5;

const roundHalfUp = (v: number) => Math.floor(v + 0.5);

/** The slider position (1 to 5) of a usage count: 250 shows at 2, 1000 at 5. */
export function usagePosition(value: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 1;
  const p = roundHalfUp(1 + ((value - USAGE_MIN) / (USAGE_MAX - USAGE_MIN)) * (USAGE_POSITIONS - 1));
  return Math.min(USAGE_POSITIONS, Math.max(1, p));
}

/** The usage count of a slider position: 1, 251, 501, 750, 1000. */
export function usageValue(position: number): number {
  return roundHalfUp(USAGE_MIN + ((position - 1) / (USAGE_POSITIONS - 1)) * (USAGE_MAX - USAGE_MIN));
}

// ---- values of all chapters ----

/** The value every chapter shares, else `otherwise` (also for no chapters). */
export function commonValue<C, V>(chapters: readonly C[], get: (c: C) => V, otherwise: V): V {
  if (chapters.length === 0) return otherwise;
  const first = get(chapters[0]);
  return chapters.every((c) => get(c) === first) ? first : otherwise;
}

/** The names of the chapters with the fewest combinations (none without chapters). */
export function minComboNames(chapters: ReadonlyArray<{ name: string; combos: readonly unknown[] }>): Set<string> {
  if (chapters.length === 0) return new Set();
  const least = Math.min(...chapters.map((c) => c.combos.length));
  return new Set(chapters.filter((c) => c.combos.length === least).map((c) => c.name));
}

// ---- fields ----

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export const NO_VIDEOS_TEXT = '本章节没有视频素材，请在章节文件夹中放入视频';

/**
 * The message beside a pick-count field of a chapter without videos, or whose value cannot
 * draw combinations (empty, a fraction, 0 or less), or one that draws none (more than the
 * videos); '' otherwise.
 */
export function pickCountProblem(value: unknown, videoCount: number): string {
  if (videoCount === 0) return NO_VIDEOS_TEXT;
  if (!isNumber(value)) return '请填写选取的视频数量';
  if (!Number.isInteger(value)) return '选取的视频数量必须为整数';
  if (value <= 0) return '选取的视频数量不能为0';
  if (value > videoCount) return '选取的视频数量不能超过素材数量';
  return '';
}

/** The message beside a minimum-duration field that holds no positive number; '' otherwise. */
export function minDurationProblem(value: unknown): string {
  if (!isNumber(value)) return '请填写时长';
  if (value <= 0) return '时长不能为0';
  return '';
}

/** The message beside a story-round field that holds no whole number from 1 to `max`. */
export function roundProblem(value: unknown, max: number): string {
  if (!isNumber(value)) return '请填写轮次';
  if (!Number.isInteger(value)) return '轮次必须为整数';
  if (value <= 0) return '轮次不能为0';
  if (value > max) return `轮次不能超过${max}（子章节中最少的视频数量）`;
  return '';
}

/** The message beside a start-chapter field that holds no whole number from 1 to `max`. */
export function startChapterProblem(value: unknown, max: number): string {
  if (!isNumber(value) || !Number.isInteger(value) || value < 1) return `请填写1到${Math.max(1, max)}之间的整数`;
  if (value > max) return `不能超过章节数量（${max}）`;
  return '';
}

export const VOLUME_TEXT = '背景音乐音量必须为0到100之间的数值';

/** The message beside the music volume when it is no number from 0 to 100. */
export function volumeProblem(value: unknown): string {
  return isNumber(value) && value >= 0 && value <= 100 ? '' : VOLUME_TEXT;
}

/** The message beside a probability field outside 0 to 100. */
export function probabilityProblem(value: unknown): string {
  return isNumber(value) && value >= 0 && value <= 100 ? '' : '请填写0到100之间的数值';
}

export const ZOOM_MIN = 100;
export const ZOOM_MAX = 400;
export const ZOOM_TEXT = '随机裁剪范围必须在100%到400%之间，且下限不能大于上限';

/** The message beside the enlargement range when it is no range within 100 % to 400 %. */
export function zoomProblem(min: unknown, max: unknown): string {
  const ok = isNumber(min) && isNumber(max) && min >= ZOOM_MIN && max <= ZOOM_MAX && min <= max;
  return ok ? '' : ZOOM_TEXT;
}

// ---- mode switches of the per-chapter workflow ----

/** What a mode switch resets on a per-chapter chapter. */
export interface ModeState {
  subChapters: unknown[];
  syncProgress: number;
  pickVideoCount: number | null;
  dub: { config: DubConfig };
}

/**
 * Resets the settings a mode switch changes: leaving story-loop empties the sub-chapters;
 * entering or leaving it restarts the progress; one-to-many starts at one video sped to the
 * voice-over; story-loop and filler set their own video handling.
 */
export function resetModeSpecificState(c: ModeState, from: ChapterMode, to: ChapterMode): void {
  if (from === 'story-loop' && to !== 'story-loop') c.subChapters = [];
  if (from === 'story-loop' || to === 'story-loop') c.syncProgress = 0;
  const config = c.dub.config;
  if (to === 'one-to-many') {
    c.pickVideoCount = 1;
    config.handleVideoMode = 'change-speed';
  } else if (to === 'story-loop') {
    config.handleVideoMode = 'change-speed';
    config.trimVideoMode = 'trim-end';
  } else if (to === 'filler') {
    config.handleVideoMode = 'trim';
    config.trimVideoMode = 'trim-both';
  }
}

/** Switching into or out of story-loop reads the chapter's folder again. */
export function shouldResynchronize(from: ChapterMode, to: ChapterMode): boolean {
  return from === 'story-loop' || to === 'story-loop';
}

// ---- the import report ----

export interface ImportCounts {
  totalCount: number;
  failedCount: number;
}

/**
 * The counts the import-result dialog shows after one more loading step's report: added to
 * those shown while the dialog is open (every chapter and the music report separately, and
 * no report may hide an earlier one), a fresh start once it was closed.
 */
export function collectImportReport(shown: ImportCounts | null, report: Partial<ImportCounts> | null | undefined): ImportCounts {
  const total = Math.max(0, Number(report?.totalCount) || 0);
  const failed = Math.min(total, Math.max(0, Number(report?.failedCount) || 0));
  return shown ? { totalCount: shown.totalCount + total, failedCount: shown.failedCount + failed } : { totalCount: total, failedCount: failed };
}
