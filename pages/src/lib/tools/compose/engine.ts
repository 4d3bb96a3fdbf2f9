// The compose engine: draws, chapter by chapter, combinations of a working folder's videos
// (and voice-overs), then builds the variants (sequence records of the task table) from
// them. Everything random goes through the given random source; the work is bounded by a
// cap of 9999 combinations, a budget of 100 failed attempts per generation and 100 repeat
// draws per combination, whatever the usage counts.
import type { MediaNotation } from '../../files/notation';
import type {
  AudioEntry,
  BgmMode,
  ChapterDubChapter,
  ChapterDubSequence,
  FullDubSequence,
  TransitionType,
  VideoEntry,
  VideoHandling
} from '../../files/taskTable';
import { chance, checkProbability, randomInt, shuffleInPlace, type Random } from './random';

export const COMBINATION_CAP = 9999;
export const ATTEMPT_BUDGET = 100;
export const FREE_REUSE = 1000;
export const MUSIC_ATTEMPTS = 20;
export const START_USAGE_COUNT = 250;
export const START_MIN_DURATION = 10;

export const NO_SEQUENCE_TEXT = '无法生成任何作品，请检查参数及素材。';
export const POSITIVE_INTEGER_TEXT = 'n must be a positive integer.';
export const TOO_MANY_TEXT = 'n cannot exceed the array length.';

/** What the engine uses of a loaded asset (a media notation in memory). */
export type Asset = Pick<MediaNotation, 'id' | 'duration' | 'clips'>;
/** An ordered list of distinct assets; never changed once drawn. */
export type Combination = readonly Asset[];

/** A chapter's combination in the per-chapter workflow. */
export interface ChapterCombo {
  dubAsset: Asset | null;
  videoAssets: Combination;
}

// ---- pools ----

/** Assets with uses left; a draw picks an entry uniformly. */
class Pool {
  items: Asset[];
  left: number[];

  constructor(assets: readonly Asset[], uses: number) {
    const n = usesOf(uses);
    this.items = n > 0 ? [...assets] : [];
    this.left = this.items.map(() => n);
  }

  get empty(): boolean {
    return this.items.length === 0;
  }

  /** The place of a uniformly drawn entry (nothing taken yet). */
  peek(random: Random): number {
    return Math.floor(random() * this.items.length);
  }

  /** Takes one use of the entry at `i`; an entry without uses leaves the pool. */
  take(i: number): Asset {
    const a = this.items[i];
    if (--this.left[i] <= 0) {
      const last = this.items.length - 1;
      this.items[i] = this.items[last];
      this.left[i] = this.left[last];
      this.items.pop();
      this.left.pop();
    }
    return a;
  }
}

function usesOf(usage: number): number {
  return typeof usage === 'number' && Number.isFinite(usage) && usage > 0 ? Math.floor(usage) : 0;
}

/** Identity keys of combinations: small numbers per asset object, joined. */
class Keys {
  private ids = new Map<Asset, number>();

  of(combo: Combination): string {
    let key = '';
    for (let i = 0; i < combo.length; i++) {
      let id = this.ids.get(combo[i]);
      if (id === undefined) {
        id = this.ids.size;
        this.ids.set(combo[i], id);
      }
      key += (i ? ',' : '') + id;
    }
    return key;
  }

  /** The key of one combination per chapter, chapters separated by "|". */
  ofAll(combos: readonly Combination[]): string {
    let key = '';
    for (let k = 0; k < combos.length; k++) key += (k ? '|' : '') + this.of(combos[k]);
    return key;
  }
}

/**
 * Draws from the pool until an asset not yet in `taken` comes up, allowing 100 repeat
 * draws; a repeat takes no use. Answers the asset (its use taken) or null.
 */
function drawNew(random: Random, pool: Pool, taken: readonly Asset[]): Asset | null {
  for (let repeats = 0; repeats < ATTEMPT_BUDGET && !pool.empty; ) {
    const i = pool.peek(random);
    if (taken.includes(pool.items[i])) {
      repeats++;
      continue;
    }
    return pool.take(i);
  }
  return null;
}

// ---- permutations ----

function checkCount(n: number): void {
  if (typeof n !== 'number' || !Number.isInteger(n) || n < 1) throw new Error(POSITIVE_INTEGER_TEXT);
}

