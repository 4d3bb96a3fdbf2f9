// The page-wide event buses. Each lives for the whole life of the web view; an event
// raised on one bus is never seen by listeners of another.
import { Emitter } from './emitter';
import type { ErrorEvents } from './job/errors';

/** The job protocol's "progress" payload (fractions from 0 to 1). */
export interface Progress {
  name: string;
  count: number;
  progress: number;
  totalCount: number;
  totalProgress: number;
}

export interface BriefProgress {
  name: string;
  count: number;
  totalCount: number;
}

export type ProgressEvents = {
  Progress: Progress;
  CloseProgress: undefined;
  BriefProgress: BriefProgress;
  CloseBriefProgress: undefined;
};

/** What an export step reports when it has finished. */
export interface ExportResult {
  outputPath: string;
  text: string;
}

export type ResultEvents = {
  Media: ExportResult;
  CompressedMedia: ExportResult;
  Clips: ExportResult;
  CapCutProject: ExportResult;
  FCPProject: ExportResult;
  PremiereProject: ExportResult;
  ResolveProject: ExportResult;
};

export const RESULT_EVENTS = [
  'Media',
  'CompressedMedia',
  'Clips',
  'CapCutProject',
  'FCPProject',
  'PremiereProject',
  'ResolveProject'
] as const satisfies ReadonlyArray<keyof ResultEvents>;

export interface LoadAssetError {
  _tag: 'LoadAssetError';
  totalCount: number;
  failedCount: number;
}

export interface TaskListError {
  _tag: 'TaskListError';
  failedPaths: string[];
}

export type CommonEvents = {
  Simple: { message: string };
  LoadAssetError: LoadAssetError;
  TaskListError: TaskListError;
  NvidiaDriverTooLow: undefined;
};

export const progressBus = new Emitter<ProgressEvents>();
export const resultBus = new Emitter<ResultEvents>();
/** Another name for the result bus, as the tool pages call it. */
export const exportResultBus = resultBus;
export const errorBus = new Emitter<ErrorEvents>();
export const commonBus = new Emitter<CommonEvents>();

/** Raises "LoadAssetError" on the common bus (the compose pages' import result). */
export function openLoadAssetError(totalCount: number, failedCount: number): void {
  commonBus.emit('LoadAssetError', { _tag: 'LoadAssetError', totalCount, failedCount });
}
