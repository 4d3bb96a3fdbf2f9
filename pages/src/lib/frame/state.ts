// The home page's kept state as stores: the bookmarks (local storage "builtInTools",
// written with the default list when the pages load and the key is absent) and the open
// tab (session storage "activeTabId").
import { writable } from 'svelte/store';
import {
  loadBookmarks,
  readActiveTab,
  toggleBookmark as toggleStored,
  writeActiveTab,
  type KeyValueStorage
} from './catalogue';

// Storage that forgets, for a page without web storage (never in the application).
function memoryStorage(): KeyValueStorage {
  const m = new Map<string, string>();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v) };
}

function webStorage(kind: 'localStorage' | 'sessionStorage'): KeyValueStorage {
  try {
    const s = globalThis[kind];
    if (s) return s;
  } catch {
    // not available
  }
  return memoryStorage();
}

const local = webStorage('localStorage');
const session = webStorage('sessionStorage');

/** The stored bookmark list ({id, bookmarked} entries). */
export const builtInToolsCache = writable<unknown[]>(loadBookmarks(local));

/** Flips the bookmark of a tool and stores the list. */
export function toggleBookmark(id: string): void {
  builtInToolsCache.update((list) => toggleStored(local, list, id));
}

/** The home page's open tab. */
export const activeTabId = writable<number>(readActiveTab(session));
activeTabId.subscribe((id) => writeActiveTab(session, id));
