import { get, writable } from 'svelte/store';
import { beforeEach, describe, expect, it } from 'vitest';
import { FakeBridge, FakeClock, flush } from '../testing/fakes';
import { resetStartForTests, startApp, startPhase, updateProgress, type StartDeps } from './start';
import { checkForUpdate, DownloadProgress, UPDATE_ATTEMPT_TIMEOUT_MS } from './update';
import { NO_SECRET_MESSAGE } from './service';

const CHECK = 'plugin:updater|check';
const SPAWN = 'plugin:shell|spawn';
const SECRET = '0123456789abcdef'.repeat(4);

function setup(answers: ConstructorParameters<typeof FakeBridge>[0]) {
  const bridge = new FakeBridge({ 'plugin:shell|spawn': () => ({ pid: 42 }), ...answers });
  const clock = new FakeClock();
  const reported: unknown[] = [];
  const logs: unknown[][] = [];
  const stores = {
    wsOrigin: writable(''),
    wsSecret: writable(''),
    wsLog: writable('正在启动'),
    cacheDirPath: writable(''),
    gpuModels: writable(['未识别'])
  };
  let driverNotices = 0;
  const deps: StartDeps = {
    bridge,
    clock,
    stores,
    report: (r) => reported.push(r),
    onDriverTooLow: () => driverNotices++,
    log: (...a) => logs.push(a),
    native: () => true,
    now: () => clock.now
  };
  const channel = () => String(bridge.argsOf(SPAWN)?.onEvent);
  const out = (line: string) => bridge.send(channel(), 'Stdout', line);
  // The channel of the latest spawn (the service started again).
  const latest = () => String(bridge.calls.filter(([c]) => c === SPAWN).at(-1)?.[1].onEvent);
  const spawns = () => bridge.commands().filter((c) => c === SPAWN).length;
  return { bridge, clock, reported, logs, stores, deps, channel, out, latest, spawns, notices: () => driverNotices };
}

beforeEach(() => resetStartForTests());

describe('update check', () => {
  // Each entry: what the attempts do ("fail", "hang", "none", "found"); expected outcome,
  // number of check calls and the time it took.
  it.each([
    ['no update at once', ['none'], 'none', 1, 0],
    ['one failure, then none', ['fail', 'none'], 'none', 2, 2000],
    ['an update on the third try', ['fail', 'fail', 'found'], 'found', 3, 4000],
    ['three failures', ['fail', 'fail', 'fail'], 'failed', 3, 4000],
    ['a hanging attempt counts as failed', ['hang', 'none'], 'none', 2, UPDATE_ATTEMPT_TIMEOUT_MS + 2000],
    ['three hanging attempts', ['hang', 'hang', 'hang'], 'failed', 3, 3 * UPDATE_ATTEMPT_TIMEOUT_MS + 4000]
  ])('%s', async (_name, plan, kind, calls, elapsed) => {
    let n = 0;
    const bridge = new FakeBridge({
      [CHECK]: () => {
        const step = plan[n++];
        if (step === 'fail') throw 'network unreachable';
        if (step === 'hang') return new Promise(() => {});
        return step === 'found' ? { rid: 1, version: '9.0.0' } : null;
      }
    });
    const clock = new FakeClock();
    const logs: unknown[][] = [];
    let outcome: Awaited<ReturnType<typeof checkForUpdate>> | undefined;
    checkForUpdate({ bridge, clock, log: (...a) => logs.push(a) }).then((o) => (outcome = o));
    for (let t = 0; t < 60 && !outcome; t++) await clock.advance(1000);
    expect(outcome?.kind).toBe(kind);
    expect(bridge.calls.filter(([c]) => c === CHECK)).toHaveLength(calls);
    expect(Math.ceil(clock.now / 1000) * 1000).toBeGreaterThanOrEqual(elapsed);
    expect(clock.now).toBeLessThanOrEqual(elapsed + 1000);
    expect(logs.length).toBe(plan.filter((p) => p === 'fail' || p === 'hang').length);
    if (logs.length) expect(logs[0][0]).toBe('Update check attempt 1 failed:');
  });

  it('computes the download bar from the installer events', () => {
    const p = new DownloadProgress();
    p.take('Started', { contentLength: null });
    p.take('Progress', { chunkLength: 500 });
    expect(p.percent).toBe(0); // no total: an empty bar
    const q = new DownloadProgress();
    q.take('Started', { contentLength: 1000 });
    q.take('Progress', { chunkLength: 250 });
    q.take('Progress', { chunkLength: 250 });
    expect(q.percent).toBe(50);
    q.take('Finished', null);
    expect(q.finished).toBe(true);
  });
});

