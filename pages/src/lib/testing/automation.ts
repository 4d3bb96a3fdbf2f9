// A hook for the application's end-to-end tests, installed only while WebDriver controls
// the web view (navigator.webdriver; the application passes that on only when started
// with "--automation"). No page sends a job yet, so the tests run one through the same
// path a tool page takes: `runJob` over the job channel, its failure through
// `handleJobError` into the job-failure dialogs, mounted here once as a page would.
import { mount } from 'svelte';
import ErrorDialogs from '../job/ErrorDialogs.svelte';
import { runJob, type JobOutcome } from '../job/runJob';

export interface AutomationHook {
  /** Runs one job on the media service (route and request as a tool page sends them). */
  runJob(route: string, request: unknown): Promise<JobOutcome<unknown>>;
}

declare global {
  interface Window {
    __morvaneAutomation?: AutomationHook;
  }
}

let dialogs: ReturnType<typeof mount> | null = null;

export function installAutomationHook(): void {
  if (typeof window === 'undefined' || !navigator.webdriver || window.__morvaneAutomation) return;
  window.__morvaneAutomation = {
    runJob(route, request) {
      if (!dialogs) dialogs = mount(ErrorDialogs, { target: document.body });
      return runJob(route, request);
    }
  };
}