/** Every ordered selection of n distinct assets, in lexicographic order of list places. */
export function enumeratePermutations<T>(assets: readonly T[], n: number): T[][] {
  checkCount(n);
  if (n > assets.length) throw new Error(TOO_MANY_TEXT);
  const out: T[][] = [];
  const used = new Array<boolean>(assets.length).fill(false);
  const current: T[] = [];
  const walk = () => {
    if (current.length === n) {
      out.push([...current]);
      return;
    }
    for (let i = 0; i < assets.length; i++) {
      if (used[i]) continue;
      used[i] = true;
      current.push(assets[i]);
      walk();
      current.pop();
      used[i] = false;
    }
  };
  walk();
  return out;
}

/** True when count × (count − 1) × … (n factors) stays below the cap. */
export function permutationsBelowCap(count: number, n: number): boolean {
  let product = 1;
  for (let k = 0; k < n; k++) {
    product *= count - k;
    if (product >= COMBINATION_CAP) return false;
  }
  return true;
}

// ---- generators ----

/** Turns each distinct combination into what the caller keeps (the combination itself by default). */
export type Wrap<T> = (combo: Combination) => T;
const bare: Wrap<Combination> = (c) => c;

// Combinations never change once drawn, so a repeated one is the same value every time.
// A kept combination is stored as an exact-size copy: many thousands stay alive at once.
function singles<T>(random: Random, assets: readonly Asset[], usage: number, wrap: Wrap<T>): T[] {
  const one = assets.map((a) => wrap([a]));
  if (usage >= FREE_REUSE) {
    const n = Math.min(assets.length * usesOf(usage), COMBINATION_CAP);
    const out: T[] = new Array(n);
    for (let i = 0; i < n; i++) out[i] = one[i % one.length];
    return shuffleInPlace(random, out);
  }
  return shuffleInPlace(random, one);
}

/** Combinations of exactly `pick` videos. */
export function drawFixedCountCombos<T = Combination>(
  random: Random,
  assets: readonly Asset[],
  usage: number,
  pick: number,
  wrap: Wrap<T> = bare as Wrap<T>
): T[] {
  checkCount(pick);
  if (pick > assets.length) return [];
  if (pick === 1) return singles(random, assets, usage, wrap);
  if (permutationsBelowCap(assets.length, pick)) {
    if (usage >= FREE_REUSE) {
      const all = enumeratePermutations(assets, pick).map(wrap);
      const out: T[] = new Array(COMBINATION_CAP);
      for (let i = 0; i < COMBINATION_CAP; i++) out[i] = all[i % all.length];
      return shuffleInPlace(random, out);
    }
    if (usage >= assets.length) return shuffleInPlace(random, enumeratePermutations(assets, pick).map(wrap));
  }
  const pool = new Pool(assets, usage);
  let remaining = usesOf(usage) * pool.items.length;
  return drawRandomly(
    usage,
    () => remaining >= pick,
    (combo) => {
      while (combo.length < pick) {
        const a = drawNew(random, pool, combo);
        if (!a) return 'short';
        combo.push(a);
        remaining--;
      }
      return 'done';
    },
    wrap
  );
}

function minimumOf(minimum: number | null | undefined): number {
  if (minimum === null || minimum === undefined) return START_MIN_DURATION;
  if (typeof minimum !== 'number' || !Number.isFinite(minimum)) throw new Error('minimum duration must be a number.');
  return minimum;
}

/** Combinations whose durations add up to at least `minimum` seconds (10 when unset). */
export function drawMinDurationCombos<T = Combination>(
  random: Random,
  assets: readonly Asset[],
  usage: number,
  minimum: number | null | undefined,
  wrap: Wrap<T> = bare as Wrap<T>
): T[] {
  const min = minimumOf(minimum);
  if (assets.every((a) => a.duration > min)) return singles(random, assets, usage, wrap);
  const pool = new Pool(assets, usage);
  // An empty pool can only give empty combinations: nothing more to draw.
  return drawRandomly(
    usage,
    () => !pool.empty,
    (combo) => {
      let sum = 0;
      while (sum < min) {
        const a = drawNew(random, pool, combo);
        if (!a) return 'short';
        combo.push(a);
        sum += a.duration;
      }
      return 'done';
    },
    wrap
  );
}

/** How building one combination ended: complete, short, or with a pool run dry. */
type DrawStep = 'done' | 'short' | 'dry';

