// The silence page's seven exports: cut media and clip folders through the media service,
// media notations written by the page, and the four editing-program projects. Every export
// handles the tasks in list order, one at a time, and stops at the first failed file.
import type { BriefProgress, ExportResult, ResultEvents } from '../../buses';
import { findCommonAncestor, outputDirOf } from '../../export/paths';
import { notationFileName, notationFromMedia, type MediaNotation } from '../../files/notation';
import { runBatch, type BatchPorts } from '../../kit/frame/batch';
import type { MediaClient } from '../../media/client';
import { silenceDeliverClipsRequest, silenceDeliverMediaRequest } from '../../media/requests';
import type { Media, SilenceClip, SilenceDeliverClipsRequest, SilenceDeliverMediaRequest } from '../../media/types';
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

export const EXPORTING = '正在导出';

/**
 * The cut-media request: the clips of positive length, kept and dropped alike, in list
 * order; `accurate` (exact seeking) in the only-trim-ends mode. Refused (before any job
 * starts) when a value is not finite.
 */
export function deliverMediaRequest(
  task: { id: string; clips: readonly SilenceClip[]; onlyTrimEnds: boolean },
  outputDirPath: string
): SilenceDeliverMediaRequest {
  return silenceDeliverMediaRequest({
    assetId: task.id,
    clips: task.clips.filter((c) => c.duration > 0),
    outputDirPath,
    accurate: task.onlyTrimEnds === true
  });
}

/** The clip-folder request: all clips; `flat` exactly in the output mode "flat". */
export function deliverClipsRequest(
  task: { id: string; clips: readonly SilenceClip[] },
  outputDirPath: string,
  mode: string
): SilenceDeliverClipsRequest {
  return silenceDeliverClipsRequest({ assetId: task.id, clips: [...task.clips], outputDirPath, flat: mode === 'flat' });
}

/**
 * A task's notation: one clip per kept clip in list order (zero-length ones included) and
 * the kept total as its duration, under the fresh `id`.
 */
export function buildNotation(task: { asset: Media; clips: readonly SilenceClip[] }, id: string): MediaNotation {
  const kept = task.clips.filter((c) => c.keep);
  assertFiniteNumbers(kept.map((c) => ({ start: c.start, duration: c.duration })), 'clips');
  return notationFromMedia(task.asset, kept, id);
}

/** The notation file of a source: its whole file name plus ".mrvmn", in the output folder. */
export function notationPath(outputDir: string, base: string): string {
  return joinPath(outputDir, notationFileName(base));
}

/** Writes a notation, enciphered with the configured pass phrase, replacing an earlier file. */
export type NotationWriter = (path: string, notation: MediaNotation) => Promise<void>;

/** What an export reads of a task. */
export interface ExportTask extends ProjectTask {
  id: string;
  onlyTrimEnds: boolean;
}

export interface ExportContext {
  tasks: readonly ExportTask[];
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
  /**
   * The frame's batch services: export folder and output mode, the folder check, the
   * progress dialog and the result bus.
   */
  batch: BatchPorts;
  brief: Dialog<BriefProgress>;
  /** The media service's silence routes; "error" events have been shown when a job answers `ok: false`. */
  media: Pick<MediaClient, 'silence'>;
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
export function outputFolders(tasks: readonly ExportTask[], mode: string, exportFolder: string): string[] {
  const ancestor = findCommonAncestor(tasks.map((t) => t.asset.original.dir));
  return tasks.map((t) => outputDirOf(t.asset.original.dir, mode, exportFolder, ancestor));
}

async function jobBatch(
  ctx: ExportContext,
  ports: ExportPorts,
  event: 'Media' | 'Clips',
  deliver: (task: ExportTask, dir: string, onProgress: Parameters<MediaClient['silence']['deliverMedia']>[1]) => ReturnType<MediaClient['silence']['deliverMedia']>
): Promise<ExportOutcome> {
  // The media service names the results of files of one name (a.webm and a.mp4, two
  // cards' 00000.MTS) apart and answers each cut media's own file; the batch still
  // counts a result that a later one replaced as failed, and names it.
  const summary = await runBatch(
    {
      sourceDirs: ctx.tasks.map((t) => t.asset.original.dir),
      steps: () =>
        ctx.tasks.map((t) => ({
          sourceDir: t.asset.original.dir,
          ownFile: event === 'Media',
          subject: t.asset.original.absPath,
          deliver: (dir: string, onProgress: Parameters<MediaClient['silence']['deliverMedia']>[1]) => deliver(t, dir, onProgress)
        })),
      resultEvent: event,
      stopOnError: true
    },
    ports.batch
  );
  if (!summary.started) return 'not-started';
  return summary.failed > 0 ? 'failed' : 'done';
}

/**
 * Whether every task's file is still the one its record was made of, asked of the media
 * service; false after its "error" (shown by the job's error handling) for the first that is not.
 */
export async function sourcesUnchanged(tasks: readonly ExportTask[], ports: Pick<ExportPorts, 'media'>): Promise<boolean> {
  if (tasks.length === 0) return true;
  const answer = await ports.media.silence.checkAssets(tasks.map((t) => t.id));
  return answer.ok;
}

async function briefBatch(
  ctx: ExportContext,
  ports: ExportPorts,
  checkFolder: boolean,
  step: (task: ExportTask, dir: string) => Promise<unknown>,
  event: keyof ResultEvents,
  result: (exportFolder: string) => ExportResult
): Promise<ExportOutcome> {
  ports.brief.open();
  const folder = ports.batch.exportFolder();
  if (checkFolder && !(await ports.batch.checkExportFolder(folder))) {
    ports.brief.close();
    return 'not-started';
  }
  const dirs = checkFolder ? outputFolders(ctx.tasks, ports.batch.outputMode(), folder) : [];
  // These exports are built from the records the page holds: a file changed on disk since
  // it was added is refused (the media service's error names it) before anything is written.
  if (!(await sourcesUnchanged(ctx.tasks, ports))) {
    ports.brief.close();
    return 'failed';
  }
  const n = ctx.tasks.length;
  for (let i = 0; i < n; i++) {
    ports.brief.update({ name: EXPORTING, count: i + 1, totalCount: n });
    // A failure ends the export here; the page-wide handler closes the dialogs and shows it.
    await step(ctx.tasks[i], dirs[i]);
  }
  ports.brief.close();
  ports.batch.publish(event, result(folder));
  return 'done';
}

/** Runs the export of `format` over all tasks. */
export function runExport(format: ExportFormat, ctx: ExportContext, ports: ExportPorts): Promise<ExportOutcome> {
  const folderResult = (outputPath: string) => ({ outputPath, text: '' });
  switch (format) {
    case 'media':
      return jobBatch(ctx, ports, 'Media', (t, dir, onProgress) => ports.media.silence.deliverMedia(deliverMediaRequest(t, dir), onProgress));
    case 'clips': {
      const mode = ports.batch.outputMode();
      return jobBatch(ctx, ports, 'Clips', (t, dir, onProgress) => ports.media.silence.deliverClips(deliverClipsRequest(t, dir, mode), onProgress));
    }
    case 'notation':
      return briefBatch(
        ctx,
        ports,
        true,
        (t, dir) => ports.writeNotation(notationPath(dir, t.asset.original.base), buildNotation(t, ports.randomId())),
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
        () => ({ outputPath: '', text: JIANYING_DONE_TEXT })
      );
  }
}
