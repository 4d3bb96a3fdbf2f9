// Loading a task's waveform peaks: the waveform data that the media service wrote beside
// the task's first audio copy when it exists, otherwise the audio copy itself, decoded by
// the web view and reduced here. Before anything is read, the copy's folder is admitted to
// the pages' file-system and asset scopes: a media service that was already running when
// the pages started announced no folder, so nothing else admits it.
import { autoLevel } from './levels';
import type { SilenceMedia } from './model';
import { readWaveformData, reduceDecodedAudio, toEightBit, type DecodedAudio, type Peaks } from './peaks';

export interface PeaksLoaderPorts {
  /** `allow_dir`: admits a folder to the file-system scope. */
  allowDir(path: string): Promise<void>;
  /** `allow_asset_scope`: admits a folder to the asset protocol's scope. */
  allowAssetScope(path: string): Promise<void>;
  exists(path: string): Promise<boolean>;
  /** The asset-protocol address of a path. */
  assetUrl(path: string): string;
  /** Fetches an address's bytes; fails for an unsuccessful answer. */
  fetchBytes(url: string): Promise<ArrayBuffer>;
  /** Decodes audio bytes at `sampleRate` (the web view's audio decoding). */
  decodeAudio(bytes: ArrayBuffer, sampleRate: number): Promise<DecodedAudio>;
}

export const NO_AUDIO_COPY = '素材没有可用的音频，无法生成波形图';

export class ScopeRefusedError extends Error {
  constructor(folder: string, cause: string) {
    super(`无法访问音频缓存文件夹 ${folder}：${cause}`);
    this.name = 'ScopeRefusedError';
  }
}

/** What loading the peaks yields for a task. */
export interface LoadedWave {
  sampleRate: number;
  channelCount: number;
  arrayBuffer: ArrayBuffer;
  wave: Peaks;
  autoLevel: number;
  /** True when the peaks came from the decoded audio copy. */
  decoded: boolean;
}

function reason(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** The folder of a path (everything before its last "/"). */
export function folderOf(path: string): string {
  const i = path.lastIndexOf('/');
  return i <= 0 ? '/' : path.slice(0, i);
}

/**
 * Loads peaks. One loader admits each audio-copy folder once; a refused admission fails
 * the load with a `ScopeRefusedError` (the page shows it; no task gets an empty editor).
 */
export class PeaksLoader {
  private readonly admitted = new Map<string, Promise<void>>();

  constructor(private readonly ports: PeaksLoaderPorts) {}

  private admit(folder: string): Promise<void> {
    let p = this.admitted.get(folder);
    if (!p) {
      p = (async () => {
        try {
          await this.ports.allowAssetScope(folder);
          await this.ports.allowDir(folder);
        } catch (e) {
          this.admitted.delete(folder);
          throw new ScopeRefusedError(folder, reason(e));
        }
      })();
      this.admitted.set(folder, p);
    }
    return p;
  }

  /** The peaks of `asset`, from `waveDataPath` when it exists, else from the first audio copy. */
  async load(asset: SilenceMedia, waveDataPath: string): Promise<LoadedWave> {
    const stream = asset.info?.audioStreams?.[0];
    const copy = asset.audioCaches?.[0];
    if (!stream || !copy) throw new Error(NO_AUDIO_COPY);
    const sampleRate = stream.sample_rate;
    const channelCount = stream.channels;
    await this.admit(copy.dir || folderOf(copy.absPath));
    let bytes: ArrayBuffer;
    let wave: Peaks;
    let decoded = false;
    if (await this.ports.exists(waveDataPath)) {
      bytes = await this.ports.fetchBytes(this.ports.assetUrl(waveDataPath));
      wave = toEightBit(readWaveformData(bytes));
    } else {
      bytes = await this.ports.fetchBytes(this.ports.assetUrl(copy.absPath));
      // Decoding may detach the bytes (a second copy of a long recording would cost as much
      // again); nothing reads them afterwards.
      const audio = await this.ports.decodeAudio(bytes, sampleRate);
      wave = reduceDecodedAudio(audio);
      decoded = true;
    }
    return { sampleRate, channelCount, arrayBuffer: bytes, wave, autoLevel: autoLevel(wave), decoded };
  }
}
