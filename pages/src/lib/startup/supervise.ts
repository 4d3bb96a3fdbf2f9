// Keeping the media service running for the whole run of the application. When the
// service that was started ends (killed, out of memory), it is started again as at
// start-up, and the pages take the new address and secret; a job asked for meanwhile
// waits for it. When it keeps ending (MOST_ENDS_IN_WINDOW ends within RESTART_WINDOW_MS,
// counting the failed restarts), nothing is started any more: the jobs then fail to
// connect, as they do without a service.
//
// Free of the framework: the starter, the clock and the publishing are passed in.
import type { Clock } from './clock';
import { ServiceStartError, type ProcessEnd, type RunningService } from './service';

/** How the service's process ended: its exit status or the signal that ended it. */
export type ServiceEnd = ProcessEnd;

export const RESTART_WINDOW_MS = 60_000;
export const MOST_ENDS_IN_WINDOW = 3;

/** What the user is told when restarting has stopped: what happened and what to do. */
export const GAVE_UP_MESSAGE = '媒体服务接连意外停止，已不再自动启动。请关闭 Morvane 后重新启动。';
/** The longest reason of a failed start shown under it; a longer one is cut. */
export const MOST_DETAIL_CHARS = 200;

export function isServiceEnd(v: unknown): v is ServiceEnd {
  return !!v && typeof v === 'object' && 'code' in v && 'signal' in v && !(v instanceof Error);
}

/**
 * The message shown when restarting has stopped: GAVE_UP_MESSAGE, then, as a second line
 * in brackets, how the service last ended (the signal, or the exit status) or why it
 * could not be started again; only the first line when nothing is known.
 */
export function gaveUpMessage(reason: unknown): string {
  const detail = gaveUpDetail(reason);
  return detail ? `${GAVE_UP_MESSAGE}\n（${detail}）` : GAVE_UP_MESSAGE;
}

// The way a process ended, in words; empty when neither a signal nor a status is known.
function endWords({ code, signal }: ServiceEnd): string {
  if ((typeof signal === 'number' && Number.isFinite(signal)) || (typeof signal === 'string' && signal !== ''))
    return `进程被信号 ${signal} 结束`;
  if (typeof code === 'number' && Number.isFinite(code)) return `进程退出，退出码 ${code}`;
  return '';
}

function gaveUpDetail(reason: unknown): string {
  if (isServiceEnd(reason)) {
    const words = endWords(reason);
    return words ? `最后一次：${words}` : '';
  }
  // A restart whose process ended before it announced its address: the end in words, not
  // the record the first start's alert shows.
  if (reason instanceof ServiceStartError && reason.end && isServiceEnd(reason.end))
    return `最后一次启动失败：${endWords(reason.end) || '进程在启动完成前结束'}`;
  if (reason === undefined || reason === null) return '';
  let text = (reason instanceof Error ? reason.message : typeof reason === 'string' ? reason : String(reason)).trim();
  text = text.replace(/\s+/g, ' ');
  if (!text) return '';
  if ([...text].length > MOST_DETAIL_CHARS) text = [...text].slice(0, MOST_DETAIL_CHARS).join('') + '…';
  return `最后一次启动失败：${text}`;
}

export interface SupervisorDeps {
  /**
   * Starts one service; resolves once it runs, rejects when the start failed. `onEnd` is
   * called once, when the service that started has ended.
   */
  start(onEnd: (end: ServiceEnd) => void): Promise<RunningService>;
  /** Milliseconds on a steady clock. */
  now(): number;
  clock: Clock;
  /** Hands a started service to the pages (its secret before its origin). */
  publish(service: RunningService): void;
  /** The service has ended: what the pages hold of it is no longer of use. */
  forget(): void;
  /** Restarting has stopped: the service ended too often, or could not be started again. */
  giveUp(reason: unknown): void;
  log(...args: unknown[]): void;
}

export type SupervisorState = 'idle' | 'running' | 'restarting' | 'stopped';

export class ServiceSupervisor {
  #deps: SupervisorDeps;
  #state: SupervisorState = 'idle';
  // When the service ended (or a restart failed), within the last window.
  #ends: number[] = [];
  // Counts the services started; an end reported by an earlier one is stale.
  #started = 0;
  // Counts the services handed to the pages.
  #published = 0;
  #waiters: Array<() => void> = [];

  constructor(deps: SupervisorDeps) {
    this.#deps = deps;
  }

  get state(): SupervisorState {
    return this.#state;
  }

  /** How many services were handed to the pages so far. */
  get generation(): number {
    return this.#published;
  }

  /** The first start: resolves with the running service, or rejects as the start failed. */
  async begin(): Promise<RunningService> {
    const service = await this.#startOne();
    this.#running(service);
    return service;
  }

  /**
   * Resolves once no restart is under way: at once while the service runs (or after
   * restarting has stopped), else when the restart has settled.
   */
  ready(): Promise<void> {
    if (this.#state !== 'restarting') return Promise.resolve();
    return new Promise((resolve) => this.#waiters.push(resolve));
  }

  /**
   * For a job that could not connect to the service of generation `generation`: waits
   * up to `ms` for the end of that service to be noticed and for the restart to settle;
   * true when another service has been handed to the pages since (the job may try again).
   */
  async replacedSince(generation: number, ms: number): Promise<boolean> {
    const end = this.#deps.now() + ms;
    while (this.#published === generation && this.#state === 'running' && this.#deps.now() < end) {
      await new Promise<void>((resolve) => this.#deps.clock.setTimeout(resolve, 50));
    }
    await this.ready();
    return this.#published !== generation && this.#state === 'running';
  }

  #startOne(): Promise<RunningService> {
    const id = ++this.#started;
    return this.#deps.start((end) => this.#ended(id, end));
  }

  #running(service: RunningService): void {
    this.#published++;
    this.#state = 'running';
    this.#deps.publish(service);
    this.#wake();
  }

  #wake(): void {
    const waiters = this.#waiters;
    this.#waiters = [];
    for (const w of waiters) w();
  }

  // Notes an end (or a failed restart); false once too many fell within the window.
  #noteEnd(): boolean {
    const now = this.#deps.now();
    this.#ends = this.#ends.filter((t) => now - t < RESTART_WINDOW_MS);
    this.#ends.push(now);
    return this.#ends.length < MOST_ENDS_IN_WINDOW;
  }

  #ended(id: number, end: ServiceEnd): void {
    if (id !== this.#started || this.#state !== 'running') return;
    this.#deps.log('the media service ended', end.code, end.signal);
    this.#deps.forget();
    if (!this.#noteEnd()) return this.#stop(end);
    this.#state = 'restarting';
    void this.#restart();
  }

  async #restart(): Promise<void> {
    for (;;) {
      try {
        const service = await this.#startOne();
        this.#running(service);
        return;
      } catch (err) {
        this.#deps.log('the media service did not start again', err);
        if (!this.#noteEnd()) return this.#stop(err);
      }
    }
  }

  #stop(reason: unknown): void {
    this.#state = 'stopped';
    this.#deps.log('the media service ended', MOST_ENDS_IN_WINDOW, 'times within', RESTART_WINDOW_MS, 'ms: not started again');
    this.#wake();
    this.#deps.giveUp(reason);
  }
}

let active: ServiceSupervisor | null = null;

/** The supervisor of this web view's media service, once the start-up made one. */
export function activeSupervisor(): ServiceSupervisor | null {
  return active;
}

export function setActiveSupervisor(s: ServiceSupervisor | null): void {
  active = s;
}
