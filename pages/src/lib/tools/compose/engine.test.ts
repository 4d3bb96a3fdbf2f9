import { describe, expect, it } from 'vitest';
import {
  audioEntries,
  bucketDubsByDuration,
  buildChapterSequences,
  buildFullDubSequences,
  chapterCombos,
  COMBINATION_CAP,
  defaultTransition,
  defaultVariantConfig,
  drawFixedCountCombos,
  drawMinDurationCombos,
  drawStoryLoopByDuration,
  drawStoryLoopByRounds,
  enumeratePermutations,
  fullDubChapterCombos,
  NO_SEQUENCE_TEXT,
  pairWithDubs,
  pickChapterMusic,
  pickFullDubMusic,
  POSITIVE_INTEGER_TEXT,
  transitionFor,
  videoEntries,
  type Asset,
  type ChapterBuildInput,
  type ChapterCombo,
  type ChapterDrawInput,
  type Combination,
  type FullDubChapterSnapshot,
  type MusicConfig,
  type VariantConfig
} from './engine';
import { chance, PROBABILITY_TEXT, randomInt, seededRandom, shuffleInPlace } from './random';
import { asset, audios, notation, videos } from './testing/media';

const rnd = (seed = 1) => seededRandom(seed);
const key = (c: Combination) => c.map((a) => a.id).join(',');
const distinctOrders = (combos: Combination[]) => new Set(combos.map(key)).size === combos.length;
const usesOf = (combos: Combination[]) => {
  const m = new Map<string, number>();
  for (const c of combos) for (const a of c) m.set(a.id, (m.get(a.id) ?? 0) + 1);
  return m;
};
const noRepeatInside = (combos: Combination[]) => combos.every((c) => new Set(c).size === c.length);
const loop: MusicConfig = { mode: 'loop', volume: 70, startChapter: 1 };
const plain: VariantConfig = { zoom: { probability: 0, minPercentage: 101, maxPercentage: 120 }, flipX: { probability: 0 } };

describe('random helpers', () => {
  it('draws integers in range and fails on probabilities outside 0–100', () => {
    const r = rnd(7);
    for (let i = 0; i < 1000; i++) {
      const v = randomInt(r, 3, 5);
      expect(v >= 3 && v <= 5 && Number.isInteger(v)).toBe(true);
    }
    expect(chance(r, 0)).toBe(false);
    expect(chance(r, 100)).toBe(true);
    for (const p of [-1, 100.5, NaN]) expect(() => chance(r, p)).toThrow(PROBABILITY_TEXT);
  });

  it('shuffles into a permutation, the same for the same seed', () => {
    const a = shuffleInPlace(rnd(3), [1, 2, 3, 4, 5, 6]);
    expect([...a].sort()).toEqual([1, 2, 3, 4, 5, 6]);
    expect(shuffleInPlace(rnd(3), [1, 2, 3, 4, 5, 6])).toEqual(a);
  });
});

describe('permutations', () => {
  it('lists n-permutations in lexicographic order of list places', () => {
    expect(enumeratePermutations(['a', 'b', 'c'], 2)).toEqual([
      ['a', 'b'], ['a', 'c'], ['b', 'a'], ['b', 'c'], ['c', 'a'], ['c', 'b']
    ]);
  });
  it.each([0, -1, 1.5, NaN])('refuses n = %s', (n) => {
    expect(() => enumeratePermutations([1, 2], n)).toThrow(POSITIVE_INTEGER_TEXT);
  });
  it('refuses n above the length', () => {
    expect(() => enumeratePermutations([1, 2], 3)).toThrow('n cannot exceed the array length.');
  });
});