/**
 * The random drawing shared by the generators: builds combinations while `more()` holds,
 * fewer than 9999 exist and attempts are left; a short or empty one spends an attempt, and
 * so does, with usage below 1000, an order seen before; "dry" ends the generation.
 */
function drawRandomly<T>(usage: number, more: () => boolean, build: (combo: Asset[]) => DrawStep, wrap: Wrap<T>): T[] {
  const keys = new Keys();
  const seen = new Set<string>();
  const out: T[] = [];
  for (let attempts = ATTEMPT_BUDGET; attempts > 0 && out.length < COMBINATION_CAP && more(); ) {
    const combo: Asset[] = [];
    const step = build(combo);
    if (step === 'dry') break;
    if (step === 'short' || combo.length === 0) {
      attempts--;
      continue;
    }
    if (usage < FREE_REUSE) {
      const key = keys.of(combo);
      if (seen.has(key)) {
        attempts--;
        continue;
      }
      seen.add(key);
    }
    out.push(wrap(combo.slice()));
  }
  return out;
}

function drawStoryLoop(
  groups: ReadonlyArray<readonly Asset[]>,
  usage: number,
  build: (pools: Pool[], combo: Asset[]) => DrawStep
): Combination[] {
  if (groups.length === 0 || groups.every((g) => g.length === 0)) return [];
  const pools = groups.map((g) => new Pool(g, usage));
  return drawRandomly(usage, () => !pools.some((p) => p.empty), (combo) => build(pools, combo), bare);
}

/**
 * Combinations that walk through the sub-chapters in order, one new video from each, pass
 * after pass, until their durations reach `target` seconds.
 */
export function drawStoryLoopByDuration(
  random: Random,
  groups: ReadonlyArray<readonly Asset[]>,
  usage: number,
  target: number
): Combination[] {
  return drawStoryLoop(groups, usage, (pools, combo) => {
    let sum = 0;
    while (sum < target) {
      let appended = 0;
      for (const pool of pools) {
        if (pool.empty) return 'dry';
        const a = drawNew(random, pool, combo);
        if (!a) break;
        combo.push(a);
        sum += a.duration;
        appended++;
        if (sum >= target) break;
      }
      if (appended === 0) break;
    }
    return sum < target ? 'short' : 'done';
  });
}

/** Combinations of `rounds` whole rounds through the sub-chapters (one new video from each). */
export function drawStoryLoopByRounds(
  random: Random,
  groups: ReadonlyArray<readonly Asset[]>,
  usage: number,
  rounds: number
): Combination[] {
  if (!(rounds > 0)) return [];
  return drawStoryLoop(groups, usage, (pools, combo) => {
    for (let done = 0; done < rounds; done++) {
      for (const pool of pools) {
        if (pool.empty) return 'dry';
        const a = drawNew(random, pool, combo);
        if (!a) return 'short';
        combo.push(a);
      }
    }
    return 'done';
  });
}

/** The bucket of a voice-over: its duration rounded up to a tenth of a second. */
export function dubBucketKey(duration: number): number {
  // toFixed drops the binary noise of ×10 (4.1 × 10 = 41.00000000000001) before rounding up.
  return Math.ceil(Number((duration * 10).toFixed(6))) / 10;
}

/** Voice-overs by bucket, the buckets in the order they first occur. */
export function bucketDubsByDuration<T extends Pick<Asset, 'duration'>>(dubs: readonly T[]): Map<number, T[]> {
  const map = new Map<number, T[]>();
  for (const d of dubs) {
    const key = dubBucketKey(d.duration);
    const list = map.get(key);
    if (list) list.push(d);
    else map.set(key, [d]);
  }
  return map;
}

/** Pairs each combination, in order, with a voice-over drawn from a pool of `usage` uses each. */
export function pairWithDubs(
  random: Random,
  combos: readonly Combination[],
  dubs: readonly Asset[],
  usage: number
): ChapterCombo[] {
  const pool = new Pool(dubs, usage);
  const out: ChapterCombo[] = [];
  for (const combo of combos) {
    if (pool.empty) break;
    out.push({ dubAsset: pool.take(pool.peek(random)), videoAssets: combo });
  }
  return out;
}

// ---- chapters of the per-chapter workflow ----

