// The split page's rules: the interval from its three fields, the clip list of one file
// (equal spans by a running sum, a short remainder merged into the clip before it), the
// limit on clips per file, the summary line, the export checks and where the clip list
// scrolls to follow the play position.
import { padZeros } from '../../kit/time';

export interface Clip {
  /** Its place in the list when the list was made, from 0. */
  id: number;
  /** Seconds from the start of the file. */
  start: number;
  end: number;
  /** Only kept clips are exported. */
  keep: boolean;
}

/** The interval as entered: minutes, seconds, milliseconds. */
export interface IntervalArgs {
  min: number;
  sec: number;
  ms: number;
}

/** The most clips one file may be cut into. */
export const MAX_CLIPS = 10000;

/** An interval that would cut a file into more than `MAX_CLIPS` clips. */
export class TooManyClipsError extends Error {
  constructor(readonly fileName = '') {
    super(tooManyClipsText(fileName ? [fileName] : []));
    this.name = 'TooManyClipsError';
  }
}

export function tooManyClipsText(fileNames: readonly string[]): string {
  const which = fileNames.length ? `素材${fileNames.map((n) => `「${n}」`).join('、')}` : '素材';
  return `切分间隔太短：${which}将被切成超过 ${MAX_CLIPS} 段，请加大间隔时间`;
}

/** The clip a task shows before it has clips. */
export function initialClip(): Clip {
  return { id: 0, start: 0, end: 0, keep: true };
}

/** Minutes × 60 + seconds + milliseconds / 1000, rounded to three decimals. */
export function intervalOf(min: number, sec: number, ms: number): number {
  return Math.round((min * 60 + sec + ms / 1000) * 1000) / 1000;
}

/** The interval dialog's checks: three numbers that do not add up to 0. */
export function checkIntervalArgs(args: IntervalArgs): void {
  const parts = [args.min, args.sec, args.ms];
  if (parts.some((v) => typeof v !== 'number' || !Number.isFinite(v))) throw new Error('请输入有效的数值');
  if (args.min + args.sec + args.ms === 0) throw new Error('间隔时间不能为 0');
}

/**
 * The clips of a file of `duration` seconds cut every `interval` seconds, or null when the
 * interval is not positive (the clip list stays as it is). Spans follow a running sum of
 * the interval; a last clip shorter than half the interval joins the clip before it, and
 * the last clip ends at the duration. Fails with `TooManyClipsError` before making more
 * clips than the limit allows.
 */
export function splitClips(interval: number, duration: number): Clip[] | null {
  if (!(interval > 0)) return null;
  const clips: Clip[] = [];
  for (let s = 0; s < duration; s += interval) {
    // One clip more than the limit may still merge away; two cannot.
    if (clips.length > MAX_CLIPS) throw new TooManyClipsError();
    clips.push({ id: clips.length, start: s, end: Math.min(s + interval, duration), keep: true });
  }
  const last = clips[clips.length - 1];
  if (clips.length >= 2 && last.end - last.start < interval / 2) {
    clips.pop();
    clips[clips.length - 1].end = last.end;
  }
  if (clips.length > MAX_CLIPS) throw new TooManyClipsError();
  return clips;
}

/** "每 1:05:000 切分一段，共 12 段". */
export function intervalSummary(args: IntervalArgs, count: number): string {
  return `每 ${args.min}:${padZeros(args.sec, 2)}:${padZeros(args.ms, 3)} 切分一段，共 ${count} 段`;
}

/** The export checks: a task first, then every file with at least one kept clip. */
export function exportRefusal(tasks: ReadonlyArray<{ clips: readonly Clip[]; asset: { original: { base: string } } }>): string | null {
  if (tasks.length === 0) return '尚未导入视频素材';
  for (const task of tasks) if (!task.clips.some((c) => c.keep)) return `素材${task.asset.original.base}没有选中任何切片`;
  return null;
}

/** The first clip that holds the position (start ≤ position < end), or -1. */
export function clipIndexAt(clips: readonly Clip[], position: number): number {
  return clips.findIndex((c) => c.start <= position && position < c.end);
}

/**
 * The list's new scroll position to show a row: none when the row is wholly visible,
 * else the one that lines the row's bottom edge up with the list's bottom edge.
 */
export function scrollTopFor(rowTop: number, rowHeight: number, scrollTop: number, listHeight: number): number | null {
  const bottom = rowTop + rowHeight;
  if (rowTop >= scrollTop && bottom <= scrollTop + listHeight) return null;
  return Math.max(0, bottom - listHeight);
}
