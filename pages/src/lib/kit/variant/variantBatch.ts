// The batch over (video, variant) pairs: the frame's batch (export-folder check, common
// ancestor of all videos, output folders, progress, result event) with the pairs drawn
// once the folder has passed its check.
import type { Progress } from '../../buses';
import type { JobOutcome } from '../../job/runJob';
import { runBatch, type BatchPorts, type BatchSummary } from '../frame/batch';
import type { ToolTask } from '../frame/task';
import { planPairs, type DeliverMode, type RandomSource } from './pairing';

export interface VariantBatch<T extends ToolTask, V> {
  videos: readonly T[];
  variants: readonly V[];
  deliverMode: DeliverMode;
  deliverCount: number;
  random: RandomSource;
  /** The page's own checks, run after the folder check; a refusal throws its message. */
  checks?: () => void;
  deliver(video: T, variant: V, outputDir: string, onProgress: (p: Progress) => void): Promise<JobOutcome<unknown>>;
  /** The name of a pair's result in its folder (see `BatchStep.outputKey`). */
  outputKey?(video: T, variant: V): string;
}

export function runVariantBatch<T extends ToolTask, V>(batch: VariantBatch<T, V>, ports: BatchPorts): Promise<BatchSummary> {
  return runBatch(
    {
      sourceDirs: batch.videos.map((t) => t.asset.original.dir),
      steps: () => {
        batch.checks?.();
        const pairs = planPairs(batch.deliverMode, batch.videos.length, batch.variants.length, batch.deliverCount, batch.random);
        return pairs.map(({ video, variant }) => {
          const task = batch.videos[video];
          const v = batch.variants[variant];
          return {
            sourceDir: task.asset.original.dir,
            outputKey: batch.outputKey?.(task, v),
            subject: task.asset.original.absPath,
            deliver: (dir, onProgress) => batch.deliver(task, v, dir, onProgress)
          };
        });
      },
      resultEvent: 'Media',
      failureText: (failed, total) => `共 ${total} 个作品，其中 ${failed} 个导出失败。`
    },
    ports
  );
}
