import { afterEach, describe, expect, it, onTestFinished } from 'vitest';
import { wsOrigin, wsSecret } from '../startup/stores';
import { ServiceSupervisor, setActiveSupervisor, type ServiceEnd } from '../startup/supervise';
import { FakeClock, flush } from '../testing/fakes';
import { errorBus, progressBus } from '../buses';
import { formatDuration } from './errors';
import { handleJobError } from './handleJobError';
import { runJob } from './runJob';
import { jobSubject, withJobSubject } from './subject';
import { CONNECTION_ERROR, CONNECTION_LOST, JobChannel, type JobMessage, type SocketLike } from './JobChannel';

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  closed = false;
  onopen: ((ev: Event) => unknown) | null = null;
  onmessage: ((ev: MessageEvent) => unknown) | null = null;
  onerror: ((ev: Event) => unknown) | null = null;
  onclose: ((ev: CloseEvent) => unknown) | null = null;
  constructor(
    public url: string,
    public protocols: string[] = []
  ) {}
  send(data: string) {
    this.sent.push(data);
  }
  close() {
    this.closed = true;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({} as Event);
  }
  message(data: string) {
    this.onmessage?.({ data } as MessageEvent);
  }
  error() {
    this.onerror?.({} as Event);
  }
  end() {
    this.readyState = 3;
    this.onclose?.({} as CloseEvent);
  }
}

function channel() {
  const sockets: FakeSocket[] = [];
  const ch = new JobChannel({
    origin: 'ws://localhost:4000',
    secret: 'c0ffee'.repeat(8),
    createSocket: (url, protocols) => {
      const s = new FakeSocket(url, protocols);
      sockets.push(s);
      return s;
    }
  });
  const got: Array<[string, JobMessage]> = [];
  for (const kind of ['progress', 'success', 'error'] as const) ch.on(kind, (m) => got.push([kind, m]));
  return { ch, sockets, got };
}

describe('JobChannel', () => {
  it('opens origin + route, sends one JSON request and raises each event by its kind', async () => {
    const { ch, sockets, got } = channel();
    const connected = ch.connect('/split/duration/create-assets');
    expect(sockets[0].url).toBe('ws://localhost:4000/split/duration/create-assets');
    // The only subprotocol offered names the service's secret.
    expect(sockets[0].protocols).toEqual(['vellmark.' + 'c0ffee'.repeat(8)]);
    sockets[0].open();
    expect(await connected).toBe(true);
    expect(ch.socket).toBe(sockets[0]);
    ch.request({ paths: ['/a.mp4'], importedAssetIds: [] });
    expect(sockets[0].sent).toEqual(['{"paths":["/a.mp4"],"importedAssetIds":[]}']);
    sockets[0].message('{"event":"progress","payload":{"name":"a","count":1}}');
    sockets[0].message('{"event":"success","payload":{"assets":[]}}');
    sockets[0].end(); // the service closes after its final event: nothing more
    expect(got).toEqual([
      ['progress', { event: 'progress', payload: { name: 'a', count: 1 } }],
      ['success', { event: 'success', payload: { assets: [] } }]
    ]);
  });

  it('once listeners run one time and off removes', async () => {
    const { ch, sockets } = channel();
    const seen: string[] = [];
    const fn = () => seen.push('on');
    ch.once('progress', () => seen.push('once')).on('progress', fn);
    const c = ch.connect('/r');
    sockets[0].open();
    await c;
    sockets[0].message('{"event":"progress","payload":{}}');
    ch.off('progress', fn);
    sockets[0].message('{"event":"progress","payload":{}}');
    expect(seen).toEqual(['once', 'on']);
  });

  it.each([
    ['an error', (s: FakeSocket) => s.error()],
    ['a close', (s: FakeSocket) => s.end()]
  ])('connect fails naming the route on %s before the socket opened', async (_n, act) => {
    const { ch, sockets, got } = channel();
    const c = ch.connect('/modify/dimension/deliver-media');
    act(sockets[0]);
    await expect(c).rejects.toThrow('/modify/dimension/deliver-media');
    expect(ch.socket).toBeNull();
    expect(got).toEqual([]);
  });

  // Failures without a JSON payload reach the user as a message.
  it.each([
    ['a bare text frame', (s: FakeSocket) => s.message('error marshaling error message: bad utf-8'), 'error marshaling error message: bad utf-8'],
    ['a JSON frame without an event', (s: FakeSocket) => s.message('42'), '42'],
    ['a socket error', (s: FakeSocket) => s.error(), CONNECTION_ERROR],
    ['a close before the final event', (s: FakeSocket) => s.end(), CONNECTION_LOST]
  ])('%s becomes one error with a message', async (_n, act, message) => {
    const { ch, sockets, got } = channel();
    const c = ch.connect('/r');
    sockets[0].open();
    await c;
    act(sockets[0]);
    sockets[0].error();
    sockets[0].end();
    expect(got).toEqual([['error', { event: 'error', payload: { message } }]]);
  });

  it('after disconnect nothing more is raised', async () => {
    const { ch, sockets, got } = channel();
    const c = ch.connect('/r');
    sockets[0].open();
    await c;
    ch.disconnect();
    sockets[0].message('{"event":"progress","payload":{}}');
    sockets[0].end();
    expect(sockets[0].closed).toBe(true);
    expect(got).toEqual([]);
  });
});

