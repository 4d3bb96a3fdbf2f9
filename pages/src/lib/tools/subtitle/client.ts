// The client of the remote subtitle-removal service: the calls that carry the account
// token, the form upload to object storage, and the two forms of a template.
//
// Every call except the upload goes through an account port (the web service's client
// that adds the bearer token, sends JSON and answers the raw HTTP answer; see account.ts).
// The upload posts a form straight to the object-storage host the grant names.
import { areasToService } from './areas';
import {
  DEFAULT_PAGE,
  DEFAULT_PAGE_SIZE,
  TEMPLATE_SCALE,
  type AreaTuple,
  type Ratio,
  type ServiceId,
  type ServiceTemplate,
  type SubtitleArea,
  type SubtitleJobPage,
  type SubtitleTemplate,
  type UploadGrant
} from './types';

/** What the client needs of the web service's account client. Paths are below "/api". */
export interface AccountPort {
  get(path: string, query?: Record<string, string | number>): Promise<Response>;
  post(path: string, body?: unknown): Promise<Response>;
  patch(path: string, body?: unknown): Promise<Response>;
  delete(path: string): Promise<Response>;
}

export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

export const ERRORS = {
  grant: '获取OSS token失败',
  upload: '上传失败',
  duplicates: '检查重复任务失败',
  jobs: '获取任务失败',
  deleteJob: '删除任务失败',
  download: '下载失败：',
  loadTemplates: '加载模板失败',
  saveTemplate: '保存模板失败',
  renameTemplate: '重命名模板失败',
  removeTemplate: '删除模板失败'
} as const;

/**
 * A request that could not be sent at all (no network, the server unreachable): the web
 * view's own text ("Load failed") means nothing to the user, so the operation's text stands
 * in its place, with the advice to check the network.
 */
export async function reach<T>(operation: string, send: () => Promise<T>): Promise<T> {
  try {
    return await send();
  } catch (err) {
    if (err instanceof TypeError) throw new Error(`${operation.replace(/：$/, '')}，无法连接服务器，请检查网络后重试`, { cause: err });
    throw err;
  }
}

/** The service's answer to a template that repeats the layout of an existing one. */
export const TEMPLATE_EXISTS = 'template already exists';

/**
 * True for an address the pages may fetch or open: https, or plain http to the loopback
 * host (a local stand-in of the service).
 */
export function isAllowedServiceUrl(address: string): boolean {
  let u: URL;
  try {
    u = new URL(address);
  } catch {
    return false;
  }
  if (u.protocol === 'https:') return true;
  return u.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname);
}

/** Reads and drops a body the caller does not need, so the connection is freed. */
function discard(answer: Response): void {
  answer.body?.cancel().catch(() => {});
}

/**
 * The error text of an unsuccessful answer: the `message` of its JSON body, or `fallback`
 * when the body is not JSON or has no message.
 */
export async function serviceMessage(answer: Response, fallback: string): Promise<string> {
  let text = '';
  try {
    text = await answer.text();
  } catch {
    return fallback;
  }
  try {
    const body = JSON.parse(text) as { message?: unknown };
    const m = body && typeof body === 'object' ? body.message : undefined;
    return typeof m === 'string' && m !== '' ? m : fallback;
  } catch {
    return fallback;
  }
}

async function failWithMessage(answer: Response, fallback: string): Promise<never> {
  throw new Error(await serviceMessage(answer, fallback));
}

/** The JSON body of a successful answer; a body that is not JSON fails with `failText`. */
async function jsonBody<T>(answer: Response, failText: string): Promise<T> {
  try {
    return (await answer.json()) as T;
  } catch {
    throw new Error(failText);
  }
}

/** Drops empty names, then repeats, keeping the first of each in order. */
export function dedupeFileNames(names: string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const n of names) {
    if (!n || seen.has(n)) continue;
    seen.add(n);
    out.push(n);
  }
  return out;
}

/**
 * The object-storage form, parts in the order the storage expects them; the object's key
 * is the grant's prefix followed directly by the file name.
 */
export function buildUploadForm(bytes: Blob, fileName: string, grant: UploadGrant): FormData {
  const form = new FormData();
  form.append('name', fileName);
  form.append('policy', grant.policy);
  form.append('OSSAccessKeyId', grant.ossAccessKeyId);
  form.append('success_action_status', '200');
  form.append('signature', grant.signature);
  form.append('key', grant.dir + fileName);
  form.append('file', bytes, encodeURIComponent(fileName));
  return form;
}

