import { describe, expect, it } from 'vitest';
import { FrameTimes, quantile } from './frameTimes';

describe('frame times', () => {
  it('keeps the last values in order once the ring is full', () => {
    const t = new FrameTimes(3);
    for (const v of [1, 2, 3, 4, NaN, 5]) t.add(v);
    expect(t.values()).toEqual([3, 4, 5]);
    t.clear();
    expect(t.values()).toEqual([]);
  });

  it.each([
    [[5, 1, 3], 0.5, 3],
    [[1, 2, 3, 4], 0.5, 2],
    [[1, 2, 3, 4], 0.99, 4],
    [[], 0.5, NaN]
  ])('quantile of %j at %s is %s', (values, p, q) => {
    expect(quantile(values, p)).toBe(q);
  });
});
