// A hook for the application's end-to-end tests, installed only while WebDriver controls
// the web view (navigator.webdriver; the application passes that on only when started
// with "--automation"). The tests run a job through the same path a tool page takes
// (`runJob` over the job channel, its failure through `handleJobError` into the job-failure
// dialogs, mounted here once as a page would), set the export folder as the folder chooser
// would, and read the feature tests the tool pages rely on.
import { mount } from 'svelte';
import { get } from 'svelte/store';
import { wsOrigin } from '../startup/stores';
import ErrorDialogs from '../job/ErrorDialogs.svelte';
import { runJob, type JobOutcome } from '../job/runJob';
import { setExportFolder } from '../export/folder';
import { canvasFilterSupported } from '../kit/canvas';
import { pitchProperty } from '../kit/player/media';

export interface AutomationHook {
  /** Runs one job on the media service (route and request as a tool page sends them). */
  runJob(route: string, request: unknown): Promise<JobOutcome<unknown>>;
  /** Sets the export folder as the folder chooser does (admitted, stored, published). */
  setExportFolder(path: string): Promise<void>;
  /** What the tool pages found out about the web view by feature tests. */
  webViewFeatures(): { canvasFilter: boolean; pitchProperty: string | null };
  /** The media service's job origin ("ws://localhost:<port>"), empty before it runs. */
  mediaServiceOrigin(): string;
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
    },
    setExportFolder,
    mediaServiceOrigin: () => get(wsOrigin),
    webViewFeatures: () => ({
      canvasFilter: canvasFilterSupported(),
      pitchProperty: pitchProperty(document.createElement('video'))
    })
  };
}
