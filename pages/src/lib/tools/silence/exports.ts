// The silence page's seven exports: cut media and clip folders through the media service,
// media notations written by the page, and the four editing-program projects. Every export
// handles the tasks in list order, one at a time, and stops at the first failed file.
import type { BriefProgress, ExportResult, Progress, ResultEvents } from '../../buses';
import { findCommonAncestor, outputDirOf } from '../../export/paths';
import {
  EDITOR_ROUTES,
  JIANYING_DONE_TEXT,
  deliverJianying,
  deliverProject,
  joinPath,
  type DraftPorts,
  type EditorKind,
  type FileSystemPorts,
  type ProjectTask,
  type WebPorts
} from './editors';
import type { Clip, SilenceMedia } from './model';
import { assertFiniteNumbers } from './settings';

export type ExportFormat = 'media' | 'notation' | 'clips' | 'premiere' | 'fcp' | 'resolve' | 'jianying';

export interface ExportFormatOption {
  value: ExportFormat;
  name: string;
  description: string;
}

/** The export dialog's formats, in display order; the first is chosen when the page opens. */
export const EXPORT_FORMATS: readonly ExportFormatOption[] = [
  { value: 'media', name: '导出媒体文件', description: '格式、参数同原文件，可直接播放。' },
  { value: 'notation', name: '导出高速中转文件', description: '可导入其他工作流，请保证素材完整。' },
  { value: 'clips', name: '导出切片', description: '格式、参数同原文件，可直接播放。' },
  { value: 'premiere', name: '导入Premiere', description: '版本2022及以上' },
  { value: 'fcp', name: '导入Final Cut Pro', description: '版本10.6.1及以上' },
  { value: 'resolve', name: '导入DaVinci Resolve', description: '版本19及以上' },
  { value: 'jianying', name: '导入剪映', description: '版本5.8及以上' }
];

export const DELIVER_MEDIA_ROUTE = '/remove/silence/deliver-media';
export const DELIVER_CLIPS_ROUTE = '/remove/silence/deliver-clips';
export const EXPORTING = '正在导出';
export const NOTATION_EXTENSION = '.mrvmn';

export interface DeliverMediaRequest {
  assetId: string;
  clips: Clip[];
  outputDirPath: string;
  accurate: boolean;
}

export interface DeliverClipsRequest {
  assetId: string;
  clips: Clip[];
  outputDirPath: string;
  flat: boolean;
}

function plainClip(c: Clip): Clip {
  return { start: c.start, duration: c.duration, keep: c.keep };
}

/**
 * The cut-media request: the clips of positive length, kept and dropped alike, in list
 * order; `accurate` (exact seeking) in the only-trim-ends mode.
 */
export function deliverMediaRequest(
  task: { id: string; clips: readonly Clip[]; onlyTrimEnds: boolean },
  outputDirPath: string
): DeliverMediaRequest {
  const request = {
    assetId: task.id,
    clips: task.clips.filter((c) => c.duration > 0).map(plainClip),
    outputDirPath,
    accurate: task.onlyTrimEnds === true
  };
  assertFiniteNumbers(request);
  return request;
}

/** The clip-folder request: all clips; `flat` exactly in the output mode "flat". */
export function deliverClipsRequest(
  task: { id: string; clips: readonly Clip[] },
  outputDirPath: string,
  mode: string
): DeliverClipsRequest {
  const request = { assetId: task.id, clips: task.clips.map(plainClip), outputDirPath, flat: mode === 'flat' };
  assertFiniteNumbers(request);
  return request;
}

/** A media notation: the kept stretches of one source, for the compose workflows. */
export interface MediaNotation {
  id: string;
  type: 'audio' | 'video';
  isNotation: true;
  clips: NotationClip[];
  duration: number;
}

export interface NotationClip {
  info: {
    audioStreams: Record<string, unknown>[];
    videoStreams: Record<string, unknown>[];
    format: Record<string, unknown>;
  };
  infoSum: string | undefined;
  original: { path: string; dir: string; base: string; ext: string; name: string; size: number };
  audioCount: number | undefined;
  videoCount: number | undefined;
  type: 'audio' | 'video';
  start: number;
  end: number;
  speed: 1;
  muted: false;
  volume: 1;
  flipX: false;
  flipY: false;
  rotate: 0;
  zoom: 1;
}

