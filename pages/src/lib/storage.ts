// JSON values in the web view's local storage: a value is kept as its JSON text under
// the plain key; an absent key (or one whose text is not JSON) reads as undefined.

function store(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export const jsonStorage = {
  get<T = unknown>(key: string): T | undefined {
    const text = store()?.getItem(key);
    if (text === null || text === undefined) return undefined;
    try {
      return JSON.parse(text) as T;
    } catch {
      return undefined;
    }
  },
  set(key: string, value: unknown): void {
    store()?.setItem(key, JSON.stringify(value));
  }
};

/** True when the text holds a pictographic character (an emoji). */
export function hasEmoji(text: string): boolean {
  return /\p{Extended_Pictographic}/u.test(text);
}