export type ChapterMode = 'one-to-many' | 'filler' | 'story-loop' | 'fixed-count' | 'min-duration';
export type HandleVideoMode = 'trim' | 'change-speed';
export type TrimVideoMode = 'trim-start' | 'trim-both' | 'trim-end';

export interface DubConfig {
  handleVideoMode: HandleVideoMode;
  trimVideoMode: TrimVideoMode;
  startChapter: number;
  usageCount: number;
}

export interface StoryLoopConfig {
  mode: HandleVideoMode;
  round: number;
}

/** What drawing a per-chapter chapter's combinations reads of the chapter. */
export interface ChapterDrawInput {
  mode: ChapterMode;
  videoAssets: readonly Asset[];
  videoUsageCount: number;
  dub: { assets: readonly Asset[]; config: DubConfig };
  subChapters: ReadonlyArray<{ name: string; videoAssets: readonly Asset[] }>;
  storyLoopConfig: StoryLoopConfig;
  pickVideoCount?: number | null;
  minDuration?: number | null;
}

/** A chapter combination without voice-over. */
const noDub: Wrap<ChapterCombo> = (videoAssets) => ({ dubAsset: null, videoAssets });

export function combosOneToMany(random: Random, c: ChapterDrawInput): ChapterCombo[] {
  const combos = drawFixedCountCombos(random, c.videoAssets, c.videoUsageCount, c.pickVideoCount as number);
  return pairWithDubs(random, combos, c.dub.assets, c.dub.config.usageCount);
}

export function combosFiller(random: Random, c: ChapterDrawInput): ChapterCombo[] {
  const pairs: ChapterCombo[] = [];
  for (const [length, dubs] of bucketDubsByDuration(c.dub.assets)) {
    const combos = drawMinDurationCombos(random, c.videoAssets, c.videoUsageCount, length);
    pairs.push(...pairWithDubs(random, combos, dubs, c.dub.config.usageCount));
  }
  return shuffleInPlace(random, pairs);
}

export function combosStoryLoop(random: Random, c: ChapterDrawInput): ChapterCombo[] {
  const lists = c.subChapters.map((s) => s.videoAssets);
  if (c.storyLoopConfig.mode === 'change-speed') {
    const combos = drawStoryLoopByRounds(random, lists, c.videoUsageCount, c.storyLoopConfig.round);
    return pairWithDubs(random, combos, c.dub.assets, c.dub.config.usageCount);
  }
  const pairs: ChapterCombo[] = [];
  for (const [length, dubs] of bucketDubsByDuration(c.dub.assets)) {
    const combos =
      lists.length > 1
        ? drawStoryLoopByDuration(random, lists, c.videoUsageCount, length)
        : drawMinDurationCombos(random, lists.flat(), c.videoUsageCount, length);
    pairs.push(...pairWithDubs(random, combos, dubs, c.dub.config.usageCount));
  }
  return shuffleInPlace(random, pairs);
}

export function combosFixedCount(random: Random, c: ChapterDrawInput): ChapterCombo[] {
  return drawFixedCountCombos(random, c.videoAssets, c.videoUsageCount, c.pickVideoCount ?? 1, noDub);
}

export function combosMinDuration(random: Random, c: ChapterDrawInput): ChapterCombo[] {
  return drawMinDurationCombos(random, c.videoAssets, c.videoUsageCount, c.minDuration ?? START_MIN_DURATION, noDub);
}

export const CHAPTER_COMBOS: Record<ChapterMode, (random: Random, c: ChapterDrawInput) => ChapterCombo[]> = {
  'one-to-many': combosOneToMany,
  filler: combosFiller,
  'story-loop': combosStoryLoop,
  'fixed-count': combosFixedCount,
  'min-duration': combosMinDuration
};

/** A per-chapter chapter's combinations for its mode. */
export function chapterCombos(random: Random, c: ChapterDrawInput): ChapterCombo[] {
  const draw = CHAPTER_COMBOS[c.mode];
  if (!draw) throw new Error('Unknown chapter mode: ' + c.mode);
  return draw(random, c);
}

// ---- chapters of the whole-dub workflow ----

export type FullDubMode = 'filler' | 'fixed-count' | 'min-duration';

export interface FullDubDrawInput {
  mode: FullDubMode;
  videoAssets: readonly Asset[];
  videoUsageCount: number;
  pickVideoCount?: number | null;
  minDuration?: number | null;
  /** The chapter comes before the voice-over's start chapter. */
  beforeDub: boolean;
}

