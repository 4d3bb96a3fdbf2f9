// The subtitle-removal job queue: pages of jobs, their rows, deletions and the downloads
// of results into a folder the user picks.
import { isUnfinished, statusText, DEFAULT_PAGE_SIZE, type ServiceId, type SubtitleJob, type SubtitleJobPage } from './types';
import type { SubtitleClient } from './client';
import { formatLocalTime } from './time';

export const PAGE_SIZE = DEFAULT_PAGE_SIZE;

type FetchPage = (page: number, pageSize: number) => Promise<SubtitleJobPage>;

/** The number of pages: at least 1. */
export function pageCount(total: number, pageSize: number): number {
  return Math.max(1, Math.ceil(total / (pageSize || PAGE_SIZE)));
}

/**
 * Loads a page; when it lies behind the end (no items although there are jobs, e.g.
 * after deletions) the last page is loaded instead. Answers the page shown and its data.
 */
export async function loadJobPage(fetchPage: FetchPage, requested: number): Promise<{ page: number; data: SubtitleJobPage }> {
  const data = await fetchPage(requested, PAGE_SIZE);
  if (data.items.length === 0 && data.total > 0 && requested > 1) {
    const last = pageCount(data.total, data.pageSize);
    return { page: last, data: await fetchPage(last, data.pageSize) };
  }
  return { page: requested, data };
}

export interface QueueState {
  page: number;
  status: 'loading' | 'failed' | 'loaded';
  data: SubtitleJobPage | null;
  error: string;
  /** The job being deleted, or null. */
  deletingJobId: ServiceId | null;
  deletingFinished: boolean;
  /** Counts loads, so an earlier load that ends late does not overwrite a later one. */
  loads: number;
}

export function createQueueState(): QueueState {
  return { page: 1, status: 'loading', data: null, error: '', deletingJobId: null, deletingFinished: false, loads: 0 };
}

/** Loads `requested` (default: the shown page) into the state; a request below 1 does nothing. */
export async function loadQueue(q: QueueState, fetchPage: FetchPage, requested = q.page): Promise<void> {
  if (requested < 1) return;
  const seq = ++q.loads;
  q.status = 'loading';
  try {
    const { page, data } = await loadJobPage(fetchPage, requested);
    if (seq !== q.loads) return;
    q.page = page;
    q.data = data;
    q.status = 'loaded';
  } catch (e) {
    if (seq !== q.loads) return;
    q.error = e instanceof Error ? e.message : String(e);
    q.status = 'failed';
  }
}

export function summaryText(d: SubtitleJobPage): string {
  return `共 ${d.total} 个任务，处理中 ${d.pendingCount}，已完成 ${d.successCount}，失败 ${d.failCount}`;
}

export function pager(page: number, d: SubtitleJobPage) {
  const pages = pageCount(d.total, d.pageSize);
  return { text: `第 ${page} / ${pages} 页`, pages, prevDisabled: page <= 1, nextDisabled: page >= pages };
}

export const LOAD_FAILED = '加载失败：';
export const EMPTY_QUEUE = '暂无任务。创建任务后，在此查看任务进度，并下载已完成的任务。';
export const BUSY_DELETE_HINT = '任务处理中，暂无法删除';

export interface JobRow {
  job: SubtitleJob;
  serial: number;
  fileName: string;
  createdAt: string;
  finishedAt: string;
  status: string;
  expiredAt: string;
  /** Shown in light grey: the result was downloaded before. */
  grey: boolean;
  /** "下载" / "重新下载" for a finished job with a result, else null. */
  download: string | null;
  /** Only finished jobs can be deleted; the others show a disabled button with a hint. */
  deletable: boolean;
}

/** The row of the job at `index` (from 0) of page `page`. */
export function jobRow(job: SubtitleJob, index: number, page: number, pageSize: number, time = formatLocalTime): JobRow {
  const success = job.status === 'Success';
  return {
    job,
    serial: (page - 1) * pageSize + index + 1,
    fileName: job.fileName,
    createdAt: job.status === 'Queuing' ? '-' : time(job.createdAt),
    finishedAt: isUnfinished(job.status) ? '-' : time(job.finishedAt),
    status: statusText(job.status),
    expiredAt: success ? time(job.expiredAt) : '-',
    grey: job.downloadTimes > 0,
    download: success ? (job.downloadTimes > 0 ? '重新下载' : '下载') : null,
    deletable: job.status === 'Success' || job.status === 'Fail'
  };
}

// ---- Downloads ----

export const PICK_FOLDER_TITLE = '请选择下载文件夹';
export const RESULT_EXISTS = '该文件已存在于目标文件夹，请确认是否已下载。';
export const RESULTS_EXIST = '以下文件名已存在于目标文件夹，请确认是否已下载。';
export const NOTHING_TO_DOWNLOAD = '没有可下载的任务';
export const DOWNLOADED_QUESTION = '是否立即打开下载文件夹？';

