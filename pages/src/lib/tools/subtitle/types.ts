// The records of cloud subtitle removal: erase areas, templates, remote jobs and the
// upload grant, as the pages hold them.
import type { Ratio } from '../../kit/ratio';

/**
 * One area to erase, in fractions of the video frame measured from its top-left corner:
 * `x` and `width` of the frame width, `y` and `height` of the frame height.
 */
export interface SubtitleArea {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** An area as it travels to the service: [x, y, width, height]. */
export type AreaTuple = [number, number, number, number];

/** A reduced frame ratio (16:9 is {w: 16, h: 9}). */
export type { Ratio };

/** Templates and jobs are named by the service; its ids are copied as they come. */
export type ServiceId = string | number;

/** A saved layout of one or two areas, for videos of one frame ratio. */
export interface SubtitleTemplate {
  id: ServiceId;
  name: string;
  ratio: Ratio;
  areas: SubtitleArea[];
  createdAt: string;
}

/** A template as the service answers it: ratio as [w, h], areas in thousandths. */
export interface ServiceTemplate {
  id: ServiceId;
  name: string;
  ratio: [number, number];
  areas: number[][];
  createdAt: string;
}

export type SubtitleJobStatus = 'Queuing' | 'Analysing' | 'Fail' | 'Success';

/** One remote job as the service lists it. */
export interface SubtitleJob {
  jobId: ServiceId;
  fileName: string;
  status: SubtitleJobStatus;
  createdAt: string | null;
  finishedAt: string | null;
  expiredAt: string | null;
  downloadTimes: number;
}

/** One page of the user's jobs. */
export interface SubtitleJobPage {
  items: SubtitleJob[];
  total: number;
  page: number;
  pageSize: number;
  pendingCount: number;
  successCount: number;
  failCount: number;
}

/**
 * Temporary permission to put one batch of videos into object storage. Its values are
 * credentials: held only by the submission that fetched it, never stored, logged or shown.
 */
export interface UploadGrant {
  host: string;
  dir: string;
  policy: string;
  ossAccessKeyId: string;
  signature: string;
}

export const STATUS_TEXT: Record<SubtitleJobStatus, string> = {
  Queuing: '排队中',
  Analysing: '处理中',
  Fail: '失败',
  Success: '成功'
};

/** The text shown for a status; an unknown value is shown as it came. */
export function statusText(status: string): string {
  return (STATUS_TEXT as Record<string, string>)[status] ?? status;
}

/** Jobs still waiting or being processed. */
export function isUnfinished(status: string): boolean {
  return status === 'Queuing' || status === 'Analysing';
}

export const DEFAULT_PAGE = 1;
export const DEFAULT_PAGE_SIZE = 20;
/** Template areas come back from the service in thousandths of the frame. */
export const TEMPLATE_SCALE = 1000;
/** Area values travel with three decimal places. */
export const AREA_DECIMALS = 3;