describe('fixed-count combinations', () => {
  it('4 videos, pick 1, usage 250: each video once', () => {
    const v = videos(4);
    const c = drawFixedCountCombos(rnd(), v, 250, 1);
    expect(c).toHaveLength(4);
    expect([...usesOf(c).values()]).toEqual([1, 1, 1, 1]);
  });

  it('4 videos, pick 1, usage 1000: 4000 combinations, each video 1000 times', () => {
    const c = drawFixedCountCombos(rnd(), videos(4), 1000, 1);
    expect(c).toHaveLength(4000);
    expect([...usesOf(c).values()]).toEqual([1000, 1000, 1000, 1000]);
  });

  it('30 videos, pick 1, usage 1000: capped at 9999', () => {
    expect(drawFixedCountCombos(rnd(), videos(30), 1000, 1)).toHaveLength(COMBINATION_CAP);
  });

  it('5 videos, pick 2, usage 1000: the 20 permutations repeated to exactly 9999', () => {
    const c = drawFixedCountCombos(rnd(), videos(5), 1000, 2);
    expect(c).toHaveLength(9999);
    const counts = new Map<string, number>();
    for (const x of c) counts.set(key(x), (counts.get(key(x)) ?? 0) + 1);
    expect(counts.size).toBe(20);
    expect(Math.min(...counts.values())).toBe(499);
    expect(Math.max(...counts.values())).toBe(500);
  });

  it('5 videos, pick 2, usage 5: the 20 permutations once each', () => {
    const c = drawFixedCountCombos(rnd(), videos(5), 5, 2);
    expect(c).toHaveLength(20);
    expect(distinctOrders(c)).toBe(true);
  });

  it.each([1, 2, 3, 4, 5])('5 videos, pick 2, usage 3 (seed %i): at most 7 combinations, no order twice', (seed) => {
    const c = drawFixedCountCombos(rnd(seed), videos(5), 3, 2);
    expect(c.length).toBeGreaterThan(0);
    expect(c.length).toBeLessThanOrEqual(7);
    expect(distinctOrders(c)).toBe(true);
    expect(noRepeatInside(c)).toBe(true);
    expect(Math.max(...usesOf(c).values())).toBeLessThanOrEqual(3);
  });

  it('20 videos, pick 4, usage 1000: random drawing up to 5000 combinations of 4 distinct videos', () => {
    const c = drawFixedCountCombos(rnd(), videos(20), 1000, 4);
    expect(c.length).toBeLessThanOrEqual(5000);
    expect(c.length).toBeGreaterThan(4900);
    expect(c.every((x) => x.length === 4)).toBe(true);
    expect(noRepeatInside(c)).toBe(true);
    expect(Math.max(...usesOf(c).values())).toBeLessThanOrEqual(1000);
  });

  it('a pick count above the number of videos gives none', () => {
    expect(drawFixedCountCombos(rnd(), videos(3), 250, 4)).toEqual([]);
  });

  it.each([0, -2, 1.5, NaN, null])('a pick count of %s fails at once', (n) => {
    expect(() => drawFixedCountCombos(rnd(), videos(3), 250, n as number)).toThrow(POSITIVE_INTEGER_TEXT);
  });
});

describe('minimum-duration combinations', () => {
  it('every video longer than the minimum: single-video combinations as for pick count 1', () => {
    const c = drawMinDurationCombos(rnd(), videos(4, 12), 250, 10);
    expect(c).toHaveLength(4);
    expect(c.every((x) => x.length === 1)).toBe(true);
  });

  it('short videos add up to the minimum, distinct videos and orders', () => {
    const v = [...videos(6, 3), ...videos(2, 4.5, 'w')];
    const c = drawMinDurationCombos(rnd(4), v, 250, 10);
    expect(c.length).toBeGreaterThan(20);
    for (const x of c) expect(x.reduce((s, a) => s + a.duration, 0)).toBeGreaterThanOrEqual(10);
    expect(noRepeatInside(c)).toBe(true);
    expect(distinctOrders(c)).toBe(true);
  });

  it('an unset minimum is 10 s; a minimum of 0 never yields empty combinations', () => {
    expect(drawMinDurationCombos(rnd(), videos(3, 4), 250, null).every((x) => x.length === 3)).toBe(true);
    const zero = drawMinDurationCombos(rnd(), [asset('z.mp4', 0), ...videos(2, 4)], 250, 0);
    expect(zero.every((x) => x.length > 0)).toBe(true);
  });
});

