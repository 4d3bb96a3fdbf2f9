// Variant batches: every video of a page rendered with several variants (variant groups,
// background pictures), paired in one of three ways. The random source is passed in.

export const DeliverMode = Object.freeze({
  ALL: 'all',
  RANDOM_FOR_EACH_VIDEO: 'random_for_each_video',
  RANDOM_FOR_ALL: 'random_for_all'
} as const);
export type DeliverMode = (typeof DeliverMode)[keyof typeof DeliverMode];

export const deliverModeLabels: Record<DeliverMode, string> = {
  all: '全部导出',
  random_for_each_video: '每个视频随机导出',
  random_for_all: '所有视频随机导出'
};

/** A uniform number in [0, 1) (Math.random in the pages). */
export type RandomSource = () => number;

/** Positions in the page's lists: the video and the variant of one pair. */
export interface Pair {
  video: number;
  variant: number;
}

/** The words a page gives the pairing dialog. */
export interface PairingWording {
  /** Under "全部导出": a sentence around the largest batch. */
  all: (max: number) => string;
  /** Under "每个视频随机导出", after the count field. */
  perVideo: (total: number) => string;
  /** Under "所有视频随机导出", before the count field. */
  forAllOpening: string;
  /** Refusal of a count that gives the same result as "全部导出". */
  equalResult: string;
}

export const FILL_IN_COUNT = '请填入作品数量';

export function tooManyText(max: number): string {
  return `最多可导出${max}个作品，请减小数值`;
}

function draw(random: RandomSource, size: number): number {
  const r = random();
  const i = Math.floor((Number.isFinite(r) ? r : 0) * size);
  return Math.min(size - 1, Math.max(0, i));
}

/**
 * The refusal of the pairing dialog's "下一步", or null when the batch may start. In a
 * random mode: a count equal to the largest batch (the result equals "全部导出"), a count
 * that is not a number above 0, and (in "random_for_all") a count above the largest batch,
 * for which no such number of distinct pairs exists.
 */
export function checkDeliverCount(mode: DeliverMode, count: number, max: number, wording: Pick<PairingWording, 'equalResult'>): string | null {
  if (mode === DeliverMode.ALL) return null;
  if (count === max) return wording.equalResult;
  if (typeof count !== 'number' || !Number.isFinite(count) || !(count > 0)) return FILL_IN_COUNT;
  if (mode === DeliverMode.RANDOM_FOR_ALL && count > max) return tooManyText(max);
  return null;
}

/**
 * The pairs of one batch in delivery order. "all": every video with every variant;
 * "random_for_each_video": for each video, min(count, M) distinct variants in the order
 * first drawn; "random_for_all": `count` distinct (video, variant) pairs in the order first
 * drawn. A random count that no batch can meet fails instead of drawing for ever.
 */
export function planPairs(mode: DeliverMode, videos: number, variants: number, count: number, random: RandomSource): Pair[] {
  const pairs: Pair[] = [];
  if (videos <= 0 || variants <= 0) return pairs;
  if (mode === DeliverMode.ALL) {
    for (let v = 0; v < videos; v++) for (let g = 0; g < variants; g++) pairs.push({ video: v, variant: g });
    return pairs;
  }
  const max = videos * variants;
  if (!Number.isFinite(count) || !(count > 0)) throw new Error(FILL_IN_COUNT);
  const wanted = Math.floor(count);
  if (mode === DeliverMode.RANDOM_FOR_EACH_VIDEO) {
    const c = Math.min(wanted, variants);
    for (let v = 0; v < videos; v++) {
      const seen = new Set<number>();
      while (seen.size < c) {
        const g = draw(random, variants);
        if (!seen.has(g)) {
          seen.add(g);
          pairs.push({ video: v, variant: g });
        }
      }
    }
    return pairs;
  }
  if (mode === DeliverMode.RANDOM_FOR_ALL) {
    if (wanted > max) throw new Error(tooManyText(max));
    const seen = new Set<number>();
    while (pairs.length < wanted) {
      const v = draw(random, videos);
      const g = draw(random, variants);
      const key = v * variants + g;
      if (seen.has(key)) continue;
      seen.add(key);
      pairs.push({ video: v, variant: g });
    }
    return pairs;
  }
  throw new Error('unknown deliver mode: ' + String(mode));
}