/** A template of the service (ratio [w, h], thousandths) in the pages' form. */
export function templateFromService(t: ServiceTemplate): SubtitleTemplate {
  const ratio = Array.isArray(t.ratio) ? t.ratio : [0, 0];
  return {
    id: t.id,
    name: t.name,
    ratio: { w: Number(ratio[0]), h: Number(ratio[1]) },
    areas: (Array.isArray(t.areas) ? t.areas : []).map((a) => ({
      x: a[0] / TEMPLATE_SCALE,
      y: a[1] / TEMPLATE_SCALE,
      width: a[2] / TEMPLATE_SCALE,
      height: a[3] / TEMPLATE_SCALE
    })),
    createdAt: t.createdAt
  };
}

function isGrant(v: unknown): v is UploadGrant {
  if (!v || typeof v !== 'object') return false;
  const g = v as Record<string, unknown>;
  return ['host', 'dir', 'policy', 'ossAccessKeyId', 'signature'].every((k) => typeof g[k] === 'string');
}

function jobPage(v: unknown): SubtitleJobPage {
  const p = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const num = (x: unknown, d: number) => (typeof x === 'number' && Number.isFinite(x) ? x : d);
  return {
    items: Array.isArray(p.items) ? (p.items as SubtitleJobPage['items']) : [],
    total: num(p.total, 0),
    page: num(p.page, DEFAULT_PAGE),
    pageSize: num(p.pageSize, DEFAULT_PAGE_SIZE) || DEFAULT_PAGE_SIZE,
    pendingCount: num(p.pendingCount, 0),
    successCount: num(p.successCount, 0),
    failCount: num(p.failCount, 0)
  };
}

const seg = (id: ServiceId) => encodeURIComponent(String(id));

export interface SubtitleClient {
  fetchUploadGrant(): Promise<UploadGrant>;
  uploadToObjectStorage(bytes: Blob, fileName: string, grant: UploadGrant): Promise<void>;
  /** True when the service created the job. */
  createSubtitleJob(areas: AreaTuple[], duration: number, fileName: string): Promise<boolean>;
  checkDuplicateFileNames(fileNames: string[]): Promise<string[]>;
  fetchSubtitleJobs(page?: number, pageSize?: number): Promise<SubtitleJobPage>;
  deleteSubtitleJob(jobId: ServiceId): Promise<void>;
  deleteFinishedSubtitleJobs(): Promise<void>;
  fetchDownloadUrl(jobId: ServiceId): Promise<string>;
  fetchSubtitleTemplates(): Promise<SubtitleTemplate[]>;
  createSubtitleTemplate(name: string, ratio: Ratio, areas: SubtitleArea[]): Promise<SubtitleTemplate>;
  renameSubtitleTemplate(id: ServiceId, name: string): Promise<void>;
  removeSubtitleTemplate(id: ServiceId): Promise<void>;
}

/**
 * The service's operations over `api`; `fetchFn` carries the upload (no token). Each
 * operation sends one request, never retries and sets no time limit; failures are errors
 * whose message is the service's `message` or the operation's own text.
 */