describe('story-loop combinations', () => {
  const groups = [videos(3, 2, 'a'), videos(3, 2, 'b'), videos(3, 2, 'c')];
  const groupOf = (a: Asset) => a.id.split('-')[1][0];

  it('by rounds: whole rounds through the sub-chapters in order', () => {
    const c = drawStoryLoopByRounds(rnd(), groups, 250, 2);
    expect(c.length).toBeGreaterThan(0);
    for (const x of c) expect(x.map(groupOf).join('')).toBe('abcabc');
    expect(noRepeatInside(c)).toBe(true);
    expect(distinctOrders(c)).toBe(true);
    expect(drawStoryLoopByRounds(rnd(), groups, 250, 0)).toEqual([]);
  });

  it('by rounds: more rounds than videos of a sub-chapter give none', () => {
    expect(drawStoryLoopByRounds(rnd(), groups, 250, 4)).toEqual([]);
  });

  it('by duration: passes in sub-chapter order until the target, stopping as soon as it is reached', () => {
    const c = drawStoryLoopByDuration(rnd(), groups, 250, 9);
    expect(c.length).toBeGreaterThan(0);
    for (const x of c) {
      expect(x.map(groupOf).join('')).toBe('abcab');
      expect(x.reduce((s, a) => s + a.duration, 0)).toBe(10);
    }
  });

  it('no sub-chapters, or only empty ones, give none', () => {
    expect(drawStoryLoopByDuration(rnd(), [], 250, 5)).toEqual([]);
    expect(drawStoryLoopByDuration(rnd(), [[], []], 250, 5)).toEqual([]);
  });
});

describe('voice-overs', () => {
  it('buckets durations by tenths rounded up, in first-seen order', () => {
    const d = audios([4.01, 4.0, 4.05, 4.1, 12.3]);
    const b = bucketDubsByDuration(d);
    expect([...b.keys()]).toEqual([4.1, 4, 12.3]);
    expect(b.get(4.1)).toEqual([d[0], d[2], d[3]]);
    expect(b.get(4)).toEqual([d[1]]);
  });

  it('pairs combinations with voice-overs until the pool runs dry', () => {
    const combos = drawFixedCountCombos(rnd(), videos(10), 250, 1);
    const pairs = pairWithDubs(rnd(), combos, audios([3, 3, 3]), 1);
    expect(pairs).toHaveLength(3);
    expect(new Set(pairs.map((p) => p.dubAsset)).size).toBe(3);
  });

  it('filler mode with voice-over usage 1 and 3 voice-overs in one bucket: at most 3 pairs', () => {
    const chapter: ChapterDrawInput = {
      mode: 'filler',
      videoAssets: videos(8, 2),
      videoUsageCount: 250,
      dub: { assets: audios([6.01, 6.05, 6.1]), config: { handleVideoMode: 'trim', trimVideoMode: 'trim-both', startChapter: 1, usageCount: 1 } },
      subChapters: [],
      storyLoopConfig: { mode: 'change-speed', round: 1 }
    };
    const pairs = chapterCombos(rnd(), chapter);
    expect(pairs).toHaveLength(3);
    for (const p of pairs) expect(p.videoAssets.reduce((s, a) => s + a.duration, 0)).toBeGreaterThanOrEqual(6.1);
  });
});

