// Every job failure ends here: the progress dialogs close and the error bus raises the
// event of the failure, which the page's <ErrorDialogs> turns into its dialog. The job
// itself is not ended: the calling page decides whether its run stops.
import { errorBus } from '../buses';
import { briefProgressDialog, progressDialog } from '../ui/progress';
import { errorEventOf } from './errors';

/**
 * `subject`: the file the job was about; a failure that names no file of its own is
 * shown with it.
 */
export function handleJobError(payload: unknown, subject = ''): void {
  progressDialog.close();
  briefProgressDialog.close();
  const raise = errorEventOf(payload);
  if (!raise) return;
  if (subject) {
    const error = raise.error as { path?: string };
    if (raise.event === 'Simple' || raise.event === 'InputNotFound' || raise.event === 'NoSpace' || raise.event === 'OutOfMemory') {
      if (!error.path) error.path = subject;
    }
  }
  (errorBus.emit as (event: string, value: unknown) => void)(raise.event, raise.error);
}

/** Raises a page-side failure (for example "AssetCountError") like a job's. */
export function raiseError(payload: { name: string } & Record<string, unknown>): void {
  handleJobError(payload);
}