/**
 * A whole-dub chapter's combinations: a fixed count before the voice-over whatever the
 * mode; from it on "fixed-count" and "min-duration" draw theirs and "filler" has none (its
 * videos are drawn while the items are built).
 */
export function fullDubChapterCombos(random: Random, c: FullDubDrawInput): Combination[] {
  if (c.beforeDub || c.mode === 'fixed-count')
    return drawFixedCountCombos(random, c.videoAssets, c.videoUsageCount, c.pickVideoCount as number);
  if (c.mode === 'min-duration')
    return drawMinDurationCombos(random, c.videoAssets, c.videoUsageCount, c.minDuration ?? START_MIN_DURATION);
  if (c.mode === 'filler') return [];
  throw new Error('Unknown chapter mode: ' + (c as { mode: string }).mode);
}

// ---- entries ----

export interface VariantConfig {
  zoom: { probability: number; minPercentage: number; maxPercentage: number };
  flipX: { probability: number };
}

export function defaultVariantConfig(): VariantConfig {
  return { zoom: { probability: 100, minPercentage: 101, maxPercentage: 120 }, flipX: { probability: 50 } };
}

export interface TransitionSettings {
  enabled: boolean;
  type: TransitionType;
  forEachAsset: boolean;
  forChapterEnd: boolean;
}

export function defaultTransition(): TransitionSettings {
  return { enabled: false, type: 'None', forEachAsset: false, forChapterEnd: false };
}

/** The transition after a video: the type at the places the settings name, else "None". */
export function transitionFor(
  isLast: boolean,
  type: TransitionType,
  forEachAsset: boolean,
  forChapterEnd: boolean
): TransitionType {
  return (isLast && forChapterEnd) || (!isLast && forEachAsset) ? type : 'None';
}

function chapterTransition(t: TransitionSettings, isLast: boolean): TransitionType {
  return transitionFor(isLast, t.enabled ? t.type : 'None', t.forEachAsset, t.forChapterEnd);
}

/** "trim" gives the trim side; any other handling is given unchanged. */
export function videoHandlingOf(handle: HandleVideoMode, trim: TrimVideoMode): VideoHandling {
  return handle === 'trim' ? trim : handle;
}

/** One audio entry per clip of the asset. */
export function audioEntries(asset: Asset): AudioEntry[] {
  return asset.clips.map((clip) => ({
    path: clip.original.path,
    duration: clip.info.format.minDuration,
    fps: 60,
    channels: clip.info.audioStreams[0]?.channels ?? 0,
    startTimeCode: clip.info.format.startTimeCode,
    start: clip.start,
    end: clip.end
  }));
}

function pushVideoEntries(
  out: VideoEntry[],
  random: Random,
  asset: Asset,
  variant: VariantConfig,
  transition: TransitionType
): void {
  for (const clip of asset.clips) {
    const path = clip.original.path;
    const flipX = path.includes('t=') ? false : chance(random, variant.flipX.probability);
    const zoom = chance(random, variant.zoom.probability)
      ? randomInt(random, variant.zoom.minPercentage, variant.zoom.maxPercentage) / 100
      : 1;
    out.push({
      path,
      duration: clip.info.format.minDuration,
      fps: clip.info.videoStreams[0]?.fps ?? 0,
      channels: clip.audioCount !== 0 ? (clip.info.audioStreams[0]?.channels ?? 0) : 0,
      startTimeCode: clip.info.format.startTimeCode,
      start: clip.start,
      end: clip.end,
      flipX,
      zoom,
      transition
    });
  }
}

/** One video entry per clip of the asset, each with its own mirror and enlargement draw. */
export function videoEntries(
  random: Random,
  asset: Asset,
  variant: VariantConfig,
  transition: TransitionType
): VideoEntry[] {
  const out: VideoEntry[] = [];
  pushVideoEntries(out, random, asset, variant, transition);
  return out;
}

function checkVariant(variant: VariantConfig): void {
  checkProbability(variant.flipX.probability);
  checkProbability(variant.zoom.probability);
  const { minPercentage: lo, maxPercentage: hi } = variant.zoom;
  if (!Number.isFinite(lo) || !Number.isFinite(hi)) throw new Error('随机裁剪范围必须是数值');
}