/** The source record as notation clips carry it: camelCase keys, nothing else. */
export function mediaSnapshot(asset: SilenceMedia): Omit<NotationClip, 'start' | 'end' | 'speed' | 'muted' | 'volume' | 'flipX' | 'flipY' | 'rotate' | 'zoom'> {
  const f = asset.info.format;
  return {
    info: {
      audioStreams: (asset.info.audioStreams ?? []).map((a) => ({
        codecName: a.codec_name,
        duration: a.duration,
        bitRate: a.bit_rate,
        sampleFmt: a.sample_fmt,
        sampleRate: a.sample_rate,
        channels: a.channels,
        channelLayout: a.channel_layout,
        bitsPerSample: a.bits_per_sample
      })),
      videoStreams: (asset.info.videoStreams ?? []).map((v) => ({
        codecName: v.codec_name,
        duration: v.duration,
        bitRate: v.bit_rate,
        fps: v.fps,
        width: v.width,
        height: v.height,
        pixFmt: v.pix_fmt,
        rawRotation: v.raw_rotation
      })),
      format: {
        startTime: f.start_time,
        duration: f.duration,
        bitRate: f.bit_rate,
        minDuration: f.min_duration,
        startTimeCode: f.start_time_code
      }
    },
    infoSum: asset.infoSum,
    original: {
      path: asset.original.absPath,
      dir: asset.original.dir,
      base: asset.original.base,
      ext: asset.original.ext,
      name: asset.original.name,
      size: asset.original.size
    },
    audioCount: asset.audioCount,
    videoCount: asset.videoCount,
    type: asset.type
  };
}

/**
 * A task's notation: one clip per kept clip in list order (zero-length ones included) and
 * the kept total as its duration, under the fresh `id`.
 */
export function buildNotation(task: { asset: SilenceMedia; clips: readonly Clip[] }, id: string): MediaNotation {
  const snapshot = mediaSnapshot(task.asset);
  const clips: NotationClip[] = [];
  let duration = 0;
  for (const c of task.clips) {
    if (!c.keep) continue;
    duration += c.duration;
    clips.push({
      ...snapshot,
      start: c.start,
      end: c.start + c.duration,
      speed: 1,
      muted: false,
      volume: 1,
      flipX: false,
      flipY: false,
      rotate: 0,
      zoom: 1
    });
  }
  const notation: MediaNotation = { id, type: task.asset.type, isNotation: true, clips, duration };
  assertFiniteNumbers({ clips: clips.map((c) => ({ start: c.start, end: c.end })), duration });
  return notation;
}

/** The notation file of a source: its whole file name plus ".mrvmn", in the output folder. */
export function notationPath(outputDir: string, base: string): string {
  return joinPath(outputDir, base + NOTATION_EXTENSION);
}

/**
 * Writes an enciphered notation file: enciphers the plain JSON text with the configured
 * pass phrase and writes the envelope, creating missing folders and replacing the file.
 */
export type NotationWriter = (path: string, plainText: string) => Promise<void>;

/** A `NotationWriter` over a cipher and the desktop command `write_text_file`. */
export function notationWriter(
  encipherText: (plain: string) => Promise<string>,
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>
): NotationWriter {
  return async (path, plainText) => {
    const text = await encipherText(plainText);
    await invoke('write_text_file', { path, text });
  };
}

/** What an export reads of a task. */
export interface ExportTask extends ProjectTask {
  id: string;
  onlyTrimEnds: boolean;
}

export interface ExportContext {
  tasks: readonly ExportTask[];
  /** Output mode: "beside_asset", "flat", "hierarchy". */
  mode: string;
  /** The export folder (`destDirPath`). */
  exportFolder: string;
  preserveSilentClips: boolean;
  enableSilentClips: boolean;
}

export interface Dialog<P> {
  open(): void;
  update(payload: P): void;
  close(): void;
}

/** Everything an export reaches outside its own logic. */
export interface ExportPorts {
  progress: Dialog<Progress>;
  brief: Dialog<BriefProgress>;
  /** True when the export folder is set and exists; otherwise asks the user and answers false. */
  checkExportFolder(folder: string): Promise<boolean>;
  /**
   * One media-service job; "error" events have been shown (both progress dialogs closed)
   * when it answers `ok: false`.
   */
  runJob(route: string, request: unknown, onProgress: (payload: Progress) => void): Promise<{ ok: boolean }>;
  emit(event: keyof ResultEvents, result: ExportResult): void;
  writeNotation: NotationWriter;
  /** A fresh random UUID (version 4). */
  randomId(): string;
  web: WebPorts;
  fs: FileSystemPorts;
  draft: DraftPorts;
}

