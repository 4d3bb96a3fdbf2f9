// The compose engine's randomness. Everything takes the random source as an argument: a
// function answering a number uniform in [0, 1) — Math.random in the pages, a seeded one in
// tests and benchmarks.

export type Random = () => number;

export const platformRandom: Random = () => Math.random();

export const PROBABILITY_TEXT = '镜像概率必须是0到100之间的数值（百分比）';

/** An integer uniform from low to high inclusive. */
export function randomInt(random: Random, low: number, high: number): number {
  return low + Math.floor(random() * (high - low + 1));
}

/** Fails unless p is a number from 0 to 100. */
export function checkProbability(p: number): void {
  if (typeof p !== 'number' || !Number.isFinite(p) || p < 0 || p > 100) throw new Error(PROBABILITY_TEXT);
}

/** True with probability p percent (0 never, 100 always). */
export function chance(random: Random, p: number): boolean {
  checkProbability(p);
  if (p === 0) return false;
  if (p === 100) return true;
  return random() < p / 100;
}

/** Shuffles the list in place (Fisher–Yates) and answers it. */
export function shuffleInPlace<T>(random: Random, list: T[]): T[] {
  for (let i = list.length - 1; i >= 1; i--) {
    const j = Math.floor(random() * (i + 1));
    const t = list[i];
    list[i] = list[j];
    list[j] = t;
  }
  return list;
}

/** True when both have the same length and the same element at every place. */
export function sameOrder<T>(a: readonly T[], b: readonly T[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** A small fast seeded source (mulberry32): the same seed gives the same numbers. */
export function seededRandom(seed: number): Random {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