describe('entries', () => {
  it('never mirrors a video whose path contains "t=", even at probability 100', () => {
    const a = asset('t=IMG_0001.mp4');
    const v: VariantConfig = { zoom: { probability: 0, minPercentage: 101, maxPercentage: 120 }, flipX: { probability: 100 } };
    expect(videoEntries(rnd(), a, v, 'None')[0].flipX).toBe(false);
    expect(videoEntries(rnd(), asset('b.mp4'), v, 'None')[0].flipX).toBe(true);
  });

  it('zoom: probability 0 gives 1; minimum and maximum 110 give 1.1', () => {
    expect(videoEntries(rnd(), asset('a.mp4'), plain, 'None')[0].zoom).toBe(1);
    const fixed: VariantConfig = { zoom: { probability: 100, minPercentage: 110, maxPercentage: 110 }, flipX: { probability: 0 } };
    expect(videoEntries(rnd(), asset('a.mp4'), fixed, 'None')[0].zoom).toBe(1.1);
  });

  it('one entry per clip of a notation, each with the clip’s span and its own draws', () => {
    const n = notation('/m/long.mp4', [[0, 2], [5, 6.5], [10, 11]], { fps: 25, channels: 1 });
    const e = videoEntries(rnd(), n, defaultVariantConfig(), 'Oval Iris');
    expect(e.map((x) => [x.path, x.start, x.end, x.fps, x.channels, x.duration, x.transition])).toEqual([
      ['/m/long.mp4', 0, 2, 25, 1, 60, 'Oval Iris'],
      ['/m/long.mp4', 5, 6.5, 25, 1, 60, 'Oval Iris'],
      ['/m/long.mp4', 10, 11, 25, 1, 60, 'Oval Iris']
    ]);
    expect(Object.keys(e[0])).toEqual(['path', 'duration', 'fps', 'channels', 'startTimeCode', 'start', 'end', 'flipX', 'zoom', 'transition']);
    const audio = audioEntries(notation('/m/talk.m4a', [[1, 2]], { type: 'audio', channels: 6 }))[0];
    expect(audio).toEqual({ path: '/m/talk.m4a', duration: 60, fps: 60, channels: 6, startTimeCode: '00:00:00:00', start: 1, end: 2 });
  });

  it('a video without sound has channel count 0; an asset without any stream still builds', () => {
    expect(videoEntries(rnd(), asset('mute.mp4', 5, { audio: false }), plain, 'None')[0].channels).toBe(0);
    expect(audioEntries(asset('empty.bin', 5, { audio: false, video: false }))[0].channels).toBe(0);
  });

  it.each([
    [false, 'Cross Dissolve', true, false, 'Cross Dissolve'],
    [true, 'Cross Dissolve', true, false, 'None'],
    [true, 'Blur Dissolve', false, true, 'Blur Dissolve'],
    [false, 'Blur Dissolve', false, true, 'None']
  ] as const)('transition (last %s, %s, each %s, end %s) = %s', (isLast, type, each, end, want) => {
    expect(transitionFor(isLast, type, each, end)).toBe(want);
  });
});

function fixedChapter(n: number, combos: ChapterCombo[], extra: Partial<ChapterBuildInput> = {}): ChapterBuildInput {
  return {
    mode: 'fixed-count',
    combos,
    muteVideo: n % 2 === 0,
    transition: defaultTransition(),
    dub: { config: { handleVideoMode: 'trim', trimVideoMode: 'trim-both', startChapter: 1, usageCount: 1000 } },
    storyLoopConfig: { mode: 'change-speed', round: 1 },
    ...extra
  };
}

const singles = (assets: Asset[]): ChapterCombo[] => assets.map((a) => ({ dubAsset: null, videoAssets: [a] }));

