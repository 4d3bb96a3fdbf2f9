import { describe, expect, it } from 'vitest';
import type { ExportResult, Progress } from '../../buses';
import type { Media } from '../../media/types';
import type { BatchPorts } from '../frame/batch';
import { makeToolTask } from '../frame/task';
import { checkDeliverCount, DeliverMode, FILL_IN_COUNT, planPairs } from './pairing';
import { runVariantBatch } from './variantBatch';

/** A random source that answers the given draws in turn (as positions of `size`). */
function scripted(values: number[]): () => number {
  let i = 0;
  return () => {
    if (i >= values.length) throw new Error('ran out of draws');
    return values[i++];
  };
}

const equal = { equalResult: '按照当前填写数值，导出结果与“全部导出”相同，请选择“全部导出”，或减小数值' };

describe('pairing', () => {
  it('pairs every video with every variant in list order', () => {
    expect(planPairs(DeliverMode.ALL, 2, 3, 0, scripted([]))).toEqual([
      { video: 0, variant: 0 }, { video: 0, variant: 1 }, { video: 0, variant: 2 },
      { video: 1, variant: 0 }, { video: 1, variant: 1 }, { video: 1, variant: 2 }
    ]);
  });

  it('draws distinct variants per video in first-drawn order', () => {
    // Variants of 3: draws 2, 2 (again), 0 for the first video; 1, 0 for the second.
    const pairs = planPairs(DeliverMode.RANDOM_FOR_EACH_VIDEO, 2, 3, 2, scripted([0.9, 0.7, 0.1, 0.5, 0.2]));
    expect(pairs).toEqual([{ video: 0, variant: 2 }, { video: 0, variant: 0 }, { video: 1, variant: 1 }, { video: 1, variant: 0 }]);
  });

  it('takes a per-video count above the variants as all variants', () => {
    const pairs = planPairs(DeliverMode.RANDOM_FOR_EACH_VIDEO, 1, 2, 5, scripted([0.6, 0.1]));
    expect(pairs).toEqual([{ video: 0, variant: 1 }, { video: 0, variant: 0 }]);
  });

  it('draws distinct pairs over all videos, a video may get none', () => {
    // (video, variant) draws: (1,0), (1,0) again, (1,2).
    const pairs = planPairs(DeliverMode.RANDOM_FOR_ALL, 2, 3, 2, scripted([0.5, 0.1, 0.6, 0.2, 0.99, 0.99]));
    expect(pairs).toEqual([{ video: 1, variant: 0 }, { video: 1, variant: 2 }]);
  });

  it('never draws for ever: a count above the largest batch fails at once', () => {
    expect(() => planPairs(DeliverMode.RANDOM_FOR_ALL, 2, 3, 7, () => 0)).toThrow('最多可导出6个作品，请减小数值');
    expect(() => planPairs(DeliverMode.RANDOM_FOR_ALL, 2, 3, Number.NaN, () => 0)).toThrow(FILL_IN_COUNT);
  });

  it.each([
    [DeliverMode.ALL, 0, 6, null],
    [DeliverMode.RANDOM_FOR_EACH_VIDEO, 3, 3, equal.equalResult],
    [DeliverMode.RANDOM_FOR_EACH_VIDEO, 2, 3, null],
    [DeliverMode.RANDOM_FOR_ALL, 1, 6, null],
    [DeliverMode.RANDOM_FOR_ALL, 6, 6, equal.equalResult],
    [DeliverMode.RANDOM_FOR_ALL, 0, 6, FILL_IN_COUNT],
    [DeliverMode.RANDOM_FOR_ALL, Number.NaN, 6, FILL_IN_COUNT],
    [DeliverMode.RANDOM_FOR_ALL, 9, 6, '最多可导出6个作品，请减小数值']
  ])('"下一步" in %s with %s of %s: %s', (mode, count, max, refusal) => {
    expect(checkDeliverCount(mode, count, max, equal)).toBe(refusal);
  });
});

function media(id: string): Media {
  return {
    id, type: 'video', infoSum: '', audioCount: 1, videoCount: 1, audioCaches: null,
    original: { absPath: `/m/${id}.mp4`, dir: '/m', base: `${id}.mp4`, ext: '.mp4', name: id, size: 1 },
    info: { format: { duration: 1 }, audioStreams: [], videoStreams: [] }
  };
}

describe('variant batch', () => {
  function ports() {
    const updates: Progress[] = [];
    const published: ExportResult[] = [];
    const p: BatchPorts = {
      exportFolder: () => '/exports',
      outputMode: () => 'beside_asset',
      checkExportFolder: async () => true,
      makeFolder: async () => {},
      progress: { open() {}, update: (u) => updates.push(u), close() {} },
      publish: (_e, r) => published.push(r)
    };
    return { p, updates, published };
  }

  it('delivers every pair of "all" with the batch counts and goes on after a failed pair', async () => {
    const { p, updates, published } = ports();
    const videos = [media('v1'), media('v2')].map((m) => makeToolTask(m, (x) => x));
    const sent: string[] = [];
    const summary = await runVariantBatch(
      {
        videos, variants: ['g1', 'g2', 'g3'], deliverMode: 'all', deliverCount: 0, random: () => 0,
        deliver: async (v, g, dir, onProgress) => {
          sent.push(`${v.id}+${g}@${dir}`);
          onProgress({ name: g, count: 1, totalCount: 1, progress: 0, totalProgress: 0 });
          return sent.length !== 2 ? { ok: true, payload: {} } : { ok: false, payload: { message: 'error concat video: no space' } };
        }
      },
      p
    );
    expect(sent).toEqual(['v1+g1@/m', 'v1+g2@/m', 'v1+g3@/m', 'v2+g1@/m', 'v2+g2@/m', 'v2+g3@/m']);
    expect(updates.map((u) => u.count)).toEqual([1, 2, 3, 4, 5, 6]);
    expect(updates[3].totalProgress).toBe(3 / 6);
    expect(summary.failed).toBe(1);
    expect(published).toEqual([{ outputPath: '/exports', text: '共 6 个作品，其中 1 个导出失败。\nv1.mp4：error concat video: no space' }]);
  });

  it('refuses through the page checks after the folder check, delivering nothing', async () => {
    const { p } = ports();
    let delivered = 0;
    await expect(
      runVariantBatch(
        {
          videos: [makeToolTask(media('v'), (x) => x)], variants: [1], deliverMode: 'all', deliverCount: 0, random: Math.random,
          checks: () => {
            throw new Error('文字 1 的结束时间早于开始时间');
          },
          deliver: async () => ((delivered += 1), { ok: true, payload: {} })
        },
        p
      )
    ).rejects.toThrow('文字 1');
    expect(delivered).toBe(0);
  });
});
