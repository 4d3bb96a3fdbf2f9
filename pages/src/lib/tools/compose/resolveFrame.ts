// The DaVinci Resolve automation and the legacy join wired to the pages' frame: the account
// client of the web service, the export folder and its check, the per-run folder, the shared
// export settings, the progress dialog, the job runner and the export-success result.
import { get } from 'svelte/store';
import { resultBus } from '../../buses';
import { checkExportFolder, exportFolder as exportFolderStore } from '../../export/folder';
import { exportSettings } from '../../export/settings.svelte';
import { runJob } from '../../job/runJob';
import { cacheDirPath } from '../../startup/stores';
import { alerts } from '../../ui/alerts';
import { progressDialog } from '../../ui/progress';
import { authorizedApi } from '../../web/api';
import {
  LEGACY_JOIN_CONFIRM_TEXT,
  nativeResolveFiles,
  type ExportChoices,
  type LegacyJoinPorts,
  type ResolvePorts
} from './resolve';

/** The automation's ports in the running pages (tests give their own). */
export function resolvePorts(overrides: Partial<ResolvePorts> = {}): ResolvePorts {
  return {
    post: (path, body) => authorizedApi.post(path, body),
    checkExportFolder,
    exportFolder: get(exportFolderStore),
    scriptFolder: get(cacheDirPath),
    files: nativeResolveFiles,
    now: () => new Date(),
    uuid: () => globalThis.crypto.randomUUID(),
    ...overrides
  };
}

/** The shared export choices of the pages as this run reads them. */
export function currentExportChoices(): ExportChoices {
  const { resolution, encoder, format, fps } = exportSettings;
  return { resolution, encoder, format, fps };
}

/** The legacy join's ports in the running pages; `save` saves the task table. */
export function legacyJoinPorts(save: () => Promise<void>, overrides: Partial<LegacyJoinPorts> = {}): LegacyJoinPorts {
  return {
    confirm: () => alerts.confirm({ title: LEGACY_JOIN_CONFIRM_TEXT, confirmText: '继续导出', cancelText: '取消' }),
    checkExportFolder,
    exportFolder: get(exportFolderStore),
    openProgress: () => progressDialog.open(),
    updateProgress: (p) => progressDialog.update(p),
    closeProgress: () => progressDialog.close(),
    runJob: (route, request, onProgress) => runJob(route, request, { onProgress }),
    save,
    delivered: (outputPath) => resultBus.emit('Media', { outputPath, text: '' }),
    ...overrides
  };
}