export function createSubtitleClient(
  api: AccountPort,
  fetchFn: FetchFn = (input, init) => fetch(input, init)
): SubtitleClient {
  return {
    async fetchUploadGrant() {
      const answer = await reach(ERRORS.grant, () => api.get('/remove-subtitle/oss-token'));
      if (!answer.ok) {
        discard(answer);
        throw new Error(ERRORS.grant);
      }
      const grant = await jsonBody<unknown>(answer, ERRORS.grant);
      // The videos go only to an https host (or the loopback stand-in).
      if (!isGrant(grant) || !isAllowedServiceUrl(grant.host)) throw new Error(ERRORS.grant);
      const { host, dir, policy, ossAccessKeyId, signature } = grant;
      return { host, dir, policy, ossAccessKeyId, signature };
    },

    async uploadToObjectStorage(bytes, fileName, grant) {
      if (!isAllowedServiceUrl(grant.host)) throw new Error(fileName + ERRORS.upload);
      const answer = await reach(fileName + ERRORS.upload, () => fetchFn(grant.host, { method: 'POST', body: buildUploadForm(bytes, fileName, grant) }));
      discard(answer);
      if (!answer.ok) throw new Error(fileName + ERRORS.upload);
    },

    async createSubtitleJob(areas, duration, fileName) {
      const answer = await reach(ERRORS.jobs, () => api.post('/remove-subtitle/job', { areas, duration, fileName }));
      discard(answer);
      return answer.ok;
    },

    async checkDuplicateFileNames(fileNames) {
      const names = dedupeFileNames(fileNames);
      if (names.length === 0) return [];
      const answer = await reach(ERRORS.duplicates, () => api.post('/remove-subtitle/jobs/check-duplicates', { fileNames: names }));
      if (!answer.ok) return failWithMessage(answer, ERRORS.duplicates);
      const body = await jsonBody<{ duplicates?: unknown }>(answer, ERRORS.duplicates);
      const list = body && typeof body === 'object' ? body.duplicates : undefined;
      return Array.isArray(list) ? list.filter((n): n is string => typeof n === 'string') : [];
    },

    async fetchSubtitleJobs(page = DEFAULT_PAGE, pageSize = DEFAULT_PAGE_SIZE) {
      const answer = await reach(ERRORS.jobs, () => api.get('/remove-subtitle/jobs', { page, pageSize }));
      if (!answer.ok) {
        discard(answer);
        throw new Error(ERRORS.jobs);
      }
      return jobPage(await jsonBody<unknown>(answer, ERRORS.jobs));
    },

    async deleteSubtitleJob(jobId) {
      const answer = await reach(ERRORS.deleteJob, () => api.delete('/remove-subtitle/jobs/' + seg(jobId)));
      if (!answer.ok) return failWithMessage(answer, ERRORS.deleteJob);
      discard(answer);
    },

    async deleteFinishedSubtitleJobs() {
      const answer = await reach(ERRORS.deleteJob, () => api.delete('/remove-subtitle/jobs/finished'));
      if (!answer.ok) return failWithMessage(answer, ERRORS.deleteJob);
      discard(answer);
    },

    async fetchDownloadUrl(jobId) {
      const answer = await reach(ERRORS.download, () => api.get('/remove-subtitle/download/' + seg(jobId)));
      if (!answer.ok) {
        // A body that is not JSON raises the parser's own error.
        const body = JSON.parse(await answer.text()) as { message?: unknown };
        const m = body && typeof body === 'object' ? body.message : undefined;
        throw new Error(ERRORS.download + (typeof m === 'string' && m ? m : `HTTP ${answer.status}`));
      }
      const body = await jsonBody<{ url?: unknown }>(answer, ERRORS.download + '服务未给出下载地址');
      const url = body && typeof body === 'object' ? body.url : undefined;
      if (typeof url !== 'string' || !url) throw new Error(ERRORS.download + '服务未给出下载地址');
      if (!isAllowedServiceUrl(url)) throw new Error(ERRORS.download + '下载地址不是 https 地址，已拒绝');
      return url;
    },

    async fetchSubtitleTemplates() {
      const answer = await reach(ERRORS.loadTemplates, () => api.get('/remove-subtitle/templates'));
      if (!answer.ok) return failWithMessage(answer, ERRORS.loadTemplates);
      const body = await jsonBody<{ templates?: unknown }>(answer, ERRORS.loadTemplates);
      const list = body && typeof body === 'object' ? body.templates : undefined;
      return Array.isArray(list) ? (list as ServiceTemplate[]).map(templateFromService) : [];
    },

    async createSubtitleTemplate(name, ratio, areas) {
      const answer = await reach(ERRORS.saveTemplate, () => api.post('/remove-subtitle/templates', {
        name,
        ratio: { w: ratio.w, h: ratio.h },
        areas: areasToService(areas)
      }));
      if (!answer.ok) return failWithMessage(answer, ERRORS.saveTemplate);
      return templateFromService(await jsonBody<ServiceTemplate>(answer, ERRORS.saveTemplate));
    },

    async renameSubtitleTemplate(id, name) {
      const answer = await reach(ERRORS.renameTemplate, () => api.patch('/remove-subtitle/templates/' + seg(id), { name }));
      if (!answer.ok) return failWithMessage(answer, ERRORS.renameTemplate);
      discard(answer);
    },

    async removeSubtitleTemplate(id) {
      const answer = await reach(ERRORS.removeTemplate, () => api.delete('/remove-subtitle/templates/' + seg(id)));
      if (!answer.ok) return failWithMessage(answer, ERRORS.removeTemplate);
      discard(answer);
    }
  };
}
