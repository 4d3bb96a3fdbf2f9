// The silence page's ports as the desktop application provides them: native commands
// through the one door to the native side, the web view's fetch and audio decoding, and
// the web service's addresses.
import { exportResultBus, type Progress } from '../../buses';
import { checkExportFolder } from '../../export/folder';
import { runJob } from '../../job/runJob';
import { convertFileSrc, invoke, platform } from '../../native';
import { briefProgressDialog, progressDialog } from '../../ui/progress';
import { apiUrl } from '../../web/api';
import type { JobAnswer, JobRunner } from './detection';
import type { DraftPorts, FileSystemPorts, WebPorts } from './editors';
import type { ExportPorts, NotationWriter } from './exports';
import type { PeaksLoaderPorts } from './loader';
import type { DecodedAudio } from './peaks';

export const nativeFileSystem: FileSystemPorts = {
  allowDir: async (path) => {
    await invoke('allow_dir', { path });
  },
  exists: async (path) => (await invoke<boolean>('plugin:fs|exists', { path })) === true,
  mkdir: async (path) => {
    await invoke('plugin:fs|mkdir', { path, options: { recursive: true } });
  },
  writeText: async (path, text) => {
    await invoke('plugin:fs|write_text_file', { path, data: text });
  }
};

async function fetchBytes(url: string): Promise<ArrayBuffer> {
  const answer = await fetch(url);
  if (!answer.ok) throw new Error(`读取失败（HTTP ${answer.status}）：${url}`);
  return answer.arrayBuffer();
}

/** Decodes audio at `sampleRate` with an offline audio context (no sound device needed). */
export function decodeWithWebAudio(bytes: ArrayBuffer, sampleRate: number): Promise<DecodedAudio> {
  type Ctor = new (channels: number, length: number, rate: number) => OfflineAudioContext;
  const g = globalThis as unknown as { OfflineAudioContext?: Ctor; webkitOfflineAudioContext?: Ctor };
  const Context = g.OfflineAudioContext ?? g.webkitOfflineAudioContext;
  if (!Context) return Promise.reject(new Error('音频解码不可用'));
  // Web Audio accepts rates from 3000 Hz to 384000 Hz; outside that the decoder's own rate serves.
  const rate = sampleRate >= 3000 && sampleRate <= 384000 ? sampleRate : 48000;
  const context = new Context(1, 1, rate);
  return new Promise<AudioBuffer>((resolve, reject) => {
    const failed = (e: unknown) => reject(new Error('音频解码失败：' + (e instanceof Error ? e.message : String(e ?? '未知原因'))));
    const p = context.decodeAudioData(bytes, resolve, failed);
    if (p && typeof p.catch === 'function') p.catch(failed);
  }).then((buffer) => ({
    sampleRate: buffer.sampleRate,
    channels: Array.from({ length: buffer.numberOfChannels }, (_, i) => buffer.getChannelData(i))
  }));
}

export const nativePeaksPorts: PeaksLoaderPorts = {
  allowDir: nativeFileSystem.allowDir,
  allowAssetScope: async (path) => {
    await invoke('allow_asset_scope', { path });
  },
  exists: nativeFileSystem.exists,
  assetUrl: convertFileSrc,
  fetchBytes,
  decodeAudio: decodeWithWebAudio
};

export const webServicePorts: WebPorts = {
  fetch: (url, init) => fetch(url, init),
  apiUrl
};

export const nativeDraftPorts: DraftPorts = {
  get platform() {
    return platform() || 'linux';
  },
  homeDir: () => invoke<string>('plugin:path|resolve_directory', { directory: 'home' }),
  localDataDir: () => invoke<string>('plugin:path|resolve_directory', { directory: 'localdata' })
};

/** The frame's job step: "error" events are shown by the error dialogs and answered `ok: false`. */
export const frameJobRunner: JobRunner = <T>(route: string, request: unknown, onProgress: (p: Progress) => void) =>
  runJob<T>(route, request, { onProgress: (p) => onProgress(p as Progress) }) as Promise<JobAnswer<T>>;

function randomId(): string {
  return globalThis.crypto.randomUUID();
}

/**
 * The exports' ports in the application. `writeNotation` enciphers and writes a notation
 * file (see `notationWriter`), handed in by the page with the configured cipher.
 */
export function frameExportPorts(writeNotation: NotationWriter): ExportPorts {
  return {
    progress: progressDialog,
    brief: briefProgressDialog,
    checkExportFolder,
    runJob: frameJobRunner,
    emit: (event, result) => exportResultBus.emit(event, result),
    writeNotation,
    randomId,
    web: webServicePorts,
    fs: nativeFileSystem,
    draft: nativeDraftPorts
  };
}
