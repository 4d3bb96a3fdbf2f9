import { describe, expect, it } from 'vitest';
import { FakeClock, flush } from '../testing/fakes';
import {
  GAVE_UP_MESSAGE,
  gaveUpMessage,
  MOST_DETAIL_CHARS,
  MOST_ENDS_IN_WINDOW,
  RESTART_WINDOW_MS,
  ServiceSupervisor,
  type ServiceEnd
} from './supervise';
import { ServiceStartError, type RunningService } from './service';

const KILLED: ServiceEnd = { code: null, signal: 9 };

// A supervisor over a fake starter: each start is answered by the plan ("ok" runs, "fail"
// is a failed start), and the test ends the running service with `end()`.
function setup(plan: Array<'ok' | 'fail'> = []) {
  const clock = new FakeClock();
  const starts: Array<(end: ServiceEnd) => void> = [];
  const published: RunningService[] = [];
  const events: string[] = [];
  const givenUp: unknown[] = [];
  const s = new ServiceSupervisor({
    start: (onEnd) => {
      const n = starts.length;
      starts.push(onEnd);
      events.push('start');
      if ((plan[n] ?? 'ok') === 'fail') return Promise.reject(new Error('start ' + n + ' failed'));
      return Promise.resolve({ origin: 'ws://localhost:' + (4000 + n), secret: 's' + n });
    },
    now: () => clock.now,
    clock,
    publish: (service) => {
      published.push(service);
      events.push('publish ' + service.origin);
    },
    forget: () => events.push('forget'),
    giveUp: (reason) => {
      givenUp.push(reason);
      events.push('give up');
    },
    log: () => {}
  });
  // Ends the service started last.
  const end = (how: ServiceEnd = KILLED) => starts[starts.length - 1](how);
  return { s, clock, starts, published, events, givenUp, end };
}

describe('the media service started again', () => {
  it('an end starts a new service whose origin and secret the pages take', async () => {
    const t = setup();
    await t.s.begin();
    expect(t.s.generation).toBe(1);
    t.end();
    expect(t.s.state).toBe('restarting');
    await flush();
    expect(t.events).toEqual(['start', 'publish ws://localhost:4000', 'forget', 'start', 'publish ws://localhost:4001']);
    expect(t.published[1]).toEqual({ origin: 'ws://localhost:4001', secret: 's1' });
    expect(t.s.state).toBe('running');
    expect(t.s.generation).toBe(2);
  });

  // Each case: when the ends come (ms after the start), how the restarts go, and whether
  // restarting stops at the last end, with how many starts in all.
  it.each([
    ['three ends within a minute stop it', [0, 1000, 2000], [], true, 3],
    ['three ends spread over more than a minute go on', [0, 40_000, 70_000], [], false, 4],
    ['two ends, then a third after the window', [0, 1000, RESTART_WINDOW_MS + 1000], [], false, 4],
    ['an end and two failed restarts stop it', [0], ['ok', 'fail', 'fail'], true, 3],
    ['an end and one failed restart go on', [0], ['ok', 'fail', 'ok'], false, 3]
  ] as Array<[string, number[], Array<'ok' | 'fail'>, boolean, number]>)('%s', async (_name, ends, plan, stops, starts) => {
    const t = setup(plan);
    await t.s.begin();
    for (const at of ends) {
      await t.clock.advance(at - t.clock.now);
      if (t.s.state !== 'running') break;
      t.end();
      await flush();
    }
    expect(t.s.state).toBe(stops ? 'stopped' : 'running');
    expect(t.starts).toHaveLength(starts);
    expect(t.givenUp).toHaveLength(stops ? 1 : 0);
    // Once stopped, nothing starts any more.
    if (stops) {
      t.starts[0](KILLED);
      t.starts[t.starts.length - 1](KILLED);
      await flush();
      expect(t.starts).toHaveLength(starts);
    }
  });

  it('gives up with the way the last service ended', async () => {
    const t = setup();
    await t.s.begin();
    for (let i = 0; i < MOST_ENDS_IN_WINDOW; i++) {
      t.end({ code: null, signal: 9 });
      await flush();
    }
    expect(t.givenUp).toEqual([{ code: null, signal: 9 }]);
    expect(t.events.filter((e) => e === 'start')).toHaveLength(MOST_ENDS_IN_WINDOW);
  });

  it('an end reported again, or by an earlier service, starts nothing more', async () => {
    const t = setup();
    await t.s.begin();
    const first = t.starts[0];
    first(KILLED);
    await flush();
    first(KILLED);
    await flush();
    expect(t.starts).toHaveLength(2);
    expect(t.s.state).toBe('running');
  });

  it('a job asked for during the restart waits for the new service', async () => {
    let finish!: (s: RunningService) => void;
    const clock = new FakeClock();
    let n = 0;
    const ends: Array<(e: ServiceEnd) => void> = [];
    const s = new ServiceSupervisor({
      start: (onEnd) => {
        ends.push(onEnd);
        if (n++ === 0) return Promise.resolve({ origin: 'ws://localhost:1', secret: 'a' });
        return new Promise((resolve) => (finish = resolve));
      },
      now: () => clock.now,
      clock,
      publish: () => {},
      forget: () => {},
      giveUp: () => {},
      log: () => {}
    });
    await s.begin();
    expect(await Promise.race([s.ready().then(() => 'ready'), flush().then(() => 'waiting')])).toBe('ready');
    ends[0](KILLED);
    let ready = false;
    s.ready().then(() => (ready = true));
    await flush();
    expect(ready).toBe(false);
    finish({ origin: 'ws://localhost:2', secret: 'b' });
    await flush();
    expect(ready).toBe(true);
  });

  // A job that failed to connect just before the end was noticed tries again on the new
  // service; without an end it fails as before, after a short wait.
  it.each([
    ['the end is noticed 300 ms later', 300, true],
    ['no end is noticed', null, false]
  ] as Array<[string, number | null, boolean]>)('replacedSince: %s', async (_name, endAt, replaced) => {
    const t = setup();
    await t.s.begin();
    let answer: boolean | undefined;
    t.s.replacedSince(t.s.generation, 2000).then((r) => (answer = r));
    if (endAt !== null) {
      await t.clock.advance(endAt);
      t.end();
    }
    await t.clock.advance(2100);
    expect(answer).toBe(replaced);
  });
});

