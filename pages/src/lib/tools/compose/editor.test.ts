import { describe, expect, it } from 'vitest';
import { FakeClock } from '../../testing/fakes';
import {
  commonValue,
  formatCount,
  minComboNames,
  minDurationProblem,
  collectImportReport,
  NO_VIDEOS_TEXT,
  pickCountProblem,
  resetModeSpecificState,
  roundProblem,
  shouldResynchronize,
  startChapterProblem,
  usagePosition,
  usageValue,
  volumeProblem,
  zoomProblem,
  type ModeState
} from './editor';
import type { ChapterMode } from './engine';
import { transitionName } from './options';
import { Throttle } from './redraw';

describe('count format', () => {
  it.each([
    [0, '0', false],
    [99, '99', false],
    [100, '100', false],
    [150, '150', false],
    [155, '150', true],
    [1000, '1000', false],
    [1234, '1200', true],
    [9999, '9900', true]
  ])('%i shows as %s (plus %s)', (n, text, plus) => {
    expect(formatCount(n)).toEqual({ text, plus });
  });
});

describe('usage slider', () => {
  it('maps the five positions to 1, 251, 501, 750 and 1000 and back', () => {
    expect([1, 2, 3, 4, 5].map(usageValue)).toEqual([1, 251, 501, 750, 1000]);
    expect([1, 251, 501, 750, 1000].map(usagePosition)).toEqual([1, 2, 3, 4, 5]);
  });

  it('the start value 250 shows at position 2; moving off and back gives 251; odd values stay on the scale', () => {
    expect(usagePosition(250)).toBe(2);
    expect(usageValue(usagePosition(250))).toBe(251);
    expect(usagePosition(50)).toBe(1);
    expect(usagePosition(5000)).toBe(5);
    expect(usagePosition(Number.NaN)).toBe(1);
  });
});

describe('values of all chapters', () => {
  const chapters = (...modes: string[]) => modes.map((mode, i) => ({ name: `c${i + 1}`, mode, combos: Array(i === 1 ? 2 : 5).fill(0) }));

  it('the shared value, else the fallback, also without chapters', () => {
    expect(commonValue(chapters('filler', 'filler'), (c) => c.mode, null)).toBe('filler');
    expect(commonValue(chapters('filler', 'fixed-count'), (c) => c.mode, null)).toBeNull();
    expect(commonValue([], (c: { v: number }) => c.v, 50)).toBe(50);
  });

  it('the chapters with the fewest combinations; none without chapters', () => {
    expect([...minComboNames(chapters('a', 'b', 'c'))]).toEqual(['c2']);
    expect([...minComboNames([])]).toEqual([]);
  });

  it('transition display names, "无" for None and unknown values', () => {
    expect(['Cross Dissolve', 'Additive Dissolve', 'Blur Dissolve', 'Oval Iris', 'None', 'Wipe'].map(transitionName)).toEqual([
      '交叉叠化',
      '加亮叠化',
      '模糊叠化',
      '椭圆展开',
      '无',
      '无'
    ]);
  });
});

describe('messages beside fields', () => {
  it.each([
    [1, 4, ''],
    [4, 4, ''],
    [0, 4, '选取的视频数量不能为0'],
    [-2, 4, '选取的视频数量不能为0'],
    [1.5, 4, '选取的视频数量必须为整数'],
    [null, 4, '请填写选取的视频数量'],
    [Number.NaN, 4, '请填写选取的视频数量'],
    [5, 4, '选取的视频数量不能超过素材数量'],
    [1, 0, NO_VIDEOS_TEXT],
    [3, 0, NO_VIDEOS_TEXT]
  ])('pick count %s of %i videos: "%s"', (value, videos, text) => {
    expect(pickCountProblem(value, videos)).toBe(text);
  });

  it('minimum duration, story rounds, start chapter, volume and enlargement', () => {
    expect([10, 0.5, 0, -1, null].map(minDurationProblem)).toEqual(['', '', '时长不能为0', '时长不能为0', '请填写时长']);
    expect([1, 3, 4, 0, 1.5, null].map((v) => roundProblem(v, 3))).toEqual([
      '',
      '',
      '轮次不能超过3（子章节中最少的视频数量）',
      '轮次不能为0',
      '轮次必须为整数',
      '请填写轮次'
    ]);
    expect([1, 3, 0, 4, null, 2.5].map((v) => startChapterProblem(v, 3))).toEqual([
      '',
      '',
      '请填写1到3之间的整数',
      '不能超过章节数量（3）',
      '请填写1到3之间的整数',
      '请填写1到3之间的整数'
    ]);
    expect([0, 70, 100, 101, -1, null].map((v) => volumeProblem(v) === '')).toEqual([true, true, true, false, false, false]);
    expect(zoomProblem(101, 120)).toBe('');
    expect(zoomProblem(120, 110)).not.toBe('');
    expect(zoomProblem(50, 120)).not.toBe('');
    expect(zoomProblem(101, null)).not.toBe('');
  });
});