function videosOf(random: Random, combo: Combination, variant: VariantConfig, t: TransitionSettings): VideoEntry[] {
  const out: VideoEntry[] = [];
  for (let i = 0; i < combo.length; i++)
    pushVideoEntries(out, random, combo[i], variant, chapterTransition(t, i === combo.length - 1));
  return out;
}

const durationOf = (combo: Combination) => combo.reduce((sum, a) => sum + a.duration, 0);

// ---- music ----

export interface MusicConfig {
  mode: BgmMode;
  volume: number;
  startChapter: number;
}

function drawMusic(random: Random, music: readonly Asset[]): Asset {
  return music[randomInt(random, 0, music.length - 1)];
}

/**
 * Music of a per-chapter variant: one at random in "loop"; otherwise up to 20 draws, each
 * counting its duration (repeats too), until the duration is covered.
 */
export function pickChapterMusic(random: Random, music: readonly Asset[], mode: BgmMode, duration: number): Asset[] {
  if (music.length === 0) return [];
  if (mode === 'loop') return [drawMusic(random, music)];
  const picked = new Set<Asset>();
  let remaining = duration;
  for (let draws = 0; draws < MUSIC_ATTEMPTS && remaining > 0; draws++) {
    const a = drawMusic(random, music);
    picked.add(a);
    remaining -= a.duration;
  }
  return [...picked];
}

/**
 * Music of a whole-dub variant: as for the per-chapter workflow, but only a new music
 * counts its duration and only a repeat uses up one of the 20 draws.
 */
export function pickFullDubMusic(random: Random, music: readonly Asset[], mode: BgmMode, duration: number): Asset[] {
  if (music.length === 0) return [];
  if (mode === 'loop') return [drawMusic(random, music)];
  const picked = new Set<Asset>();
  let remaining = duration;
  for (let repeats = 0; remaining > 0 && repeats < MUSIC_ATTEMPTS; ) {
    const a = drawMusic(random, music);
    if (picked.has(a)) {
      repeats++;
      continue;
    }
    picked.add(a);
    remaining -= a.duration;
  }
  return [...picked];
}

// ---- sequence builders ----

/** What building reads of a per-chapter chapter. */
export interface ChapterBuildInput {
  mode: ChapterMode;
  combos: readonly ChapterCombo[];
  muteVideo: boolean;
  transition: TransitionSettings;
  dub: { config: DubConfig };
  storyLoopConfig: StoryLoopConfig;
}

function chapterHandling(c: ChapterBuildInput): VideoHandling {
  if (c.mode === 'story-loop') return c.storyLoopConfig.mode === 'change-speed' ? 'change-speed' : 'trim-end';
  return videoHandlingOf(c.dub.config.handleVideoMode, c.dub.config.trimVideoMode);
}

/**
 * The per-chapter variants: the i-th combination of every chapter, for i below the smallest
 * number of combinations, skipping a video order seen before.
 */
export function buildChapterSequences(
  random: Random,
  music: readonly Asset[],
  chapters: readonly ChapterBuildInput[],
  musicConfig: MusicConfig,
  variant: VariantConfig
): ChapterDubSequence[] {
  checkVariant(variant);
  const n = chapters.length ? Math.min(...chapters.map((c) => c.combos.length)) : 0;
  const handling = chapters.map(chapterHandling);
  const keys = new Keys();
  const seen = new Set<string>();
  const out: ChapterDubSequence[] = [];
  const row: Combination[] = new Array(chapters.length);
  for (let i = 0; i < n; i++) {
    for (let k = 0; k < chapters.length; k++) row[k] = chapters[k].combos[i].videoAssets;
    const key = keys.ofAll(row);
    if (seen.has(key)) continue;
    seen.add(key);
    let duration = 0;
    const parts: ChapterDubChapter[] = chapters.map((c, k) => {
      const combo = c.combos[i];
      duration += combo.dubAsset ? combo.dubAsset.duration : durationOf(combo.videoAssets);
      return {
        dubs: combo.dubAsset ? audioEntries(combo.dubAsset) : [],
        handleVideoMode: handling[k],
        videos: videosOf(random, combo.videoAssets, variant, c.transition),
        muteVideo: c.muteVideo
      };
    });
    out.push({
      chapters: parts,
      bgmList: pickChapterMusic(random, music, musicConfig.mode, duration).flatMap(audioEntries),
      handleBGMMode: musicConfig.mode,
      bgmVolume: musicConfig.volume,
      bgmStartChapter: musicConfig.startChapter
    });
  }
  if (out.length === 0) throw new Error(NO_SEQUENCE_TEXT);
  return out;
}