describe('per-chapter sequences', () => {
  it('chapters with 12, 40 and 7 combinations give at most 7 sequences', () => {
    const chapters = [12, 40, 7].map((n, i) => fixedChapter(i, singles(videos(n, 2, `c${i}-`))));
    const seq = buildChapterSequences(rnd(), [], chapters, loop, plain);
    expect(seq).toHaveLength(7);
    expect(seq[0].chapters.map((c) => c.muteVideo)).toEqual([true, false, true]);
    expect(Object.keys(seq[0])).toEqual(['chapters', 'bgmList', 'handleBGMMode', 'bgmVolume', 'bgmStartChapter']);
    expect(Object.keys(seq[0].chapters[0])).toEqual(['dubs', 'handleVideoMode', 'videos', 'muteVideo']);
  });

  it('skips an index whose video order came up before', () => {
    const [a, b] = videos(2);
    const chapters = [fixedChapter(0, singles([a, b, a])), fixedChapter(1, singles([b, a, b]))];
    expect(buildChapterSequences(rnd(), [], chapters, loop, plain)).toHaveLength(2);
  });

  it('transitions with forEachAsset only: every video but the chapter’s last carries the type', () => {
    const combo: ChapterCombo = { dubAsset: null, videoAssets: videos(3) };
    const t = { enabled: true, type: 'Cross Dissolve' as const, forEachAsset: true, forChapterEnd: false };
    const seq = buildChapterSequences(rnd(), [], [fixedChapter(0, [combo], { transition: t }), fixedChapter(1, [combo], { transition: t })], loop, plain);
    for (const c of seq[0].chapters) expect(c.videos.map((v) => v.transition)).toEqual(['Cross Dissolve', 'Cross Dissolve', 'None']);
    const off = { ...t, enabled: false };
    expect(buildChapterSequences(rnd(), [], [fixedChapter(0, [combo], { transition: off })], loop, plain)[0].chapters[0].videos.map((v) => v.transition)).toEqual(['None', 'None', 'None']);
  });

  it('voice-over chapters carry the voice-over and its handling; story-loop handling follows its own mode', () => {
    const dub = audios([8])[0];
    const withDub = fixedChapter(0, [{ dubAsset: dub, videoAssets: videos(2) }], { mode: 'one-to-many', dub: { config: { handleVideoMode: 'change-speed', trimVideoMode: 'trim-end', startChapter: 1, usageCount: 1 } } });
    const story = fixedChapter(1, [{ dubAsset: dub, videoAssets: videos(2) }], { mode: 'story-loop', storyLoopConfig: { mode: 'trim', round: 1 } });
    const trim = fixedChapter(2, singles(videos(1)), { mode: 'filler' });
    const [s] = buildChapterSequences(rnd(), [], [withDub, story, trim], loop, plain);
    expect(s.chapters.map((c) => c.handleVideoMode)).toEqual(['change-speed', 'trim-end', 'trim-both']);
    expect(s.chapters[0].dubs).toEqual(audioEntries(dub));
    expect(s.chapters[2].dubs).toEqual([]);
  });

  it('music in mode "loop": exactly one per sequence; an empty library gives empty lists', () => {
    const music = audios([30, 40, 50], 'm');
    const chapters = [fixedChapter(0, singles(videos(20)))];
    for (const s of buildChapterSequences(rnd(), music, chapters, loop, plain)) expect(s.bgmList).toHaveLength(1);
    for (const s of buildChapterSequences(rnd(), [], chapters, loop, plain)) expect(s.bgmList).toEqual([]);
  });

  it('fails with the user’s message when nothing can be built, and on a bad mirror probability', () => {
    expect(() => buildChapterSequences(rnd(), [], [fixedChapter(0, [])], loop, plain)).toThrow(NO_SEQUENCE_TEXT);
    expect(() => buildChapterSequences(rnd(), [], [], loop, plain)).toThrow(NO_SEQUENCE_TEXT);
    const bad = { ...plain, flipX: { probability: 150 } };
    expect(() => buildChapterSequences(rnd(), [], [fixedChapter(0, singles(videos(2)))], loop, bad)).toThrow(PROBABILITY_TEXT);
  });

  it('is the same for the same seed', () => {
    const v = videos(6, 2);
    const draw = (seed: number) =>
      buildChapterSequences(rnd(seed), audios([3, 9], 'm'), [fixedChapter(0, chapterCombos(rnd(seed), { mode: 'fixed-count', videoAssets: v, videoUsageCount: 250, dub: { assets: [], config: { handleVideoMode: 'trim', trimVideoMode: 'trim-both', startChapter: 1, usageCount: 1 } }, subChapters: [], storyLoopConfig: { mode: 'change-speed', round: 1 }, pickVideoCount: 2 }))], { mode: 'pick-next', volume: 70, startChapter: 1 }, defaultVariantConfig());
    expect(draw(9)).toEqual(draw(9));
    expect(draw(9)).not.toEqual(draw(10));
  });
});

describe('music picks', () => {
  const music = audios([10, 20, 30], 'm');
  it('per-chapter: draws until the duration is covered, repeats counting their duration too', () => {
    for (let seed = 1; seed < 20; seed++) {
      const got = pickChapterMusic(rnd(seed), music, 'pick-next', 25);
      expect(got.length).toBeGreaterThan(0);
      expect(new Set(got).size).toBe(got.length);
    }
    expect(pickChapterMusic(rnd(), music, 'pick-next', 0)).toEqual([]);
  });
  it('whole-dub: only new music counts; it stops after 20 repeats when all music is too short', () => {
    const got = pickFullDubMusic(rnd(), music, 'pick-next', 1000);
    expect(got).toHaveLength(3);
    const enough = pickFullDubMusic(rnd(3), music, 'pick-next', 55);
    expect(enough.reduce((s, a) => s + a.duration, 0)).toBeGreaterThanOrEqual(55);
  });
});

