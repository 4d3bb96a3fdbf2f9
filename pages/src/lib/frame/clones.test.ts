import { describe, expect, it } from 'vitest';
import {
  checkCloneName,
  cloneErrorText,
  CloneRefresher,
  NAME_DUPLICATE,
  NAME_EMPTY,
  NAME_HAS_SPECIAL,
  NAME_ONLY_SPECIAL,
  NAME_TOO_LONG,
  NAME_TRAILING_DOT,
  type BrowserClone,
  type RefreshState
} from './clones';

const clone = (name: string, shortcutPath: string): BrowserClone => ({ name, shortcutPath, userDataDir: '/p/' + name });
const listed = [clone('直播账号 A', '/home/u/Desktop/直播账号 A.command'), clone('Shop', '/home/u/Desktop/Shop.command')];

describe('clone name check', () => {
  it.each([
    ['   ', NAME_EMPTY],
    ['a'.repeat(31), NAME_TOO_LONG],
    ['a'.repeat(30), null],
    ['  ' + 'a'.repeat(30) + '  ', null],
    ['name.', NAME_TRAILING_DOT],
    ['\\/:*?"<>|', NAME_ONLY_SPECIAL],
    ['??', NAME_ONLY_SPECIAL],
    ['a/b', NAME_HAS_SPECIAL],
    ['a\\b', NAME_HAS_SPECIAL],
    ['shop', NAME_DUPLICATE],
    [' 直播账号 a ', NAME_DUPLICATE],
    ['直播账号 B', null]
  ])('%j → %s', (typed, message) => {
    expect(checkCloneName(typed, listed, 'linux')).toBe(message);
  });

  it('reads the special-character message exactly', () => {
    expect(NAME_HAS_SPECIAL).toBe('名称不能包含 \\\\ / : * ? " < > | 等字符');
  });

  it('renaming a clone to its own name passes; to another clone\'s name does not', () => {
    expect(checkCloneName('Shop', listed, 'linux', '/home/u/Desktop/Shop.command')).toBeNull();
    expect(checkCloneName('SHOP', listed, 'linux', '/home/u/Desktop/Shop.command')).toBeNull();
    expect(checkCloneName('直播账号 A', listed, 'linux', '/home/u/Desktop/Shop.command')).toBe(NAME_DUPLICATE);
  });

  it('clones are told apart by shortcut path ignoring case only on Windows', () => {
    expect(checkCloneName('Shop', listed, 'linux', '/home/u/desktop/shop.command')).toBe(NAME_DUPLICATE);
    expect(checkCloneName('Shop', listed, 'windows', '/home/u/desktop/shop.command')).toBeNull();
  });
});

describe('rejection text', () => {
  it.each([
    ['already named', '已有同名快捷方式', '已有同名快捷方式'],
    ['an error', new Error('权限不足'), '权限不足'],
    ['an object with a message', { message: 'x' }, 'x'],
    ['anything else', 42, '操作失败，请稍后重试'],
    ['an object without a text message', { message: 3 }, '操作失败，请稍后重试']
  ])('%s', (_n, err, text) => {
    expect(cloneErrorText(err)).toBe(text);
  });
});

describe('clone list refresh', () => {
  function setup() {
    const pending: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
    const state: RefreshState = { clones: [], loading: false, error: '' };
    const loadingSeen: boolean[] = [];
    const r = new CloneRefresher(
      () => new Promise((resolve, reject) => pending.push({ resolve, reject })),
      (c) => {
        Object.assign(state, c);
        if (c.loading !== undefined) loadingSeen.push(c.loading);
      }
    );
    const settle = async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    return { r, pending, state, loadingSeen, settle };
  }

  it('ticks while a slow listing runs merge into exactly one more listing after it', async () => {
    const { r, pending, state, settle } = setup();
    const first = r.refresh(true);
    expect(state.loading).toBe(true);
    r.refresh(false);
    r.refresh(false);
    r.refresh(true);
    expect(pending).toHaveLength(1);
    pending[0].resolve([clone('a', '/a')]);
    await settle();
    expect(state.loading).toBe(false);
    expect(pending).toHaveLength(2);
    pending[1].resolve([clone('b', '/b')]);
    await first;
    expect(pending).toHaveLength(2);
    expect(state.clones.map((c) => c.name)).toEqual(['b']);
  });

  it('a failed listing shows its text until the next success clears it', async () => {
    const { r, pending, state, settle } = setup();
    const p1 = r.refresh(false);
    pending[0].reject(new Error('列表失败'));
    await p1;
    expect(state.error).toBe('列表失败');
    const p2 = r.refresh(false);
    await settle();
    pending[1].resolve([]);
    await p2;
    expect(state.error).toBe('');
    expect(state.clones).toEqual([]);
  });
});
