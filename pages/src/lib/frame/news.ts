// Announcements of the maker's web service ("/news") and the list of those the user has
// marked read (local storage "alreadyReadNews").
import type { KeyValueStorage } from './catalogue';

export const READ_NEWS_KEY = 'alreadyReadNews';
export const NEWS_FAILED = '获取公告失败';

export interface Announcement {
  permalink: string;
  publishDate: string;
  expiryDate: string;
}

const time = (v: unknown): number => (typeof v === 'string' || typeof v === 'number' ? new Date(v).getTime() : NaN);

// The page of an announcement is shown in a frame: only web addresses may go there.
function isWebAddress(v: unknown): v is string {
  if (typeof v !== 'string') return false;
  try {
    const u = new URL(v);
    return u.protocol === 'https:' || u.protocol === 'http:';
  } catch {
    return false;
  }
}

/**
 * The announcements in force at `now`: published before it and expiring after it, in the
 * answer's order. Entries without a readable date or a web address are left out.
 */
export function currentAnnouncements(answer: unknown, now: number): Announcement[] {
  if (!Array.isArray(answer)) throw new Error('the announcements are not a list');
  return answer.filter(
    (a): a is Announcement =>
      !!a &&
      typeof a === 'object' &&
      isWebAddress((a as Announcement).permalink) &&
      time((a as Announcement).publishDate) < now &&
      time((a as Announcement).expiryDate) > now
  );
}

/** The permalinks marked read; an unreadable stored value counts as none. */
export function readPermalinks(storage: KeyValueStorage): string[] {
  const text = storage.getItem(READ_NEWS_KEY);
  if (text === null) return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v.filter((p): p is string => typeof p === 'string') : [];
  } catch {
    return [];
  }
}

/** Appends a permalink to the read list (once). */
export function markRead(storage: KeyValueStorage, permalink: string): void {
  const list = readPermalinks(storage);
  if (!list.includes(permalink)) list.push(permalink);
  storage.setItem(READ_NEWS_KEY, JSON.stringify(list));
}

/** The announcements still to show: current ones whose permalink is not marked read. */
export function unreadAnnouncements(current: Announcement[], read: string[]): Announcement[] {
  return current.filter((a) => !read.includes(a.permalink));
}

/**
 * Asks the web service for its announcements and answers the unread ones in force now.
 * Any failure (no answer, a failed status, a body that is not a JSON list) throws.
 */
export async function loadAnnouncements(
  fetchFn: typeof fetch,
  url: string,
  storage: KeyValueStorage,
  now: () => number = Date.now
): Promise<Announcement[]> {
  const res = await fetchFn(url);
  if (!res.ok) throw new Error(`${url}: HTTP ${res.status}`);
  const answer: unknown = await res.json();
  return unreadAnnouncements(currentAnnouncements(answer, now()), readPermalinks(storage));
}
