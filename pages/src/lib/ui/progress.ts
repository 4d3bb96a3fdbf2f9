// The two progress dialogs are driven through the progress bus.
import { progressBus, type BriefProgress, type Progress } from '../buses';

export const progressDialog = {
  open(): void {
    progressBus.emit('Progress', { name: '正在处理', count: 0, progress: 0, totalCount: 0, totalProgress: 0 });
  },
  update(payload: Progress): void {
    progressBus.emit('Progress', payload);
  },
  close(): void {
    progressBus.emit('CloseProgress');
  }
};

export const briefProgressDialog = {
  open(): void {
    progressBus.emit('BriefProgress', { name: '正在处理', count: 0, totalCount: 0 });
  },
  update(payload: BriefProgress): void {
    progressBus.emit('BriefProgress', payload);
  },
  close(): void {
    progressBus.emit('CloseBriefProgress');
  }
};

/** A number from a payload for a bar: finite, else 0. */
export function fraction(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}