describe('the message after restarting has stopped', () => {
  const long = '错'.repeat(MOST_DETAIL_CHARS + 50);
  // Each case: the reason restarting stopped, and the second line shown under the message.
  it.each([
    ['killed', { code: null, signal: 9 }, '（最后一次：进程被信号 9 结束）'],
    ['ended by a named signal', { code: null, signal: 'SIGSEGV' }, '（最后一次：进程被信号 SIGSEGV 结束）'],
    ['exited with a status', { code: 1, signal: null }, '（最后一次：进程退出，退出码 1）'],
    ['exited without a word', { code: 0, signal: null }, '（最后一次：进程退出，退出码 0）'],
    // A restart whose process ended before its address: the start's record, said in words.
    ['a restart killed', new ServiceStartError('{"code":null,"signal":9}', { code: null, signal: 9 }),
      '（最后一次启动失败：进程被信号 9 结束）'],
    ['a restart ended by a named signal', new ServiceStartError('{"code":null,"signal":"SIGKILL"}', { code: null, signal: 'SIGKILL' }),
      '（最后一次启动失败：进程被信号 SIGKILL 结束）'],
    ['a restart that exited with a status', new ServiceStartError('{"code":1,"signal":null}', { code: 1, signal: null }),
      '（最后一次启动失败：进程退出，退出码 1）'],
    ['a restart that exited with status 0 before its address', new ServiceStartError('{"code":0,"signal":null}', { code: 0, signal: null }),
      '（最后一次启动失败：进程退出，退出码 0）'],
    ['a restart that ended in an unknown way', new ServiceStartError('{"code":null,"signal":null}', { code: null, signal: null }),
      '（最后一次启动失败：进程在启动完成前结束）'],
    ['a restart refused by a line on standard error', new ServiceStartError('cleanup failed'), '（最后一次启动失败：cleanup failed）'],
    ['a failed start again', new Error('2024/01/01 10:00:00 listen tcp :0: too many open files'),
      '（最后一次启动失败：2024/01/01 10:00:00 listen tcp :0: too many open files）'],
    ['a failed start with a bare text over lines', 'line one\n  line two', '（最后一次启动失败：line one line two）'],
    ['a very long reason', new Error(long), `（最后一次启动失败：${'错'.repeat(MOST_DETAIL_CHARS)}…）`]
  ])('%s', (_name, reason, detail) => {
    const text = gaveUpMessage(reason);
    const lines = text.split('\n');
    expect(lines).toEqual([GAVE_UP_MESSAGE, detail]);
    // Words, not a record: what happened and what to do come first.
    expect(lines[0]).toContain('媒体服务');
    expect(lines[0]).toContain('重新启动');
    expect(text).not.toContain('{');
  });

  it.each([
    ['nothing known of the end', { code: null, signal: null }],
    ['no reason', undefined],
    ['an empty reason', new Error('  ')]
  ])('%s: the message alone', (_name, reason) => {
    expect(gaveUpMessage(reason)).toBe(GAVE_UP_MESSAGE);
  });
});
