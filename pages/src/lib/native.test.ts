import { afterEach, describe, expect, it } from 'vitest';
import {
  convertFileSrc,
  invoke,
  isNative,
  listen,
  NoNativeSideError,
  once,
  platform,
  setNativeSide,
  type NativeSide
} from './native';

// A fake native side: answers from a table, keeps listeners like the injected bridge does.
function fakeSide(answers: Record<string, (args: Record<string, unknown>) => unknown>, extra: Partial<NativeSide> = {}) {
  const listeners = new Map<number, { event: string; fn: (d: { event: string; id: number; payload: unknown }) => void }>();
  let next = 1;
  const calls: Array<[string, Record<string, unknown>]> = [];
  const side: NativeSide = {
    async invoke(cmd, args) {
      calls.push([cmd, args]);
      const answer = answers[cmd];
      if (!answer) throw `Command ${cmd} not allowed by ACL`;
      return answer(args);
    },
    listen(event, fn) {
      const id = next++;
      listeners.set(id, { event, fn });
      return id;
    },
    unlisten(id) {
      listeners.delete(id as number);
    },
    ...extra
  };
  const emit = (event: string, payload: unknown) => {
    for (const [id, l] of [...listeners.entries()]) if (l.event === event) l.fn({ event, id, payload });
  };
  return { side, calls, emit, listeners };
}

afterEach(() => {
  setNativeSide(null);
  delete (globalThis as { __MORVANE__?: unknown }).__MORVANE__;
});

describe('invoke', () => {
  it('passes command and camelCase arguments through and answers the value', async () => {
    const f = fakeSide({ file_exists: (a) => a.path === '/tmp/x' });
    setNativeSide(f.side);
    expect(await invoke('file_exists', { path: '/tmp/x' })).toBe(true);
    expect(await invoke('file_exists', { path: '/nope' })).toBe(false);
    expect(f.calls).toEqual([
      ['file_exists', { path: '/tmp/x' }],
      ['file_exists', { path: '/nope' }]
    ]);
  });

  it.each([
    ['a plain error text', 'forbidden path: /etc/passwd', 'forbidden path: /etc/passwd'],
    ['an Error', new Error('HTTP error: 404'), 'HTTP error: 404'],
    ['an object with a message', { message: 'IO error: gone' }, 'IO error: gone']
  ])('rejects with an Error carrying the native text (%s)', async (_name, thrown, text) => {
    setNativeSide({
      invoke: async () => {
        throw thrown;
      }
    });
    await expect(invoke('probe_media', { path: '/a' })).rejects.toThrow(text);
  });

  it('defaults to an empty argument object', async () => {
    const f = fakeSide({ 'plugin:os|platform': () => 'linux' });
    setNativeSide(f.side);
    await invoke('plugin:os|platform');
    expect(f.calls[0]).toEqual(['plugin:os|platform', {}]);
  });

  it('uses window.__MORVANE__ when no fake is set, and fails clearly without one', async () => {
    await expect(invoke('file_exists', { path: '/' })).rejects.toBeInstanceOf(NoNativeSideError);
    expect(isNative()).toBe(false);
    (globalThis as { __MORVANE__?: unknown }).__MORVANE__ = fakeSide({ ping: () => 'pong' }).side;
    expect(isNative()).toBe(true);
    expect(await invoke('ping')).toBe('pong');
  });
});

describe('events', () => {
  it('delivers {event, payload} until unsubscribed, and unsubscribing twice is harmless', async () => {
    const f = fakeSide({});
    setNativeSide(f.side);
    const got: unknown[] = [];
    const off = await listen<{ sessionId: string; progress: number }>('download://progress', (e) => got.push(e));
    f.emit('download://progress', { sessionId: 's', progress: 0.5 });
    f.emit('other', 1);
    off();
    off();
    f.emit('download://progress', { sessionId: 's', progress: 1 });
    expect(got).toEqual([{ event: 'download://progress', payload: { sessionId: 's', progress: 0.5 } }]);
    expect(f.listeners.size).toBe(0);
  });

  it('accepts a bridge whose listen returns the unsubscribe function', async () => {
    const handlers = new Set<unknown>();
    setNativeSide({
      invoke: async () => null,
      listen: (_e, fn) => {
        handlers.add(fn);
        return () => handlers.delete(fn);
      }
    });
    const off = await listen('tick', () => {});
    expect(handlers.size).toBe(1);
    off();
    expect(handlers.size).toBe(0);
  });

  it('once delivers a single event', async () => {
    const f = fakeSide({});
    setNativeSide(f.side);
    const got: number[] = [];
    await once<number>('n', (e) => got.push(e.payload));
    f.emit('n', 1);
    f.emit('n', 2);
    expect(got).toEqual([1]);
    expect(f.listeners.size).toBe(0);
  });

  it('never delivers outside the application', async () => {
    const off = await listen('x', () => {
      throw new Error('unexpected');
    });
    off();
  });
});

describe('convertFileSrc and platform', () => {
  it.each([
    ['http://127.0.0.1:4711/k3y/', '/home/u/a b.mp4', 'http://127.0.0.1:4711/k3y/%2Fhome%2Fu%2Fa%20b.mp4'],
    ['http://127.0.0.1:4711/k3y', '/tmp/音频#1?.m4a', 'http://127.0.0.1:4711/k3y/%2Ftmp%2F%E9%9F%B3%E9%A2%91%231%3F.m4a'],
    [undefined, '/tmp/x.mp4', '/tmp/x.mp4'],
    ['', '/tmp/x.mp4', '/tmp/x.mp4']
  ])('base %s, path %s', (assetBase, path, want) => {
    setNativeSide({ invoke: async () => null, assetBase });
    expect(convertFileSrc(path)).toBe(want);
  });

  it('reports the platform, empty outside the application', () => {
    expect(platform()).toBe('');
    setNativeSide({ invoke: async () => null, platform: 'linux' });
    expect(platform()).toBe('linux');
  });
});
