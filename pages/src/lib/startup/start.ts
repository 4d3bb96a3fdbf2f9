// The start of the pages, in two strict phases: the update check, then (only when there
// is no update) the media service. The home page runs it through <StartupGate>.
import { get, writable } from 'svelte/store';
import { commonBus } from '../buses';
import { reportFailure } from '../errors';
import { errorText, isNative } from '../native';
import { realBridge, type StartBridge } from './bridge';
import { realClock, type Clock } from './clock';
import { ServiceStartError, startMediaService, type ServiceStores } from './service';
import { gaveUpMessage, ServiceSupervisor, setActiveSupervisor } from './supervise';
import { cacheDirPath, gpuModels, wsLog, wsOrigin, wsSecret } from './stores';
import { checkForUpdate, installUpdate } from './update';

/**
 * Where the start stands:
 * "idle" (not begun) → "checking" → "checkFailed" (the failure dialog; also after a failed
 * update install) | "updating" (progress dialog) → "installing" (downloaded; ends in a
 * restart) | "starting" →
 * "started" | "startFailed". "unavailable": outside the application (nothing starts).
 */
export type StartPhase =
  | 'idle'
  | 'unavailable'
  | 'checking'
  | 'checkFailed'
  | 'updating'
  | 'installing'
  | 'starting'
  | 'started'
  | 'startFailed';

export const startPhase = writable<StartPhase>('idle');
/** The update download in percent (0 to 100). */
export const updateProgress = writable(0);

export interface StartDeps {
  bridge: StartBridge;
  clock: Clock;
  stores: ServiceStores & { wsOrigin: typeof wsOrigin; wsSecret: typeof wsSecret };
  report: (reason: unknown) => void;
  onDriverTooLow: () => void;
  log: (...args: unknown[]) => void;
  native: () => boolean;
  /** Milliseconds on a steady clock (how often the media service ended lately). */
  now: () => number;
}

export function defaultStartDeps(): StartDeps {
  return {
    bridge: realBridge,
    clock: realClock,
    stores: { wsOrigin, wsSecret, wsLog, cacheDirPath, gpuModels },
    report: reportFailure,
    onDriverTooLow: () => commonBus.emit('NvidiaDriverTooLow'),
    log: (...a) => console.error(...a),
    native: isNative,
    now: () => performance.now()
  };
}

let running: Promise<void> | null = null;

/**
 * Brings the system up once per web view: a second call while a start runs shares it,
 * and nothing is done again once the media service has started (a revisit of the home
 * page checks nothing).
 */
export function startApp(deps: Partial<StartDeps> = {}): Promise<void> {
  const d = { ...defaultStartDeps(), ...deps };
  if (get(d.stores.wsOrigin) !== '') {
    startPhase.set('started');
    return Promise.resolve();
  }
  const phase = get(startPhase);
  if (running && phase !== 'startFailed' && phase !== 'checkFailed') return running;
  running = runStart(d);
  return running;
}

async function runStart(d: StartDeps): Promise<void> {
  if (!d.native()) {
    startPhase.set('unavailable');
    return;
  }
  startPhase.set('checking');
  const outcome = await checkForUpdate({ bridge: d.bridge, clock: d.clock, log: d.log });
  if (outcome.kind === 'failed') {
    startPhase.set('checkFailed');
    return;
  }
  if (outcome.kind === 'found') {
    updateProgress.set(0);
    startPhase.set('updating');
    try {
      await installUpdate({
        bridge: d.bridge,
        update: outcome.update,
        onProgress: (p) => updateProgress.set(p),
        onFinished: () => startPhase.set('installing')
      });
    } catch (err) {
      // The progress dialog closes and the user gets the failed check's choices.
      d.log('Update install failed:', errorText(err));
      startPhase.set('checkFailed');
    }
    return;
  }
  startPhase.set('starting');
  // A service started again prints what the first one did: what it reports and the driver
  // notice are not shown again when they were shown before in this run.
  const shown = new Set<string>();
  let driverNoticeShown = false;
  let starts = 0;
  const supervisor = new ServiceSupervisor({
    start: (onEnd) => {
      const again = starts++ > 0;
      return startMediaService({
        bridge: d.bridge,
        stores: d.stores,
        report: (reason) => {
          const text = errorText(reason);
          if (again && shown.has(text)) return;
          shown.add(text);
          d.report(reason);
        },
        onDriverTooLow: () => {
          if (again && driverNoticeShown) return;
          driverNoticeShown = true;
          d.onDriverTooLow();
        },
        log: d.log,
        onEnd
      });
    },
    now: d.now,
    clock: d.clock,
    publish: (service) => {
      // The secret first: a set origin lets the pages start jobs.
      d.stores.wsSecret.set(service.secret);
      d.stores.wsOrigin.set(service.origin);
    },
    // The origin stays (the pages keep showing their content); no job uses it while the
    // service is being started again, and without a secret none would be admitted.
    forget: () => d.stores.wsSecret.set(''),
    // Shown as a failed start is: what happened and what to do, with the way the last
    // service ended (or why it did not start) as a second line.
    giveUp: (reason) => {
      startPhase.set('startFailed');
      d.report(new ServiceStartError(gaveUpMessage(reason)));
    },
    log: d.log
  });
  setActiveSupervisor(supervisor);
  try {
    await supervisor.begin();
    startPhase.set('started');
  } catch (err) {
    setActiveSupervisor(null);
    startPhase.set('startFailed');
    d.report(err);
  }
}

/** Test seam: forgets a start in progress. */
export function resetStartForTests(): void {
  running = null;
  setActiveSupervisor(null);
  startPhase.set('idle');
  updateProgress.set(0);
}