/** A whole-dub chapter as the workspace hands it to the builder (its `clone`). */
export interface FullDubChapterSnapshot {
  mode: FullDubMode;
  name: string;
  assets: readonly Asset[];
  videoUsageCount: number;
  combos: readonly Combination[];
  pickVideoCount?: number | null;
  minDuration?: number | null;
  muteVideo: boolean;
  transition: TransitionSettings;
}

/**
 * The whole-dub variants: the voice-overs take turns; chapters before the start chapter and
 * "fixed-count" chapters give their i-th combination, "filler" chapters from the start chapter
 * on draw videos until the voice-over is covered. A chapter before the start chapter with
 * fewer combinations than i skips that i.
 */
export function buildFullDubSequences(
  random: Random,
  dubs: readonly Asset[],
  music: readonly Asset[],
  chapters: readonly FullDubChapterSnapshot[],
  handling: VideoHandling,
  musicConfig: MusicConfig,
  variant: VariantConfig,
  start: number
): FullDubSequence[] {
  checkVariant(variant);
  const before = (k: number) => k + 1 < start;
  const fixed = chapters.filter((c) => c.mode === 'fixed-count');
  const fillers: number[] = [];
  chapters.forEach((c, k) => {
    if (c.mode === 'filler' && !before(k)) fillers.push(k);
  });
  let g = COMBINATION_CAP;
  if (fixed.length) g = Math.min(...fixed.map((c) => c.combos.length));
  else if (fillers.length) g = Math.min(...fillers.map((k) => chapters[k].assets.length * usesOf(chapters[k].videoUsageCount)));
  g = Math.min(g, COMBINATION_CAP);
  const pools = new Map<number, Pool>(fillers.map((k) => [k, new Pool(chapters[k].assets, chapters[k].videoUsageCount)]));
  const keys = new Keys();
  const seen = new Set<string>();
  const out: FullDubSequence[] = [];
  const dry = () => fillers.some((k) => pools.get(k)!.empty);

  generation: for (let i = 0; i < g && dubs.length > 0 && !dry(); i++) {
    const dub = dubs[i % dubs.length];
    const lists: Asset[][] = [];
    let covered = 0;
    for (let k = 0; k < chapters.length; k++) {
      const c = chapters[k];
      if (before(k)) {
        if (i >= c.combos.length) continue generation;
        lists.push([...c.combos[i]]);
      } else if (c.mode === 'fixed-count') {
        if (i >= c.combos.length) continue generation;
        lists.push([...c.combos[i]]);
        covered += durationOf(c.combos[i]);
      } else if (c.mode === 'filler') {
        const pool = pools.get(k)!;
        if (pool.empty) break generation;
        const a = pool.take(pool.peek(random));
        lists.push([a]);
        covered += a.duration;
      } else {
        break generation;
      }
    }
    if (fillers.length) {
      for (let repeats = 0; covered < dub.duration && repeats < ATTEMPT_BUDGET; ) {
        const k = fillers[randomInt(random, 0, fillers.length - 1)];
        const pool = pools.get(k)!;
        if (pool.empty) break generation;
        const at = pool.peek(random);
        if (lists[k].includes(pool.items[at])) {
          repeats++;
          continue;
        }
        const a = pool.take(at);
        lists[k].push(a);
        covered += a.duration;
      }
      if (covered < dub.duration) continue;
    }
    const key = keys.ofAll(lists);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({
      chapters: lists.map((l, k) => ({
        videos: videosOf(random, l, variant, chapters[k].transition),
        muteVideo: chapters[k].muteVideo
      })),
      dubs: audioEntries(dub),
      dubStartChapter: start,
      bgmList: pickFullDubMusic(random, music, musicConfig.mode, dub.duration).flatMap(audioEntries),
      handleVideoMode: handling,
      handleBGMMode: musicConfig.mode,
      bgmVolume: musicConfig.volume
    });
  }
  if (out.length === 0) throw new Error(NO_SEQUENCE_TEXT);
  return out;
}
