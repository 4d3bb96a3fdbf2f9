// A hook for the application's end-to-end tests, installed only while WebDriver controls
// the web view (navigator.webdriver; the application passes that on only when started
// with "--automation"). No page sends a job yet, so the tests run one through the same
// path a tool page takes: `runJob` over the job channel, its failure through
// `handleJobError` into the job-failure dialogs, mounted here once as a page would.
import { flushSync, mount } from 'svelte';
import type { BriefProgress, Progress } from '../buses';
import ErrorDialogs from '../job/ErrorDialogs.svelte';
import { runJob, type JobOutcome } from '../job/runJob';
import BriefProgressDialog from '../ui/BriefProgressDialog.svelte';
import ProgressDialog from '../ui/ProgressDialog.svelte';
import { briefProgressDialog, progressDialog } from '../ui/progress';

export interface AutomationHook {
  /** Runs one job on the media service (route and request as a tool page sends them). */
  runJob(route: string, request: unknown): Promise<JobOutcome<unknown>>;
  /** Shows the progress dialog with a payload, or closes it (null). */
  progress(payload: Progress | null): void;
  /** Shows the brief progress dialog with a payload, or closes it (null). */
  briefProgress(payload: BriefProgress | null): void;
}

declare global {
  interface Window {
    __morvaneAutomation?: AutomationHook;
  }
}

let dialogs: ReturnType<typeof mount> | null = null;
// Mounted on first use only: a page that runs jobs mounts its own.
let progressDialogs: ReturnType<typeof mount>[] | null = null;
function mountProgressDialogs(): void {
  if (progressDialogs) return;
  progressDialogs = [ProgressDialog, BriefProgressDialog].map((c) => mount(c, { target: document.body }));
  flushSync(); // their bus subscriptions are made on mount
}

export function installAutomationHook(): void {
  if (typeof window === 'undefined' || !navigator.webdriver || window.__morvaneAutomation) return;
  window.__morvaneAutomation = {
    runJob(route, request) {
      if (!dialogs) dialogs = mount(ErrorDialogs, { target: document.body });
      return runJob(route, request);
    },
    progress(payload) {
      mountProgressDialogs();
      if (payload) progressDialog.update(payload);
      else progressDialog.close();
    },
    briefProgress(payload) {
      mountProgressDialogs();
      if (payload) briefProgressDialog.update(payload);
      else briefProgressDialog.close();
    }
  };
}