describe('mode switches', () => {
  const state = (): ModeState => ({
    subChapters: ['a'],
    syncProgress: 1,
    pickVideoCount: 3,
    dub: { config: { handleVideoMode: 'trim', trimVideoMode: 'trim-start', startChapter: 1, usageCount: 1000 } }
  });
  const after = (from: ChapterMode, to: ChapterMode) => {
    const s = state();
    resetModeSpecificState(s, from, to);
    return [s.subChapters.length, s.syncProgress, s.pickVideoCount, s.dub.config.handleVideoMode, s.dub.config.trimVideoMode];
  };

  it.each([
    ['fixed-count', 'one-to-many', [1, 1, 1, 'change-speed', 'trim-start']],
    ['fixed-count', 'filler', [1, 1, 3, 'trim', 'trim-both']],
    ['fixed-count', 'story-loop', [1, 0, 3, 'change-speed', 'trim-end']],
    ['story-loop', 'fixed-count', [0, 0, 3, 'trim', 'trim-start']],
    ['story-loop', 'min-duration', [0, 0, 3, 'trim', 'trim-start']],
    ['one-to-many', 'fixed-count', [1, 1, 3, 'trim', 'trim-start']]
  ] as const)('%s → %s', (from, to, expected) => {
    expect(after(from, to)).toEqual(expected);
    expect(shouldResynchronize(from, to)).toBe(from === 'story-loop' || to === 'story-loop');
  });
});

describe('redraw throttle', () => {
  it('runs once per turn on the first request, then at most once per 100 ms while requests keep coming', async () => {
    const clock = new FakeClock();
    const runs: number[] = [];
    const t = new Throttle(() => runs.push(clock.now), clock);
    t.request();
    t.request();
    await clock.advance(0);
    expect(runs).toEqual([0]);
    // Keystrokes every 30 ms for 300 ms.
    for (let at = 10; at <= 300; at += 30) {
      await clock.advance(at - clock.now);
      t.request();
    }
    await clock.advance(500);
    expect(runs).toEqual([0, 100, 200, 300]); // the last keystroke (280 ms) runs at the end of its interval
    for (let i = 1; i < runs.length; i++) expect(runs[i] - runs[i - 1]).toBeGreaterThanOrEqual(100);
    // Quiet again: the next request runs at once.
    t.request();
    await clock.advance(0);
    expect(runs.at(-1)).toBe(clock.now);
  });

  it('flush runs a pending request now; dispose drops it', async () => {
    const clock = new FakeClock();
    let runs = 0;
    const t = new Throttle(() => runs++, clock);
    t.request();
    t.flush();
    expect(runs).toBe(1);
    t.request();
    t.flush();
    expect(runs).toBe(2);
    await clock.advance(1000);
    expect(runs).toBe(2);
    t.request();
    t.dispose();
    await clock.advance(1000);
    expect(runs).toBe(2);
  });
});

describe('the import report', () => {
  it.each([
    ['a first report', null, { totalCount: 3, failedCount: 1 }, { totalCount: 3, failedCount: 1 }],
    ['a report while the dialog shows another', { totalCount: 3, failedCount: 1 }, { totalCount: 10, failedCount: 2 }, { totalCount: 13, failedCount: 3 }],
    ['a report without numbers', { totalCount: 3, failedCount: 1 }, {}, { totalCount: 3, failedCount: 1 }],
    ['more failed than listed', null, { totalCount: 2, failedCount: 5 }, { totalCount: 2, failedCount: 2 }]
  ] as const)('%s', (_what, shown, report, expected) => {
    expect(collectImportReport(shown, report)).toEqual(expected);
  });
});