function snapshot(mode: FullDubChapterSnapshot['mode'], assets: Asset[], combos: Combination[] = [], extra: Partial<FullDubChapterSnapshot> = {}): FullDubChapterSnapshot {
  return { mode, name: 'c', assets, videoUsageCount: 250, combos, pickVideoCount: 1, minDuration: 10, muteVideo: false, transition: defaultTransition(), ...extra };
}

describe('whole-dub sequences', () => {
  it('two voice-overs take turns while no item is dropped', () => {
    const dubs = audios([4, 4], 'd');
    const ch = [snapshot('filler', videos(10, 5, 'x')), snapshot('filler', videos(10, 5, 'y'))];
    const seq = buildFullDubSequences(rnd(), dubs, [], ch, 'trim-both', loop, plain, 1);
    expect(seq.length).toBeGreaterThan(10);
    seq.slice(0, 10).forEach((s, i) => expect(s.dubs[0].path).toBe(dubs[i % 2].clips[0].original.path));
    expect(Object.keys(seq[0])).toEqual(['chapters', 'dubs', 'dubStartChapter', 'bgmList', 'handleVideoMode', 'handleBGMMode', 'bgmVolume']);
    for (const s of seq) {
      const covered = s.chapters.flatMap((c) => c.videos).reduce((sum, v) => sum + v.duration, 0);
      expect(covered).toBeGreaterThanOrEqual(4);
    }
  });

  it('fills a long voice-over from the filler chapters, and drops items it cannot cover', () => {
    const dubs = audios([23], 'd');
    const seq = buildFullDubSequences(rnd(), dubs, [], [snapshot('filler', videos(6, 5, 'x'))], 'change-speed', loop, plain, 1);
    for (const s of seq) expect(s.chapters[0].videos.length).toBe(5);
    expect(() => buildFullDubSequences(rnd(), audios([100]), [], [snapshot('filler', videos(3, 5))], 'trim-both', loop, plain, 1)).toThrow(NO_SEQUENCE_TEXT);
  });

  it('a "min-duration" chapter at or after the start chapter builds nothing', () => {
    const v = videos(5, 5);
    const ch = [snapshot('min-duration', v, drawMinDurationCombos(rnd(), v, 250, 10))];
    expect(() => buildFullDubSequences(rnd(), audios([4]), [], ch, 'trim-both', loop, plain, 1)).toThrow(NO_SEQUENCE_TEXT);
  });

  it('a chapter before the start with fewer combinations than the attempts skips the indexes past its end', () => {
    const intro = videos(3, 2, 'i');
    const introCombos = fullDubChapterCombos(rnd(), { mode: 'filler', videoAssets: intro, videoUsageCount: 250, pickVideoCount: 1, beforeDub: true });
    expect(introCombos).toHaveLength(3);
    const ch = [snapshot('filler', intro, introCombos), snapshot('filler', videos(10, 5, 'x'))];
    const seq = buildFullDubSequences(rnd(), audios([4, 4]), [], ch, 'trim-both', loop, plain, 2);
    expect(seq).toHaveLength(3);
    expect(new Set(seq.map((s) => s.chapters[0].videos[0].path)).size).toBe(3);
    expect(seq.every((s) => s.dubStartChapter === 2)).toBe(true);
  });

  it('fixed-count chapters set the number of attempts and give their i-th combination', () => {
    const v = videos(4, 3, 'f');
    const combos = drawFixedCountCombos(rnd(), v, 250, 2);
    const seq = buildFullDubSequences(rnd(), audios([5]), [], [snapshot('fixed-count', v, combos, { pickVideoCount: 2 })], 'trim-both', loop, plain, 1);
    expect(seq).toHaveLength(combos.length);
    seq.forEach((s, i) => expect(s.chapters[0].videos.map((x) => x.path)).toEqual(combos[i].map((a) => a.clips[0].original.path)));
  });

  it('without voice-overs nothing is built', () => {
    expect(() => buildFullDubSequences(rnd(), [], [], [snapshot('filler', videos(3))], 'trim-both', loop, plain, 1)).toThrow(NO_SEQUENCE_TEXT);
  });
});
