// The update check at start: up to three attempts 2000 ms apart, each ended after a
// time limit; a found update is downloaded and installed at once, then the application
// restarts.
import { errorText } from '../native';
import { asChannelMessage, channelName, type StartBridge } from './bridge';
import { sleep, withTimeout, type Clock } from './clock';

export const UPDATE_ATTEMPTS = 3;
export const UPDATE_RETRY_DELAY_MS = 2000;
/** An attempt that has no answer after this long counts as failed. */
export const UPDATE_ATTEMPT_TIMEOUT_MS = 15000;

/** The updater's description of a newer version. */
export interface UpdateInfo {
  rid?: number;
  version?: string;
  currentVersion?: string;
  body?: string | null;
  [key: string]: unknown;
}

export type CheckOutcome =
  | { kind: 'none' }
  | { kind: 'found'; update: UpdateInfo }
  | { kind: 'failed'; error: string };

export interface CheckOptions {
  bridge: StartBridge;
  clock: Clock;
  log?: (...args: unknown[]) => void;
  attempts?: number;
  retryDelayMs?: number;
  timeoutMs?: number;
}

/** Asks the updater whether a newer version exists (retrying failed attempts). */
export async function checkForUpdate(o: CheckOptions): Promise<CheckOutcome> {
  const attempts = o.attempts ?? UPDATE_ATTEMPTS;
  const timeout = o.timeoutMs ?? UPDATE_ATTEMPT_TIMEOUT_MS;
  const log = o.log ?? ((...a: unknown[]) => console.error(...a));
  let last = '';
  for (let attempt = 1; attempt <= attempts; attempt++) {
    try {
      const answer = await withTimeout(
        o.clock,
        o.bridge.invoke('plugin:updater|check', {}),
        timeout,
        `no answer within ${timeout} ms`
      );
      if (answer && typeof answer === 'object') return { kind: 'found', update: answer as UpdateInfo };
      return { kind: 'none' };
    } catch (err) {
      last = errorText(err);
      log(`Update check attempt ${attempt} failed:`, last);
      if (attempt < attempts) await sleep(o.clock, o.retryDelayMs ?? UPDATE_RETRY_DELAY_MS);
    }
  }
  return { kind: 'failed', error: last };
}

/** Download progress from the installer's events. */
export class DownloadProgress {
  downloaded = 0;
  total = 0;
  finished = false;

  /** Takes one "Started", "Progress" or "Finished" event. */
  take(kind: string, data: unknown): void {
    const d = (data && typeof data === 'object' ? data : {}) as { contentLength?: unknown; chunkLength?: unknown };
    if (kind === 'Started') {
      this.total = typeof d.contentLength === 'number' && d.contentLength > 0 ? d.contentLength : 0;
    } else if (kind === 'Progress') {
      if (typeof d.chunkLength === 'number' && d.chunkLength > 0) this.downloaded += d.chunkLength;
    } else if (kind === 'Finished') {
      this.finished = true;
    }
  }

  /** Downloaded ÷ total × 100 (0 while the total is unknown), at most 100. */
  get percent(): number {
    if (this.total <= 0) return 0;
    return Math.min(100, (this.downloaded / this.total) * 100);
  }
}

export interface InstallOptions {
  bridge: StartBridge;
  update: UpdateInfo;
  /** Progress in percent after every event. */
  onProgress?: (percent: number) => void;
  /** The download is complete (the installer's "Finished"). */
  onFinished?: () => void;
}

/**
 * Downloads and installs the update, then restarts the application. Rejects with the
 * installer's error text when the download or installation fails.
 */
export async function installUpdate(o: InstallOptions): Promise<void> {
  const progress = new DownloadProgress();
  const channel = channelName('updater:download');
  const unlisten = await o.bridge.listen(channel, (payload) => {
    const m = asChannelMessage(payload);
    if (!m) return;
    progress.take(m.event, m.data);
    o.onProgress?.(progress.percent);
    if (m.event === 'Finished') o.onFinished?.();
  });
  try {
    const args: Record<string, unknown> = { onEvent: channel };
    if (typeof o.update.rid === 'number') args.rid = o.update.rid;
    await o.bridge.invoke('plugin:updater|download_and_install', args);
  } finally {
    unlisten();
  }
  await o.bridge.invoke('plugin:process|restart', {});
}
