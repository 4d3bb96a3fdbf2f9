// Starting the media service: the side program "binaries/vellmark" with the one
// argument "i", whose standard output is read line by line until it announces its
// address, after its secret ("Secret <hex>", the line before). The start is settled
// once: by "Running on", a line on standard error, an exit, a spawn failure or a refused
// asset-scope grant, whichever comes first. The secret is never shown or logged.
import type { Writable } from 'svelte/store';
import { errorText } from '../native';
import { asChannelMessage, channelName, type StartBridge } from './bridge';
import { matchServiceLine, parseGpuModels } from './lines';

export const SERVICE_PROGRAM = 'binaries/vellmark';
export const SERVICE_ARGS = ['i'];

export interface ServiceStores {
  wsLog: Writable<string>;
  cacheDirPath: Writable<string>;
  gpuModels: Writable<string[]>;
}

export interface ServiceOptions {
  bridge: StartBridge;
  stores: ServiceStores;
  /** A failure that does not stop the start (shown by the global handlers). */
  report: (reason: unknown) => void;
  /** "NvidiaDriverTooLow": the driver notice. */
  onDriverTooLow: () => void;
  log?: (...args: unknown[]) => void;
  /**
   * Called once when the service that started has ended (its process ended, or the
   * plug-in lost it). Not called for a start that failed, nor when the program only
   * answered for a service that was running already ("Another instance…").
   */
  onEnd?: (end: ProcessEnd) => void;
}

/** The first line of a start that found a service of this user running already. */
export const ANOTHER_INSTANCE = 'Another instance of the program is already running.';

/** Where the started media service takes jobs. */
export interface RunningService {
  /** "ws://localhost:" + port */
  origin: string;
  /** The secret every job connection offers. */
  secret: string;
}

export const NO_SECRET_MESSAGE = 'the media service announced no secret';

/** How the service's process ended: its exit status or the signal that ended it. */
export interface ProcessEnd {
  code: number | null;
  signal: unknown;
}

/**
 * A failed start; `message` is what the user is shown. `end` is set when the start failed
 * because the process ended before announcing its address: how it ended.
 */
export class ServiceStartError extends Error {
  readonly end?: ProcessEnd;
  constructor(message: string, end?: ProcessEnd) {
    super(message);
    this.name = 'ServiceStartError';
    if (end) this.end = end;
  }
}

/**
 * Spawns the media service and resolves with the origin of its job routes
 * ("ws://localhost:" + port) and its secret, or rejects with a ServiceStartError. Output
 * after the start still updates `wsLog` and still raises the driver notice.
 */
export function startMediaService(o: ServiceOptions): Promise<RunningService> {
  const log = o.log ?? ((...a: unknown[]) => console.error(...a));
  let settled = false;
  let started = false;
  let ended = false;
  let answeredForAnother = false;
  let unlisten: (() => void) | null = null;
  let secret = '';
  let resolveStart!: (service: RunningService) => void;
  let rejectStart!: (err: ServiceStartError) => void;
  const result = new Promise<RunningService>((resolve, reject) => {
    resolveStart = resolve;
    rejectStart = reject;
  });
  const succeed = (origin: string) => {
    if (settled) return;
    if (!secret) return fail(NO_SECRET_MESSAGE);
    settled = true;
    started = true;
    resolveStart({ origin, secret });
  };
  const fail = (message: string, end?: ProcessEnd) => {
    if (settled) return;
    settled = true;
    rejectStart(new ServiceStartError(message, end));
  };

  // The end of the process: a failed start before the address, the service's end after it.
  const end = (code: number | null, signal: unknown) => {
    if (ended) return;
    ended = true;
    unlisten?.();
    unlisten = null;
    if (started && !answeredForAnother) o.onEnd?.({ code, signal });
  };

  const onStdout = (line: string) => {
    if (!settled && line === ANOTHER_INSTANCE) answeredForAnother = true;
    const actions = matchServiceLine(line);
    // The secret's line is not shown.
    if (!actions.some((a) => a.kind === 'secret')) o.stores.wsLog.set(line);
    for (const action of actions) {
      switch (action.kind) {
        case 'secret':
          if (!settled) secret = action.secret;
          break;
        case 'running':
          succeed(action.origin);
          break;
        case 'cache': {
          const path = action.path;
          o.stores.cacheDirPath.set(path);
          o.bridge.invoke('allow_asset_scope', { path }).catch((err) => fail(errorText(err)));
          o.bridge.invoke('allow_dir', { path }).catch((err) => o.report(err));
          break;
        }
        case 'failure':
          o.report(new Error(action.message));
          break;
        case 'driverTooLow':
          o.onDriverTooLow();
          break;
        case 'gpuModels':
          try {
            o.stores.gpuModels.set(parseGpuModels(action.json));
          } catch (err) {
            o.report(err);
          }
          break;
      }
    }
  };

  const onMessage = (payload: unknown) => {
    const m = asChannelMessage(payload);
    if (!m) return;
    if (m.event === 'Stdout') {
      onStdout(typeof m.data === 'string' ? m.data : String(m.data ?? ''));
    } else if (m.event === 'Stderr') {
      const line = typeof m.data === 'string' ? m.data : String(m.data ?? '');
      o.stores.wsLog.set(line);
      fail(line);
    } else if (m.event === 'Terminated') {
      const d = (m.data && typeof m.data === 'object' ? m.data : {}) as { code?: unknown; signal?: unknown };
      const code = typeof d.code === 'number' ? d.code : null;
      const signal = d.signal ?? null;
      const text = JSON.stringify({ code, signal });
      if (code !== null && code > 0) log('service close', code, signal);
      // Any exit before the address was announced is a failed start; the end goes with
      // it, so that the restart's give-up alert can say it in words.
      fail(text, { code, signal });
      end(code, signal);
    } else if (m.event === 'Error') {
      log('service error', m.data);
      fail(errorText(m.data));
      end(null, null);
    }
  };

  (async () => {
    const channel = channelName('shell:vellmark');
    // Subscribed before the program starts, so no line is missed.
    const stop = await o.bridge.listen(channel, onMessage);
    if (ended) stop();
    else unlisten = stop;
    await o.bridge.invoke('plugin:shell|spawn', {
      program: SERVICE_PROGRAM,
      args: SERVICE_ARGS,
      options: { sidecar: true },
      onEvent: channel
    });
  })().catch((err) => {
    log('service error', err);
    fail(errorText(err));
  });

  return result;
}
