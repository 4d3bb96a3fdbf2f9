// One job step in the order every tool page uses: connect, listen, send the request,
// wait for "success" or "error". A failure is shown through `handleJobError` (the
// page's <ErrorDialogs>) and answered as `{ ok: false }`, so the page decides whether
// its batch goes on. A socket that cannot be opened rejects (the global handlers show it).
import { handleJobError } from './handleJobError';
import { JobChannel, type SocketFactory } from './JobChannel';
import { jobSubject } from './subject';
import { activeSupervisor } from '../startup/supervise';

/**
 * How long a job that could not connect waits for the end of the media service to be
 * noticed (the service is then started again and the job tries once more).
 */
export const SERVICE_END_NOTICE_MS = 2000;

export type JobOutcome<T> = { ok: true; payload: T } | { ok: false; payload: unknown };

export interface RunJobOptions {
  /** Each "progress" payload (for example `progressDialog.update`). */
  onProgress?: (payload: unknown) => void;
  /** Test seams. */
  origin?: string;
  secret?: string;
  createSocket?: SocketFactory;
}

export async function runJob<T = unknown>(
  route: string,
  request: unknown,
  options: RunJobOptions = {}
): Promise<JobOutcome<T>> {
  // Taken before the first wait: the file this job is about while it is started.
  const subject = jobSubject();
  // A job asked for while the media service is being started again goes to the new one.
  const supervisor = options.origin === undefined ? activeSupervisor() : null;
  if (supervisor) await supervisor.ready();
  const open = () =>
    new JobChannel({
      origin: options.origin,
      secret: options.secret,
      createSocket: options.createSocket
    });
  let channel = open();
  const generation = supervisor?.generation ?? 0;
  try {
    await channel.connect(route);
  } catch (err) {
    // The service may have just ended: once the new one runs, the job goes there.
    if (!supervisor || !(await supervisor.replacedSince(generation, SERVICE_END_NOTICE_MS))) throw err;
    channel = open();
    await channel.connect(route);
  }
  return new Promise<JobOutcome<T>>((resolve) => {
    if (options.onProgress) channel.on('progress', (m) => options.onProgress!(m.payload));
    channel.once('success', (m) => {
      channel.disconnect();
      resolve({ ok: true, payload: m.payload as T });
    });
    channel.once('error', (m) => {
      channel.disconnect();
      handleJobError(m.payload, subject);
      resolve({ ok: false, payload: m.payload });
    });
    channel.request(request);
  });
}
