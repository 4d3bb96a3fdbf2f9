// The browser-clones page's own logic: the name check run before any command, the text
// of a rejection, and the refresh that never overlaps itself.

/** A clone as `list_browser_clones` answers it. */
export interface BrowserClone {
  name: string;
  shortcutPath: string;
  targetPath?: string;
  arguments?: string;
  userDataDir: string;
}

const SPECIAL = ['\\', '/', ':', '*', '?', '"', '<', '>', '|'];

export const NAME_EMPTY = '名称不能为空';
export const NAME_TOO_LONG = '名称需少于 30 个字符';
export const NAME_TRAILING_DOT = '名称不能以句点结尾';
export const NAME_ONLY_SPECIAL = '名称不能只包含特殊字符';
export const NAME_HAS_SPECIAL = '名称不能包含 \\\\ / : * ? " < > | 等字符';
export const NAME_DUPLICATE = '已有同名快捷方式';
/** The hint under the name field. */
export const NAME_HINT = '限制：≤30 字符，禁止特殊字符 \\\\ / : * ? " < > |';

/**
 * Checks a typed name (trimmed first). `skipShortcutPath` is the clone being renamed,
 * left out of the duplicate test. Answers the message of the first failed rule, or null.
 */
export function checkCloneName(
  typed: string,
  clones: readonly BrowserClone[],
  platform: string,
  skipShortcutPath = ''
): string | null {
  const name = typed.trim();
  if (name === '') return NAME_EMPTY;
  if (name.length > 30) return NAME_TOO_LONG;
  if (name.endsWith('.')) return NAME_TRAILING_DOT;
  const chars = [...name];
  if (chars.every((c) => SPECIAL.includes(c))) return NAME_ONLY_SPECIAL;
  if (chars.some((c) => SPECIAL.includes(c))) return NAME_HAS_SPECIAL;
  const sameClone = (a: string, b: string) => a === b || (platform === 'windows' && a.toLowerCase() === b.toLowerCase());
  const lower = name.toLowerCase();
  const clash = clones.some(
    (c) => !(skipShortcutPath !== '' && sameClone(c.shortcutPath, skipShortcutPath)) && String(c.name).toLowerCase() === lower
  );
  return clash ? NAME_DUPLICATE : null;
}

/** The text shown for a rejected call. */
export function cloneErrorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return '操作失败，请稍后重试';
}

export interface RefreshState {
  clones: BrowserClone[];
  loading: boolean;
  error: string;
}

/**
 * Refreshes the clone list through `list`. A refresh asked for while one runs becomes
 * exactly one more refresh (without the indicator) after it, however many were asked.
 */
export class CloneRefresher {
  #running = false;
  #again = false;

  constructor(
    private readonly list: () => Promise<unknown>,
    private readonly update: (change: Partial<RefreshState>) => void
  ) {}

  async refresh(showLoading: boolean): Promise<void> {
    if (this.#running) {
      this.#again = true;
      return;
    }
    this.#running = true;
    if (showLoading) this.update({ loading: true });
    try {
      const answer = await this.list();
      this.update({ clones: Array.isArray(answer) ? (answer as BrowserClone[]) : [], error: '' });
    } catch (err) {
      this.update({ error: cloneErrorText(err) });
    } finally {
      this.#running = false;
      if (showLoading) this.update({ loading: false });
    }
    if (this.#again) {
      this.#again = false;
      await this.refresh(false);
    }
  }
}
