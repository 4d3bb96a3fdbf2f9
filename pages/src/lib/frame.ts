// The frame of the pages in one place: start-up, job channel and error dialogs, shared
// dialogs, stores and export folders, and the client of the maker's web service.
export { default as StartupGate } from './startup/StartupGate.svelte';
export { startApp, startPhase, updateProgress, type StartPhase } from './startup/start';
export { wsOrigin, wsLog, cacheDirPath, gpuModels } from './startup/stores';

export { JobChannel, type JobEventKind, type JobMessage } from './job/JobChannel';
export { handleJobError, raiseError } from './job/handleJobError';
export { runJob, type JobOutcome } from './job/runJob';
export { default as ErrorDialogs } from './job/ErrorDialogs.svelte';
export { default as MessageDialog } from './job/MessageDialog.svelte';
export { installGlobalHandlers, reportFailure, failureText } from './errors';

export { progressBus, resultBus, exportResultBus, errorBus, commonBus, openLoadAssetError } from './buses';
export type { Progress, BriefProgress, ExportResult, LoadAssetError, TaskListError } from './buses';

export { default as Modal } from './ui/Modal.svelte';
export { default as AlertStack } from './ui/AlertStack.svelte';
export { default as Toasts } from './ui/Toasts.svelte';
export { default as ProgressDialog } from './ui/ProgressDialog.svelte';
export { default as BriefProgressDialog } from './ui/BriefProgressDialog.svelte';
export { alerts, stack, type AlertOptions } from './ui/alerts';
export { toast, toasts } from './ui/toast';
export { progressDialog, briefProgressDialog } from './ui/progress';

export { default as ExportSuccessDialog } from './export/ExportSuccessDialog.svelte';
export { default as OutputModeChooser } from './export/OutputModeChooser.svelte';
export { exportSettings, type ExportSettings } from './export/settings.svelte';
export {
  exportFolder,
  setExportFolder,
  chooseExportFolder,
  checkExportFolder,
  requireExportFolder
} from './export/folder';
export {
  findCommonAncestor,
  commonAncestor,
  hierarchyFolder,
  hierarchyOutputDir,
  outputDirOf,
  type OutputMode
} from './export/paths';

export { apiUrl, accountApi, authorizedApi, accountToken, createAccountApi, downloadLinks } from './web/api';
export { platform, isNightly, appVersion, loadAppInfo } from './web/app';
export { openLink, openPath, contactSupport } from './web/links';
export { jsonStorage, hasEmoji } from './storage';
