import { describe, expect, it } from 'vitest';
import {
  checkIntervalArgs,
  clipIndexAt,
  exportRefusal,
  intervalOf,
  intervalSummary,
  MAX_CLIPS,
  scrollTopFor,
  splitClips,
  TooManyClipsError
} from './clips';

const spans = (interval: number, duration: number) => splitClips(interval, duration)?.map((c) => [c.start, c.end]);

describe('split rule', () => {
  it.each([
    ['25 s by 10 s: a last clip of exactly half stays', 10, 25, [[0, 10], [10, 20], [20, 25]]],
    ['24 s by 10 s: a last clip under half merges', 10, 24, [[0, 10], [10, 24]]],
    ['9 s by 10 s: one clip', 10, 9, [[0, 9]]],
    ['20 s by 10 s: no remainder', 10, 20, [[0, 10], [10, 20]]],
    ['a file without duration', 10, 0, []],
    ['a duration that is not a number', 10, Number.NaN, []]
  ])('%s', (_, interval, duration, expected) => expect(spans(interval, duration)).toEqual(expected));

  it('0.1 s on 1 s: the running sum leaves a sliver that merges, ten clips, the last from 0.8999999999999999 to 1', () => {
    const clips = splitClips(0.1, 1)!;
    expect(clips).toHaveLength(10);
    expect(clips[9]).toEqual({ id: 9, start: 0.8999999999999999, end: 1, keep: true });
    expect(clips.map((c) => c.id)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  });

  it.each([0, -5, Number.NaN])('an interval of %s changes nothing', (interval) => expect(splitClips(interval, 25)).toBeNull());

  it('the last clip always ends at the duration and every clip is kept', () => {
    for (const [t, d] of [[0.3, 10.05], [7, 100.2], [1.5, 3.74]]) {
      const clips = splitClips(t, d)!;
      expect(clips[clips.length - 1].end).toBe(d);
      expect(clips.every((c) => c.keep)).toBe(true);
    }
  });
});

describe('the limit of clips per file', () => {
  it.each([
    ['exactly the limit', 1, MAX_CLIPS, MAX_CLIPS],
    ['one over that merges back', 1, MAX_CLIPS + 0.4, MAX_CLIPS]
  ])('%s is cut', (_, interval, duration, count) => expect(splitClips(interval, duration)).toHaveLength(count));

  it.each([
    ['one clip too many', 1, MAX_CLIPS + 0.5],
    ['a tiny interval on a long file', 0.001, 7200],
    ['an interval too small to move the sum', 1e-300, 1],
    ['an endless file', 1, Number.POSITIVE_INFINITY]
  ])('%s is refused', (_, interval, duration) => expect(() => splitClips(interval, duration)).toThrow(TooManyClipsError));

  it('says why', () => expect(new TooManyClipsError('长 视频.mp4').message).toBe('切分间隔太短：素材「长 视频.mp4」将被切成超过 10000 段，请加大间隔时间'));
});

describe('interval fields', () => {
  it.each([
    [1, 5, 0, 65],
    [0, 0, 100, 0.1],
    [0, 0, 50, 0.05],
    [0, 1, 1, 1.001],
    [0, 0, 0.4, 0],
    [1, -60, 0, 0],
    [0, 10, 0.0004, 10]
  ])('%s min %s s %s ms → %s s', (min, sec, ms, s) => expect(intervalOf(min, sec, ms)).toBe(s));

  it.each([
    [{ min: Number.NaN, sec: 5, ms: 0 }, '请输入有效的数值'],
    [{ min: 0, sec: Number.POSITIVE_INFINITY, ms: 0 }, '请输入有效的数值'],
    [{ min: 0, sec: 0, ms: 0 }, '间隔时间不能为 0']
  ])('%o fails with %s', (args, message) => expect(() => checkIntervalArgs(args)).toThrow(message));

  it('passes parts that do not add up to 0, even when the interval is not positive', () => {
    expect(() => checkIntervalArgs({ min: 1, sec: -60, ms: 0 })).not.toThrow();
  });

  it('summarises the interval and the count', () => {
    expect(intervalSummary({ min: 1, sec: 5, ms: 0 }, 12)).toBe('每 1:05:000 切分一段，共 12 段');
    expect(intervalSummary({ min: 0, sec: 0, ms: 50 }, 3)).toBe('每 0:00:050 切分一段，共 3 段');
  });
});

describe('export checks and following the position', () => {
  const task = (base: string, keeps: boolean[]) => ({
    asset: { original: { base } },
    clips: keeps.map((keep, id) => ({ id, start: id, end: id + 1, keep }))
  });

  it('needs a task, then a kept clip in every file', () => {
    expect(exportRefusal([])).toBe('尚未导入视频素材');
    expect(exportRefusal([task('a.mp4', [true]), task('b 乙.mp4', [false, false])])).toBe('素材b 乙.mp4没有选中任何切片');
    expect(exportRefusal([task('a.mp4', [true]), task('c.mp4', [])])).toBe('素材c.mp4没有选中任何切片');
    expect(exportRefusal([task('a.mp4', [false, true])])).toBeNull();
  });

  it.each([
    [0, 0],
    [0.99, 0],
    [1, 1],
    [2.5, 2],
    [3, -1],
    [-1, -1]
  ])('position %s lies in clip %s', (p, i) => expect(clipIndexAt(task('a', [true, true, true]).clips, p)).toBe(i));

  it.each([
    ['wholly visible', 100, 30, 50, 200, null],
    ['below: its bottom lines up with the list bottom', 300, 30, 50, 200, 130],
    ['partly below', 230, 30, 50, 200, 60],
    ['above', 10, 30, 50, 200, 0]
  ])('%s', (_, top, height, scroll, list, expected) => expect(scrollTopFor(top, height, scroll, list)).toBe(expected));
});
