import { describe, expect, it } from 'vitest';
import { PeaksLoader, ScopeRefusedError, type PeaksLoaderPorts } from './loader';
import { waveDataPathOf } from './model';
import { datFile, mediaRecord } from './testing';

function ports(over: Partial<PeaksLoaderPorts> & { files?: Record<string, ArrayBuffer> } = {}) {
  const calls: string[] = [];
  const files = over.files ?? {};
  const p: PeaksLoaderPorts = {
    allowDir: async (d) => void calls.push('allow_dir ' + d),
    allowAssetScope: async (d) => void calls.push('allow_asset_scope ' + d),
    exists: async (f) => (calls.push('exists ' + f), f in files),
    assetUrl: (f) => 'asset://localhost/' + encodeURIComponent(f),
    fetchBytes: async (u) => {
      calls.push('fetch ' + u);
      const f = decodeURIComponent(u.replace('asset://localhost/', ''));
      if (!(f in files)) throw new Error('not found');
      return files[f];
    },
    decodeAudio: async (_, rate) => {
      calls.push('decode ' + rate);
      return { sampleRate: rate, channels: [Float32Array.from({ length: 1024 }, (_, i) => (i < 512 ? 0 : 0.5))] };
    },
    ...over
  };
  return { p, calls };
}

const asset = mediaRecord();
const dat = waveDataPathOf(asset.audioCaches[0].absPath);

describe('loading peaks', () => {
  it('admits the audio copy folder, then reads the waveform data beside the copy', async () => {
    const { p, calls } = ports({ files: { [dat]: datFile({ version: 2, bits: 8, sampleRate: 48000, samplesPerPixel: 256, pixels: [[[-10, 10]], [[0, 0]]] }) } });
    const loaded = await new PeaksLoader(p).load(asset, dat);
    expect(dat).toBe('/tmp/mrv-run/soundtrack-123.dat');
    expect(calls).toEqual(['allow_asset_scope /tmp/mrv-run', 'allow_dir /tmp/mrv-run', 'exists ' + dat, 'fetch asset://localhost/' + encodeURIComponent(dat)]);
    expect(loaded).toMatchObject({ sampleRate: 48000, channelCount: 2, autoLevel: -30.4, decoded: false });
    expect(Array.from(loaded.wave.max)).toEqual([10, 0]);
  });

  it('takes 16-bit waveform data down to 8 bits', async () => {
    const { p } = ports({ files: { [dat]: datFile({ version: 1, bits: 16, sampleRate: 48000, samplesPerPixel: 256, pixels: [[[-2560, 2560]]] }) } });
    const loaded = await new PeaksLoader(p).load(asset, dat);
    expect([loaded.wave.bits, loaded.wave.max[0], loaded.autoLevel]).toEqual([8, 10, -30.4]);
  });

  it('decodes the first audio copy at its sample rate when there is no waveform data', async () => {
    const copy = asset.audioCaches[0].absPath;
    const { p, calls } = ports({ files: { [copy]: new ArrayBuffer(8) } });
    const loaded = await new PeaksLoader(p).load(asset, dat);
    expect(calls.slice(-2)).toEqual(['fetch asset://localhost/' + encodeURIComponent(copy), 'decode 48000']);
    expect(loaded).toMatchObject({ decoded: true, wave: { samplesPerPixel: 512, length: 2 } });
    expect(Array.from(loaded.wave.max)).toEqual([0, 63]);
  });

  it('a refused admission is a clear error and nothing is read', async () => {
    const { p, calls } = ports({
      allowAssetScope: async () => {
        throw new Error('bad pattern');
      }
    });
    const loader = new PeaksLoader(p);
    await expect(loader.load(asset, dat)).rejects.toThrow(ScopeRefusedError);
    await expect(loader.load(asset, dat)).rejects.toThrow('无法访问音频缓存文件夹 /tmp/mrv-run：bad pattern');
    expect(calls.filter((c) => c.startsWith('exists') || c.startsWith('fetch'))).toEqual([]);
  });

  it('admits each folder once', async () => {
    const { p, calls } = ports({ files: { [dat]: datFile({ version: 2, bits: 8, sampleRate: 48000, samplesPerPixel: 256, pixels: [[[-1, 1]]] }) } });
    const loader = new PeaksLoader(p);
    await loader.load(asset, dat);
    await loader.load({ ...asset, id: 'b' }, dat);
    expect(calls.filter((c) => c.startsWith('allow'))).toHaveLength(2);
  });

  it('unreadable waveform data fails the load', async () => {
    const { p } = ports({ files: { [dat]: new ArrayBuffer(3) } });
    await expect(new PeaksLoader(p).load(asset, dat)).rejects.toThrow('波形数据无法读取');
  });

  it('a record without an audio copy cannot give peaks', async () => {
    const { p } = ports();
    await expect(new PeaksLoader(p).load({ ...asset, audioCaches: [] }, '')).rejects.toThrow('素材没有可用的音频');
  });
});
