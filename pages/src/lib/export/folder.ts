// The export folder: kept in local storage under "destDirPath" and admitted to the
// pages' file access with `allow_dir` (grants end with the process, so the stored folder
// is admitted again when the pages load).
import { writable } from 'svelte/store';
import { reportFailure } from '../errors';
import { invoke, isNative } from '../native';
import { alerts } from '../ui/alerts';
import { failureAbout } from './pathErrors';

const KEY = 'destDirPath';

function stored(): string {
  try {
    return globalThis.localStorage?.getItem(KEY) ?? '';
  } catch {
    return '';
  }
}

/** The export folder; empty when none is chosen. */
export const exportFolder = writable(stored());

/** Admits the stored folder again (once, when the pages load; nobody waits for it). */
export function admitStoredExportFolder(): void {
  const path = stored();
  if (path && isNative()) invoke('allow_dir', { path }).catch(reportFailure);
}

/** Admits the folder, then stores and publishes it; a refused grant changes nothing. */
export async function setExportFolder(path: string): Promise<void> {
  try {
    await invoke('allow_dir', { path });
  } catch (err) {
    throw failureAbout(err, path, '无法使用导出文件夹');
  }
  globalThis.localStorage?.setItem(KEY, path);
  exportFolder.set(path);
}

/** The system's folder chooser; a chosen folder becomes the export folder. */
export async function chooseExportFolder(): Promise<void> {
  const picked = await invoke<unknown>('plugin:dialog|open', { options: { directory: true, multiple: false } });
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (typeof path === 'string' && path) await setExportFolder(path);
}

async function folderExists(path: string): Promise<boolean> {
  try {
    return (await invoke<boolean>('plugin:fs|exists', { path })) === true;
  } catch {
    // Outside the pages' file access counts as missing: the user is asked to choose again.
    return false;
  }
}

export const CHOOSE_EXPORT_FOLDER = '请选择导出文件夹';
export function missingExportFolderText(path: string): string {
  return '导出文件夹' + path + '不存在，请重新选择';
}

/**
 * True when an export folder is set and exists. Otherwise asks to choose one (starting
 * the chooser when the user agrees) and answers false, also when a folder was chosen.
 */
export async function checkExportFolder(folder: string): Promise<boolean> {
  if (!isNative()) return false;
  if (folder) {
    if (await folderExists(folder)) return true;
    if (await alerts.confirm({ title: missingExportFolderText(folder), confirmText: '重新选择' }))
      chooseExportFolder().catch(reportFailure);
    return false;
  }
  if (await alerts.confirm({ title: CHOOSE_EXPORT_FOLDER, confirmText: '选择' }))
    chooseExportFolder().catch(reportFailure);
  return false;
}

/** Fails with the user's text when the export folder is not set or does not exist. */
export async function requireExportFolder(folder: string): Promise<void> {
  if (!folder) throw new Error(CHOOSE_EXPORT_FOLDER);
  if (!(await folderExists(folder))) throw new Error(missingExportFolderText(folder));
}

admitStoredExportFolder();