/** How an export ended: all files done, not started (no export folder), or stopped at a failed job. */
export type ExportOutcome = 'done' | 'not-started' | 'failed';

/** The output folder of each task, by output mode, in list order. */
export function outputFolders(ctx: Pick<ExportContext, 'tasks' | 'mode' | 'exportFolder'>): string[] {
  const ancestor = findCommonAncestor(ctx.tasks.map((t) => t.asset.original.dir));
  return ctx.tasks.map((t) => outputDirOf(t.asset.original.dir, ctx.mode, ctx.exportFolder, ancestor));
}

/** A job's progress within a batch: the i-th (from 0) of n files. */
export function batchProgress(p: Progress, i: number, n: number): Progress {
  return { name: p.name, progress: p.progress, count: i + 1, totalCount: n, totalProgress: (i + p.progress) / n };
}

async function jobBatch(
  ctx: ExportContext,
  ports: ExportPorts,
  route: string,
  request: (task: ExportTask, dir: string) => unknown,
  event: 'Media' | 'Clips'
): Promise<ExportOutcome> {
  ports.progress.open();
  if (!(await ports.checkExportFolder(ctx.exportFolder))) {
    ports.progress.close();
    return 'not-started';
  }
  const dirs = outputFolders(ctx);
  const n = ctx.tasks.length;
  for (let i = 0; i < n; i++) {
    const outcome = await ports.runJob(route, request(ctx.tasks[i], dirs[i]), (p) => ports.progress.update(batchProgress(p, i, n)));
    if (!outcome.ok) return 'failed';
  }
  ports.progress.close();
  ports.emit(event, { outputPath: ctx.exportFolder, text: '' });
  return 'done';
}

async function briefBatch(
  ctx: ExportContext,
  ports: ExportPorts,
  checkFolder: boolean,
  step: (task: ExportTask, dir: string) => Promise<unknown>,
  event: keyof ResultEvents,
  result: ExportResult
): Promise<ExportOutcome> {
  ports.brief.open();
  if (checkFolder && !(await ports.checkExportFolder(ctx.exportFolder))) {
    ports.brief.close();
    return 'not-started';
  }
  const dirs = checkFolder ? outputFolders(ctx) : [];
  const n = ctx.tasks.length;
  for (let i = 0; i < n; i++) {
    ports.brief.update({ name: EXPORTING, count: i + 1, totalCount: n });
    // A failure ends the export here; the page-wide handler closes the dialogs and shows it.
    await step(ctx.tasks[i], dirs[i]);
  }
  ports.brief.close();
  ports.emit(event, result);
  return 'done';
}

/** Runs the export of `format` over all tasks. */
export function runExport(format: ExportFormat, ctx: ExportContext, ports: ExportPorts): Promise<ExportOutcome> {
  const folderResult = { outputPath: ctx.exportFolder, text: '' };
  switch (format) {
    case 'media':
      return jobBatch(ctx, ports, DELIVER_MEDIA_ROUTE, (t, dir) => deliverMediaRequest(t, dir), 'Media');
    case 'clips':
      return jobBatch(ctx, ports, DELIVER_CLIPS_ROUTE, (t, dir) => deliverClipsRequest(t, dir, ctx.mode), 'Clips');
    case 'notation':
      return briefBatch(
        ctx,
        ports,
        true,
        (t, dir) => ports.writeNotation(notationPath(dir, t.asset.original.base), JSON.stringify(buildNotation(t, ports.randomId()))),
        'Media',
        folderResult
      );
    case 'premiere':
    case 'fcp':
    case 'resolve': {
      const kind: Exclude<EditorKind, 'jianying'> = format;
      const options = { preserveSilentClips: ctx.preserveSilentClips, enableSilentClips: ctx.enableSilentClips };
      return briefBatch(ctx, ports, true, (t, dir) => deliverProject(kind, t, dir, options, ports), EDITOR_ROUTES[kind].event, folderResult);
    }
    case 'jianying':
      return briefBatch(
        ctx,
        ports,
        false,
        (t) => deliverJianying(t, ctx.preserveSilentClips, ports),
        'CapCutProject',
        { outputPath: '', text: JIANYING_DONE_TEXT }
      );
  }
}
