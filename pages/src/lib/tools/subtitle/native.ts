// The desktop commands and events the subtitle-removal pages use, as the ports their
// logic takes.
import { convertFileSrc, invoke, listen } from '../../native';
import type { DownloadProgress } from './queue';
import type { VideoRecord } from './workspace';

export function probeMedia(path: string): Promise<VideoRecord> {
  return invoke<VideoRecord>('probe_media', { path });
}

export async function listDeepFiles(paths: string[]): Promise<string[]> {
  const files = await invoke<unknown>('list_deep_files', { paths });
  return Array.isArray(files) ? files.filter((f): f is string => typeof f === 'string') : [];
}

/** The whole file, read through its local-file (asset) address. */
export async function readLocalFile(path: string): Promise<Blob> {
  const answer = await fetch(convertFileSrc(path));
  if (!answer.ok) throw new Error(`读取文件失败：${path}`);
  return answer.blob();
}

/** The system's folder picker; null when cancelled. */
export async function pickFolder(title: string): Promise<string | null> {
  const picked = await invoke<unknown>('plugin:dialog|open', { options: { directory: true, multiple: false, title } });
  const path = Array.isArray(picked) ? picked[0] : picked;
  return typeof path === 'string' && path ? path : null;
}

/** The names of a folder's entries, in the order the file system lists them. */
export async function listEntryNames(folder: string): Promise<string[]> {
  const entries = await invoke<unknown>('plugin:fs|read_dir', { path: folder });
  return Array.isArray(entries)
    ? entries
        .map((e) => (e && typeof e === 'object' ? (e as { name?: unknown }).name : undefined))
        .filter((n): n is string => typeof n === 'string')
    : [];
}

export async function downloadFile(args: { url: string; destDirPath: string; fileName: string; sessionId: string }): Promise<void> {
  await invoke('download_file', args);
}

export function onDownloadProgress(handler: (p: DownloadProgress) => void): Promise<() => void> {
  return listen<DownloadProgress>('download://progress', (e) => handler(e.payload));
}

export function newId(): string {
  return globalThis.crypto.randomUUID();
}
