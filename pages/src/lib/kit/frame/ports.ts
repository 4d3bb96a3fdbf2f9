// The page frame's services as a tool page's store uses them; tests hand in doubles.
import { get } from 'svelte/store';
import { exportResultBus } from '../../buses';
import { checkExportFolder, exportFolder } from '../../export/folder';
import { failureAbout } from '../../export/pathErrors';
import { exportSettings } from '../../export/settings.svelte';
import { mediaClient, type MediaClient } from '../../media/client';
import { convertFileSrc, invoke } from '../../native';
import { progressDialog } from '../../ui/progress';
import type { BatchPorts } from './batch';

export interface ToolPagePorts {
  media: Pick<MediaClient, 'createAssets'>;
  progress: BatchPorts['progress'];
  toSrc: (path: string) => string;
  batch: BatchPorts;
}

export const frameBatchPorts: BatchPorts = {
  exportFolder: () => get(exportFolder),
  outputMode: () => exportSettings.mode,
  checkExportFolder,
  makeFolder: async (path) => {
    try {
      await invoke('plugin:fs|mkdir', { path, options: { recursive: true } });
    } catch (err) {
      throw failureAbout(err, path, '无法创建文件夹');
    }
  },
  progress: progressDialog,
  publish: (event, result) => exportResultBus.emit(event, result),
  copyFile: async (from, to) => {
    try {
      await invoke('plugin:fs|copy_file', { fromPath: from, toPath: to });
    } catch (err) {
      throw failureAbout(err, to, '无法写入文件');
    }
  },
  exists: async (path) => (await invoke<boolean>('plugin:fs|exists', { path })) === true
};

export const framePorts: ToolPagePorts = {
  media: mediaClient,
  progress: progressDialog,
  toSrc: convertFileSrc,
  batch: frameBatchPorts
};
