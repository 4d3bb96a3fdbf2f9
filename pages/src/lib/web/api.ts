// The client of the maker's web service.
import { get, writable, type Writable } from 'svelte/store';
import { isNightly } from './app';
import { configuredAccountToken, previewWebServiceBase, webServiceBase } from './settings';

/** The full address of a web-service path ("/news" → base + "/api/news"). */
export function apiUrl(path: string): string {
  const base = get(isNightly) ? previewWebServiceBase() : webServiceBase();
  return base + '/api' + path;
}

/**
 * The user's account token (memory only); empty when signed out. It starts from the
 * configured one; a token the web service rejected is forgotten for the rest of the run.
 */
export const accountToken = writable(configuredAccountToken());

export const NOT_SIGNED_IN = '请登录';
export const SESSION_EXPIRED = '登录过期，请重新登录';

type Fetch = (input: string, init?: RequestInit) => Promise<Response>;
export type Query = Record<string, string | number | boolean | null | undefined>;

export function queryText(query: Query | undefined): string {
  if (!query) return '';
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) params.append(k, String(v));
  const text = params.toString();
  return text ? '?' + text : '';
}

export interface AccountApi {
  get(path: string, query?: Query): Promise<Response>;
  post(path: string, body?: unknown): Promise<Response>;
  patch(path: string, body?: unknown): Promise<Response>;
  delete(path: string): Promise<Response>;
}

/**
 * Calls that carry the account token ("Authorization: Bearer <token>"). Without a token
 * they fail before sending; a 401 answer to a changing call forgets the token and fails.
 * Answers are handed back unread; nothing is retried.
 */
export function createAccountApi(
  fetchFn: Fetch = (i, init) => fetch(i, init),
  token: Writable<string> = accountToken,
  url: (path: string) => string = apiUrl
): AccountApi {
  const send = async (method: string, path: string, body: unknown, checkExpiry: boolean): Promise<Response> => {
    const t = get(token);
    if (!t) throw new Error(NOT_SIGNED_IN);
    const headers: Record<string, string> = { Authorization: 'Bearer ' + t };
    const init: RequestInit = { method, headers };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const answer = await fetchFn(url(path), init);
    if (checkExpiry && answer.status === 401) {
      token.set('');
      throw new Error(SESSION_EXPIRED);
    }
    return answer;
  };
  return {
    get: (path, query) => send('GET', path + queryText(query), undefined, false),
    post: (path, body) => send('POST', path, body, true),
    patch: (path, body) => send('PATCH', path, body ?? {}, true),
    delete: (path) => send('DELETE', path, undefined, true)
  };
}

export const accountApi = createAccountApi();
/** The client for the calls that need the user's account token (timelines, subtitle removal). */
export const authorizedApi = accountApi;

export interface DownloadLink {
  name: string;
  sources: Array<{ url: string }>;
}

/** The DaVinci Resolve download links. */
export async function downloadLinks(fetchFn: Fetch = (i, init) => fetch(i, init)): Promise<DownloadLink[]> {
  const answer = await fetchFn(apiUrl('/download-links' + queryText({ app: 'davinci_resolve' })));
  if (!answer.ok) throw new Error(`下载链接获取失败（HTTP ${answer.status}）`);
  const body = (await answer.json()) as { davinci_resolve?: unknown };
  return Array.isArray(body?.davinci_resolve) ? (body.davinci_resolve as DownloadLink[]) : [];
}