describe('start of the pages', () => {
  it('installs a found update with progress and restarts, never starting the service', async () => {
    const s = setup({
      [CHECK]: () => ({ rid: 7, version: '9.0.0' }),
      'plugin:updater|download_and_install': (args) =>
        new Promise((resolve) => {
          const ch = String(args.onEvent);
          s.bridge.send(ch, 'Started', { contentLength: 200 });
          s.bridge.send(ch, 'Progress', { chunkLength: 50 });
          expect(get(updateProgress)).toBe(25);
          expect(get(startPhase)).toBe('updating');
          s.bridge.send(ch, 'Finished');
          expect(get(startPhase)).toBe('installing'); // the progress dialog closes
          resolve(null);
        }),
      'plugin:process|restart': () => null
    });
    await startApp(s.deps);
    expect(s.bridge.commands()).toEqual([CHECK, 'plugin:updater|download_and_install', 'plugin:process|restart']);
    expect(s.bridge.argsOf('plugin:updater|download_and_install')?.rid).toBe(7);
  });

  it('a failed install closes the progress dialog and offers the failed check choices', async () => {
    const s = setup({
      [CHECK]: () => ({ rid: 1 }),
      'plugin:updater|download_and_install': () => {
        throw 'signature mismatch';
      }
    });
    await startApp(s.deps);
    expect(get(startPhase)).toBe('checkFailed');
    expect(s.bridge.commands()).not.toContain(SPAWN);
    expect(s.bridge.commands()).not.toContain('plugin:process|restart');
  });

  it('three failed checks leave the failure dialog and no service', async () => {
    const s = setup({
      [CHECK]: () => {
        throw 'offline';
      }
    });
    const done = startApp(s.deps);
    await s.clock.advance(4000);
    await done;
    expect(get(startPhase)).toBe('checkFailed');
    expect(s.bridge.commands()).not.toContain(SPAWN);
  });

  it('starts the service, grants its folder before the origin and reads the lines in order', async () => {
    const s = setup({
      [CHECK]: () => null,
      allow_asset_scope: () => null,
      allow_dir: () => null
    });
    const done = startApp(s.deps);
    await flush();
    expect(get(startPhase)).toBe('starting');
    expect(s.bridge.argsOf(SPAWN)).toMatchObject({
      program: 'binaries/vellmark',
      args: ['i'],
      options: { sidecar: true }
    });
    s.out('初始化缓存');
    expect(get(s.stores.wsLog)).toBe('初始化缓存');
    s.out('Using cache /tmp/mrv99');
    s.out('GPU Models: ["Card A"]');
    s.out('nv driver too low');
    s.out('Secret ' + SECRET);
    // The secret is not shown.
    expect(get(s.stores.wsLog)).toBe('nv driver too low');
    expect(get(s.stores.wsSecret)).toBe('');
    s.out('Running on [::]:40001');
    await done;
    expect(get(s.stores.wsSecret)).toBe(SECRET);
    expect(s.bridge.commands()).toEqual([CHECK, SPAWN, 'allow_asset_scope', 'allow_dir']);
    expect(s.bridge.argsOf('allow_dir')).toEqual({ path: '/tmp/mrv99' });
    expect(get(s.stores.cacheDirPath)).toBe('/tmp/mrv99');
    expect(get(s.stores.gpuModels)).toEqual(['Card A']);
    expect(get(s.stores.wsOrigin)).toBe('ws://localhost:40001');
    expect(get(startPhase)).toBe('started');
    expect(s.notices()).toBe(1);
    // After the start: the log follows, the notice still opens, errors change nothing else.
    s.out('nv driver too low');
    s.bridge.send(s.channel(), 'Stderr', 'late warning');
    expect(s.notices()).toBe(2);
    expect(get(s.stores.wsLog)).toBe('late warning');
    expect(get(s.stores.wsOrigin)).toBe('ws://localhost:40001');
    expect(s.reported).toEqual([]);
    // A second start (the home page shown again) checks nothing.
    await startApp(s.deps);
    expect(s.bridge.commands().filter((c) => c === CHECK)).toHaveLength(1);
  });

  it('a service that ends is started again: new folder grants, new secret and origin, notices once', async () => {
    const s = setup({ [CHECK]: () => null, allow_asset_scope: () => null, allow_dir: () => null });
    const done = startApp(s.deps);
    await flush();
    const lines = (port: number, dir: string) => [
      'Using cache ' + dir,
      'Failed to get GPU: none',
      'nv driver too low',
      'Secret ' + SECRET.replace('0', String(port % 10)),
      'Running on [::]:' + port
    ];
    for (const line of lines(40001, '/tmp/mrv1')) s.out(line);
    await done;
    expect(s.spawns()).toBe(1);
    s.bridge.send(s.channel(), 'Terminated', { code: null, signal: 9 });
    // The dead service's secret is dropped at once; its origin stays until the new one runs.
    expect(get(s.stores.wsSecret)).toBe('');
    expect(get(s.stores.wsOrigin)).toBe('ws://localhost:40001');
    await flush();
    expect(s.spawns()).toBe(2);
    expect(s.latest()).not.toBe(s.channel());
    for (const line of lines(40002, '/tmp/mrv2')) s.bridge.send(s.latest(), 'Stdout', line);
    await flush();
    expect(get(s.stores.wsOrigin)).toBe('ws://localhost:40002');
    expect(get(s.stores.wsSecret)).toBe(SECRET.replace('0', '2'));
    expect(get(s.stores.cacheDirPath)).toBe('/tmp/mrv2');
    expect(s.bridge.calls.filter(([c]) => c === 'allow_dir').map(([, a]) => a.path)).toEqual(['/tmp/mrv1', '/tmp/mrv2']);
    expect(s.bridge.calls.filter(([c]) => c === 'allow_asset_scope').map(([, a]) => a.path)).toEqual(['/tmp/mrv1', '/tmp/mrv2']);
    // The notice and the failure line of the second start are not shown again.
    expect(s.notices()).toBe(1);
    expect(s.reported.map((r) => (r instanceof Error ? r.message : String(r)))).toEqual([
      '未检测到显卡型号，无法使用GPU加速（不影响使用）'
    ]);
    expect(get(startPhase)).toBe('started');
    // The first service's channel is no longer listened to.
    s.bridge.send(s.channel(), 'Terminated', { code: null, signal: 9 });
    await flush();
    expect(s.spawns()).toBe(2);
  });

  it('a start that only answered for a running service is not started again when it exits', async () => {
    const s = setup({ [CHECK]: () => null });
    const done = startApp(s.deps);
    await flush();
    s.out('Another instance of the program is already running.');
    s.out('Secret ' + SECRET);
    s.out('Running on [::]:40005');
    await done;
    s.bridge.send(s.channel(), 'Terminated', { code: 0, signal: null });
    await flush();
    expect(s.spawns()).toBe(1);
    expect(get(s.stores.wsSecret)).toBe(SECRET);
    expect(get(s.stores.wsOrigin)).toBe('ws://localhost:40005');
  });

  it('a service that ends three times within a minute is not started a fourth time; the end is shown', async () => {
    const s = setup({ [CHECK]: () => null });
    const done = startApp(s.deps);
    await flush();
    const run = (port: number) => {
      s.bridge.send(s.latest(), 'Stdout', 'Secret ' + SECRET);
      s.bridge.send(s.latest(), 'Stdout', 'Running on [::]:' + port);
    };
    run(40010);
    await done;
    for (let i = 1; i <= 3; i++) {
      await s.clock.advance(10_000);
      s.bridge.send(s.latest(), 'Terminated', { code: null, signal: 9 });
      await flush();
      if (i < 3) run(40010 + i);
      await flush();
    }
    expect(s.spawns()).toBe(3);
    expect(get(startPhase)).toBe('startFailed');
    expect(s.reported.map((r) => (r as Error).message)).toEqual([
      '媒体服务接连意外停止，已不再自动启动。请关闭 Morvane 后重新启动。\n（最后一次：进程被信号 9 结束）'
    ]);
    expect(get(s.stores.wsSecret)).toBe('');
  });

  it('a service killed, then killed twice while it is being started again: the alert says the last end in words', async () => {
    const s = setup({ [CHECK]: () => null });
    const done = startApp(s.deps);
    await flush();
    s.bridge.send(s.latest(), 'Stdout', 'Secret ' + SECRET);
    s.bridge.send(s.latest(), 'Stdout', 'Running on [::]:40020');
    await done;
    s.bridge.send(s.latest(), 'Terminated', { code: null, signal: 9 });
    await flush();
    for (let i = 0; i < 2; i++) {
      await s.clock.advance(1000);
      // Killed before it announced its address.
      s.bridge.send(s.latest(), 'Terminated', { code: null, signal: 9 });
      await flush();
    }
    expect(s.spawns()).toBe(3);
    expect(get(startPhase)).toBe('startFailed');
    expect(s.reported.map((r) => (r as Error).message)).toEqual([
      '媒体服务接连意外停止，已不再自动启动。请关闭 Morvane 后重新启动。\n（最后一次启动失败：进程被信号 9 结束）'
    ]);
  });

  // Each case: what happens after the spawn, and the message the user is shown.
  it.each([
    ['a line on standard error', (s: ReturnType<typeof setup>) => s.bridge.send(s.channel(), 'Stderr', 'cleanup failed'), 'cleanup failed'],
    ['an exit with status 1', (s: ReturnType<typeof setup>) => s.bridge.send(s.channel(), 'Terminated', { code: 1, signal: null }), '{"code":1,"signal":null}'],
    ['an exit with status 0 before the address', (s: ReturnType<typeof setup>) => {
      s.out('Running on ');
      s.bridge.send(s.channel(), 'Terminated', { code: 0, signal: null });
    }, '{"code":0,"signal":null}'],
    ['an end by a signal', (s: ReturnType<typeof setup>) => s.bridge.send(s.channel(), 'Terminated', { code: null, signal: 9 }), '{"code":null,"signal":9}'],
    ['an address without a secret', (s: ReturnType<typeof setup>) => s.out('Running on [::]:40002'), NO_SECRET_MESSAGE],
    ['a secret line of another form', (s: ReturnType<typeof setup>) => {
      s.out('Secret ' + SECRET.toUpperCase());
      s.out('Running on [::]:40003');
    }, NO_SECRET_MESSAGE],
    ['a spawn error event', (s: ReturnType<typeof setup>) => s.bridge.send(s.channel(), 'Error', 'exec format error'), 'exec format error'],
    ['a refused asset grant', (s: ReturnType<typeof setup>) => {
      s.bridge.answers.allow_asset_scope = () => {
        throw 'path not allowed';
      };
      s.out('Using cache /tmp/mrv1');
    }, 'path not allowed']
  ])('a failed start by %s is shown and keeps the start screen', async (_name, act, message) => {
    const s = setup({ [CHECK]: () => null, allow_asset_scope: () => null, allow_dir: () => null });
    const done = startApp(s.deps);
    await flush();
    act(s);
    await flush();
    s.out('Secret ' + SECRET);
    s.out('Running on [::]:1'); // too late: the start is settled
    await done;
    expect(get(startPhase)).toBe('startFailed');
    expect(get(s.stores.wsOrigin)).toBe('');
    expect(get(s.stores.wsSecret)).toBe('');
    expect(s.reported).toHaveLength(1);
    expect((s.reported[0] as Error).message).toBe(message);
  });

  it('a refused spawn fails the start with its text', async () => {
    const s = setup({ [CHECK]: () => null });
    s.bridge.answers[SPAWN] = () => {
      throw 'failed to start binaries/vellmark: not found';
    };
    await startApp(s.deps);
    expect(get(startPhase)).toBe('startFailed');
    expect((s.reported[0] as Error).message).toBe('failed to start binaries/vellmark: not found');
  });

  it('failures that are not start failures are shown while the start goes on', async () => {
    const s = setup({
      [CHECK]: () => null,
      allow_asset_scope: () => null,
      allow_dir: () => {
        throw 'dir refused';
      }
    });
    const done = startApp(s.deps);
    await flush();
    s.out('Using cache /tmp/mrv2');
    s.out('Failed to get GPU: x');
    s.out('nv hardware incompetent');
    s.out('GPU Models: {broken');
    s.out('Secret ' + SECRET);
    s.out('Running on [::]:5');
    await done;
    expect(get(startPhase)).toBe('started');
    expect(get(s.stores.gpuModels)).toEqual(['未识别']);
    const texts = s.reported.map((r) => (r instanceof Error ? r.message : String(r)));
    expect(texts).toContain('dir refused');
    expect(texts).toContain('未检测到显卡型号，无法使用GPU加速（不影响使用）');
    expect(texts).toContain('显卡配置过低，无法使用GPU加速（不影响使用）');
    expect(texts).toHaveLength(4);
  });

  it('outside the application nothing starts', async () => {
    const s = setup({});
    await startApp({ ...s.deps, native: () => false });
    expect(get(startPhase)).toBe('unavailable');
    expect(s.bridge.calls).toEqual([]);
  });
});