describe('handleJobError', () => {
  const seen: Array<[string, unknown]> = [];
  const offs: Array<() => void> = [];
  const names = [
    'AssetCount', 'AudioStream', 'Duplicate', 'Duration', 'Extension', 'FFprobe', 'FileCorruption', 'FileNotExists',
    'InputNotFound', 'MediaType', 'NoSpace', 'NVDriver', 'OutOfMemory', 'SameDimension', 'SameMediaType', 'Simple'
  ] as const;
  function watch() {
    seen.length = 0;
    for (const n of names) offs.push(errorBus.subscribe(n, (e) => seen.push([n, e])));
    offs.push(progressBus.subscribe('CloseProgress', () => seen.push(['CloseProgress', undefined])));
    offs.push(progressBus.subscribe('CloseBriefProgress', () => seen.push(['CloseBriefProgress', undefined])));
  }
  afterEach(() => offs.splice(0).forEach((off) => off()));

  it.each([
    [{ message: 'x' }, 'Simple', { _tag: 'SimpleError', message: 'x' }],
    [{}, 'Simple', { _tag: 'SimpleError', message: '' }],
    [
      { name: 'DurationError', tooLongPaths: ['/l.mp4'], tooShortPaths: [], min: 1, max: 72000 },
      'Duration',
      { _tag: 'DurationError', tooLongPaths: ['/l.mp4'], tooShortPaths: [], min: 1, max: 72000 }
    ],
    [
      { name: 'FFprobeError', message: 'moov atom not found', path: '/a.mp4' },
      'FFprobe',
      { _tag: 'FFprobeError', message: 'moov atom not found', path: '/a.mp4' }
    ],
    [
      { name: 'FileCorruptionError', args: ['-y', '-i', '/src/a.mov', '/out.mp4'] },
      'FileCorruption',
      { _tag: 'FileCorruptionError', path: '/src/a.mov' }
    ],
    [
      { name: 'SameDimensionError', dimensionGroups: [{ width: 1920, height: 1080, paths: ['/a'] }, null] },
      'SameDimension',
      {
        _tag: 'SameDimensionError',
        dimensionGroups: [
          { width: 1920, height: 1080, paths: ['/a'] },
          { width: 0, height: 0, paths: [] }
        ]
      }
    ],
    [
      { name: 'MediaTypeError', invalidPaths: ['/v.mp4'], supportedType: 'audio' },
      'MediaType',
      { _tag: 'MediaTypeError', invalidPaths: ['/v.mp4'], supportedType: 'audio' }
    ],
    [{ name: 'NoSpaceError' }, 'NoSpace', { _tag: 'NoSpaceError', path: '' }],
    [{ name: 'NVDriverError', args: ['-c:v', 'h264_nvenc'], output: 'driver 470' }, 'NVDriver', { _tag: 'NVDriverError', args: ['-c:v', 'h264_nvenc'], output: 'driver 470' }],
    [{ name: 'AssetCountError' }, 'AssetCount', { _tag: 'AssetCountError' }],
    [{ name: 'SameMediaTypeError', audioPaths: ['/a.mp3'] }, 'SameMediaType', { _tag: 'SameMediaTypeError', audioPaths: ['/a.mp3'], videoPaths: [] }]
  ])('%j closes the progress dialogs and raises %s', (payload, event, record) => {
    watch();
    handleJobError(payload);
    expect(seen).toEqual([
      ['CloseProgress', undefined],
      ['CloseBriefProgress', undefined],
      [event, record]
    ]);
  });

  it.each([[undefined], ['text'], [3], [null], [{ name: 'UnknownError', message: 'm' }], [{ name: 'toString' }]])(
    '%j only closes the progress dialogs',
    (payload) => {
      watch();
      handleJobError(payload);
      expect(seen.map(([n]) => n)).toEqual(['CloseProgress', 'CloseBriefProgress']);
    }
  );

  it.each([
    [1, '00:00:01'],
    [72000, '20:00:00'],
    [3661.9, '01:01:01'],
    [0, '00:00:00'],
    [undefined, '00:00:00'],
    [400000, '111:06:40']
  ])('duration %j reads %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });
});

describe('runJob', () => {
  it.each([
    ['{"event":"success","payload":{"outputPath":"/out/a.mp4"}}', { ok: true, payload: { outputPath: '/out/a.mp4' } }, []],
    ['{"event":"error","payload":{"message":"boom"}}', { ok: false, payload: { message: 'boom' } }, ['boom']]
  ])('runs one step: %s', async (final, outcome, shown) => {
    wsSecret.set('ab'.repeat(32));
    onTestFinished(() => wsSecret.set(''));
    const sockets: FakeSocket[] = [];
    const progress: unknown[] = [];
    const simple: string[] = [];
    const off = errorBus.subscribe('Simple', (e) => simple.push(e.message));
    const done = runJob('/split/duration/deliver-clips', { assetId: 'x' }, {
      origin: 'ws://localhost:1',
      createSocket: (url, protocols) => {
        const s = new FakeSocket(url, protocols);
        sockets.push(s);
        return s;
      },
      onProgress: (p) => progress.push(p)
    });
    // Without a secret of its own, the job offers the started service's.
    expect(sockets[0].protocols).toEqual(['vellmark.' + 'ab'.repeat(32)]);
    sockets[0].open();
    await Promise.resolve();
    expect(sockets[0].sent).toEqual(['{"assetId":"x"}']);
    sockets[0].message('{"event":"progress","payload":{"count":1}}');
    sockets[0].message(final);
    expect(await done).toEqual(outcome);
    expect(progress).toEqual([{ count: 1 }]);
    expect(sockets[0].closed).toBe(true);
    expect(simple).toEqual(shown);
    off();
  });
});

describe('runJob while the media service is started again', () => {
  // A supervisor whose services are ws://localhost:5000, :5001, ...; `end()` ends the
  // current one, `finish()` lets a pending restart run.
  function supervised() {
    const clock = new FakeClock();
    const ends: Array<(e: ServiceEnd) => void> = [];
    let release: (() => void) | null = null;
    const s = new ServiceSupervisor({
      start: (onEnd) => {
        const n = ends.length;
        ends.push(onEnd);
        const service = { origin: 'ws://localhost:' + (5000 + n), secret: String(n).repeat(64) };
        if (n === 0) return Promise.resolve(service);
        return new Promise((resolve) => (release = () => resolve(service)));
      },
      now: () => clock.now,
      clock,
      publish: (service) => {
        wsSecret.set(service.secret);
        wsOrigin.set(service.origin);
      },
      forget: () => wsSecret.set(''),
      giveUp: () => {},
      log: () => {}
    });
    setActiveSupervisor(s);
    onTestFinished(() => {
      setActiveSupervisor(null);
      wsOrigin.set('');
      wsSecret.set('');
    });
    const sockets: FakeSocket[] = [];
    const createSocket = (url: string, protocols: string[]) => {
      const socket = new FakeSocket(url, protocols);
      sockets.push(socket);
      return socket;
    };
    return { s, clock, sockets, createSocket, end: () => ends[ends.length - 1]({ code: null, signal: 9 }), finish: () => release?.() };
  }

  // Each case: whether the end is noticed before the job is asked for (the job waits for
  // the new service) or just after its connection was refused (the job tries once more).
  it.each([
    ['asked for during the restart', 'before'],
    ['refused just before the end was noticed', 'after']
  ])('a job %s goes to the new service', async (_name, when) => {
    const t = supervised();
    await t.s.begin();
    if (when === 'before') t.end();
    const done = runJob('/split/duration/deliver-clips', { assetId: 'x' }, { createSocket: t.createSocket });
    await flush();
    if (when === 'after') {
      expect(t.sockets).toHaveLength(1);
      expect(t.sockets[0].url).toBe('ws://localhost:5000/split/duration/deliver-clips');
      t.sockets[0].end(); // refused: the service is gone
      await t.clock.advance(300);
      t.end();
    }
    await flush();
    t.finish();
    await t.clock.advance(100);
    const last = t.sockets[t.sockets.length - 1];
    expect(last.url).toBe('ws://localhost:5001/split/duration/deliver-clips');
    expect(last.protocols).toEqual(['vellmark.' + '1'.repeat(64)]);
    last.open();
    await flush();
    last.message('{"event":"success","payload":{"outputPath":"/out/a.mp4"}}');
    expect(await done).toEqual({ ok: true, payload: { outputPath: '/out/a.mp4' } });
  });

  it('a refused job with no end of the service fails as before', async () => {
    const t = supervised();
    await t.s.begin();
    const done = runJob('/x', {}, { createSocket: t.createSocket });
    let failure: unknown;
    done.catch((e) => (failure = e));
    await flush();
    t.sockets[0].end();
    await t.clock.advance(2100);
    await flush();
    expect((failure as Error).message).toBe('无法连接媒体服务（/x）');
    expect(t.sockets).toHaveLength(1);
  });
});

describe('the file a failed job is about', () => {
  it.each([
    ['{"message":"error moving output file: rename: Operation not permitted"}', 'Simple', '/m/素材 1.mp4'],
    ['{"name":"InputNotFoundError"}', 'InputNotFound', '/m/素材 1.mp4'],
    ['{"name":"NoSpaceError"}', 'NoSpace', '/m/素材 1.mp4'],
    ['{"name":"OutOfMemoryError"}', 'OutOfMemory', '/m/素材 1.mp4'],
    // A failure that names its own file keeps it.
    ['{"name":"FileNotExistsError","path":"/m/gone.mp4"}', 'FileNotExists', '/m/gone.mp4']
  ] as const)('%s is shown with %s about %s', async (payload, event, path) => {
    const sockets: FakeSocket[] = [];
    const seen: Array<{ path?: string }> = [];
    const off = errorBus.subscribe(event, (e) => seen.push(e as { path?: string }));
    const createSocket = (url: string) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    };
    // The subject is the one in force when the job starts, not when it fails.
    const done = withJobSubject('/m/素材 1.mp4', () => runJob('/x', {}, { origin: 'ws://localhost:1', createSocket }));
    expect(jobSubject()).toBe('');
    sockets[0].open();
    await Promise.resolve();
    sockets[0].message(`{"event":"error","payload":${payload}}`);
    await done;
    off();
    expect(seen.map((e) => e.path)).toEqual([path]);
  });

  it('a job started outside a batch names no file', () => {
    const seen: Array<{ path?: string }> = [];
    const off = errorBus.subscribe('Simple', (e) => seen.push(e));
    handleJobError({ message: 'boom' });
    off();
    expect(seen[0].path ?? '').toBe('');
  });
});