export function unfinishedText(n: number): string {
  return `有${n}个任务尚未完成，请稍后再试`;
}

/**
 * The local file name of a job's result, "mrv_" + its file name. A name that could
 * leave the folder or is not a file name (separators, NUL, "." or "..") is refused.
 */
export function resultFileName(fileName: string): string {
  if (!fileName || fileName === '.' || fileName === '..' || /[/\\\0]/.test(fileName))
    throw new Error(`任务的文件名「${fileName.replace(/\0/g, '')}」不能用作本地文件名，已拒绝下载。`);
  return 'mrv_' + fileName;
}

/** Every job: the shown page's, then every other page's with the shown page size. */
export async function collectAllJobs(shown: SubtitleJobPage, shownPage: number, fetchPage: FetchPage): Promise<SubtitleJob[]> {
  const jobs = [...shown.items];
  const pages = Math.ceil(shown.total / (shown.pageSize || PAGE_SIZE));
  for (let p = 1; p <= pages; p++) {
    if (p === shownPage) continue;
    jobs.push(...(await fetchPage(p, shown.pageSize)).items);
  }
  // Jobs move between pages while they are fetched (new ones come first): each once.
  const seen = new Set<string>();
  return jobs.filter((j) => {
    const k = String(j.jobId);
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

/** The jobs "下载全部" downloads; fails while any job is unfinished or none succeeded. */
export function downloadableJobs(jobs: SubtitleJob[]): SubtitleJob[] {
  const unfinished = jobs.filter((j) => isUnfinished(j.status)).length;
  if (unfinished > 0) throw new Error(unfinishedText(unfinished));
  const ready = jobs.filter((j) => j.status === 'Success');
  if (ready.length === 0) throw new Error(NOTHING_TO_DOWNLOAD);
  return ready;
}

/** Whether a job's file name can be a local file name (see `resultFileName`). */
function usableName(job: SubtitleJob): boolean {
  try {
    resultFileName(job.fileName);
    return true;
  } catch {
    return false;
  }
}

/** The note after "下载全部" about the jobs whose names could not be local file names. */
export function refusedNamesText(names: readonly string[]): string {
  return `以下任务的文件名不能用作本地文件名，未下载：\n${names.map((n) => `「${n.replace(/\0/g, '')}」`).join('\n')}`;
}

/** What "下载全部" did: the folder, and the names of the jobs it refused to download. */
export interface DownloadAllResult {
  folder: string;
  refused: string[];
}

export interface DownloadProgress {
  sessionId: string;
  progress: number;
}

export interface DownloadPorts {
  client: Pick<SubtitleClient, 'fetchDownloadUrl' | 'fetchSubtitleJobs'>;
  /** The folder picker; null when cancelled. */
  pickFolder(title: string): Promise<string | null>;
  /** The names of the folder's entries, in the folder's listing order. */
  listEntryNames(folder: string): Promise<string[]>;
  downloadFile(args: { url: string; destDirPath: string; fileName: string; sessionId: string }): Promise<void>;
  /** Listens to "download://progress"; answers the function that stops listening. */
  onDownloadProgress(handler: (p: DownloadProgress) => void): Promise<() => void>;
  progress: {
    update(p: { name: string; count: number; progress: number; totalCount: number; totalProgress: number }): void;
    close(): void;
  };
  /** A fresh random id for each download's progress events. */
  newId(): string;
}

/**
 * Fetches one result: its address, then the file with progress i + 1 of n. Once the download
 * has ended, in success or failure (a stalled or dropped transfer ends with an error), no
 * progress event of it reaches the dialog any more: a late one would open "下载中" again over
 * a page whose work is over.
 */
async function fetchResult(job: SubtitleJob, folder: string, i: number, n: number, ports: DownloadPorts): Promise<void> {
  const url = await ports.client.fetchDownloadUrl(job.jobId);
  const sessionId = ports.newId();
  let ended = false;
  const stop = await ports.onDownloadProgress((p) => {
    if (ended || !p || p.sessionId !== sessionId) return;
    const f = typeof p.progress === 'number' && Number.isFinite(p.progress) ? p.progress : 0;
    ports.progress.update({ name: '下载中', count: i + 1, totalCount: n, progress: f, totalProgress: (i + f) / n });
  });
  try {
    await ports.downloadFile({ url, destDirPath: folder, fileName: resultFileName(job.fileName), sessionId });
  } finally {
    ended = true;
    stop();
  }
}

/**
 * Downloads one job's result into a picked folder. Answers the folder, or null when the
 * pick was cancelled; fails when the result file is there already or a step fails.
 */
export async function downloadOne(job: SubtitleJob, ports: DownloadPorts): Promise<string | null> {
  const fileName = resultFileName(job.fileName);
  const folder = await ports.pickFolder(PICK_FOLDER_TITLE);
  if (!folder) return null;
  if ((await ports.listEntryNames(folder)).includes(fileName)) throw new Error(RESULT_EXISTS);
  ports.progress.update({ name: '准备下载', count: 0, totalCount: 1, progress: 0, totalProgress: 0 });
  try {
    await fetchResult(job, folder, 0, 1, ports);
  } finally {
    ports.progress.close();
  }
  return folder;
}

/**
 * "下载全部": every successful job's result into a picked folder, one after another.
 * Refuses while jobs are unfinished, without successful jobs, or when result files are
 * in the folder already. A job whose name cannot be a local file name does not stop the
 * others: it is left out and named in the answer (only when no job is left does it fail).
 * Answers the folder and the refused names, or null when the pick was cancelled. Results
 * fetched before a failure stay.
 */
export async function downloadAll(shown: SubtitleJobPage, shownPage: number, ports: DownloadPorts): Promise<DownloadAllResult | null> {
  const jobs = await collectAllJobs(shown, shownPage, (p, s) => ports.client.fetchSubtitleJobs(p, s));
  const successful = downloadableJobs(jobs);
  const ready = successful.filter(usableName);
  const refused = successful.filter((j) => !usableName(j)).map((j) => j.fileName);
  if (ready.length === 0) throw new Error(refusedNamesText(refused));
  const folder = await ports.pickFolder(PICK_FOLDER_TITLE);
  if (!folder) return null;
  const wanted = new Set(ready.map((j) => resultFileName(j.fileName)));
  const present = (await ports.listEntryNames(folder)).filter((n) => wanted.has(n));
  if (present.length) throw new Error(RESULTS_EXIST + '\n' + present.join('\n'));
  const n = ready.length;
  ports.progress.update({ name: '准备下载', count: 0, totalCount: n, progress: 0, totalProgress: 0 });
  try {
    for (const [i, job] of ready.entries()) {
      await fetchResult(job, folder, i, n, ports);
      ports.progress.update({ name: '下载中', count: i + 1, totalCount: n, progress: 1, totalProgress: (i + 1) / n });
    }
  } finally {
    ports.progress.close();
  }
  return { folder, refused };
}

// ---- Deletions ----

export interface Alerts {
  confirm(o: { title: string; content?: string; confirmText?: string; cancelText?: string }): Promise<boolean>;
  success(o: { title: string; content: string }): Promise<boolean>;
  error(o: { title: string; content: string }): Promise<boolean>;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** A question and, when confirmed, a second one with "确认删除" / "取消"; true when both are confirmed. */
async function confirmTwice(alerts: Alerts, first: { title: string; content: string }, second: string): Promise<boolean> {
  if (!(await alerts.confirm(first))) return false;
  return alerts.confirm({ title: '请再次确认', content: second, confirmText: '确认删除', cancelText: '取消' });
}

/**
 * Deletes one finished job after two confirmations; shows the outcome and reloads the
 * shown page after a deletion. Unfinished jobs are ignored.
 */
export async function deleteOneJob(
  q: QueueState,
  job: SubtitleJob,
  ports: { client: Pick<SubtitleClient, 'deleteSubtitleJob'>; alerts: Alerts; reload(): Promise<void> }
): Promise<void> {
  if (isUnfinished(job.status)) return;
  const confirmed = await confirmTwice(
    ports.alerts,
    { title: '删除任务', content: `确定删除任务「${job.fileName}」吗？删除后无法恢复。` },
    '删除后无法重新下载结果，仍要继续吗？'
  );
  if (!confirmed) return;
  q.deletingJobId = job.jobId;
  try {
    await ports.client.deleteSubtitleJob(job.jobId);
  } catch (e) {
    void ports.alerts.error({ title: '删除任务失败', content: message(e) });
    return;
  } finally {
    q.deletingJobId = null;
  }
  void ports.alerts.success({ title: '已删除', content: '任务已删除。' });
  await ports.reload();
}

/** Deletes all finished jobs after two confirmations, then shows page 1. */
export async function deleteFinishedJobs(
  q: QueueState,
  ports: { client: Pick<SubtitleClient, 'deleteFinishedSubtitleJobs'>; alerts: Alerts; loadFirstPage(): Promise<void> }
): Promise<void> {
  if (q.deletingFinished) return;
  const confirmed = await confirmTwice(
    ports.alerts,
    { title: '删除全部已完成任务', content: '将删除所有已完成的任务及其下载记录，此操作不可恢复。确定要继续吗？' },
    '删除后无法恢复，仍要删除所有已完成任务吗？'
  );
  if (!confirmed) return;
  q.deletingFinished = true;
  try {
    await ports.client.deleteFinishedSubtitleJobs();
  } catch (e) {
    void ports.alerts.error({ title: '删除失败', content: message(e) });
    return;
  } finally {
    q.deletingFinished = false;
  }
  void ports.alerts.success({ title: '清理完成', content: '已删除所有已完成任务。' });
  await ports.loadFirstPage();
}
