// The editing-program exports against the web service's local stand-in, over HTTP.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { deliverJianying, deliverProject, type FileSystemPorts, type ProjectTask, type WebPorts } from './editors';
import { mediaRecord } from './testing';

interface Standin {
  base: string;
  close(): Promise<unknown>;
}

let standin: Standin;
let web: WebPorts;

beforeAll(async () => {
  const url = new URL('../../../../../tests/standin/server.mjs', import.meta.url).href;
  const mod = (await import(/* @vite-ignore */ url)) as { startStandin(port: number): Promise<Standin> };
  standin = await mod.startStandin(0);
  web = { fetch: (u, i) => fetch(u, i), apiUrl: (p) => standin.base + '/api' + p };
});
afterAll(() => standin?.close());

function memoryFs(dirs: string[]) {
  const folders = new Set(dirs);
  const files = new Map<string, string>();
  const fs: FileSystemPorts = {
    allowDir: async () => {},
    exists: async (p) => folders.has(p),
    mkdir: async (p) => void folders.add(p),
    writeText: async (p, t) => void files.set(p, t)
  };
  return { fs, files };
}

const task = (type: 'audio' | 'video'): ProjectTask => ({
  asset: mediaRecord({ type, base: type === 'video' ? '讲座 1.mp4' : 'talk.m4a' }),
  duration: 12.5,
  fps: type === 'video' ? 29.97 : 60,
  channelCount: 2,
  clips: [
    { start: 0, duration: 2, keep: true },
    { start: 2, duration: 1, keep: false },
    { start: 3, duration: 9.5, keep: true }
  ]
});

describe('editing-program exports against the stand-in', () => {
  it.each([
    ['premiere', 'video', '/out/讲座 1.mp4.xml', '<xmeml version="4">'],
    ['fcp', 'audio', '/out/talk.m4a.fcpxml', '<fcpxml version="1.10">'],
    ['resolve', 'video', '/out/讲座 1.mp4.otio', '"OTIO_SCHEMA":"Timeline.1"']
  ] as const)('%s of a %s file writes %s', async (kind, type, path, marker) => {
    const m = memoryFs(['/out']);
    const written = await deliverProject(kind, task(type), '/out', { preserveSilentClips: true, enableSilentClips: false }, { web, fs: m.fs });
    expect(written).toBe(path);
    expect(m.files.get(path)).toContain(marker);
  });

  it('Jianying on macOS writes the two draft documents', async () => {
    const root = '/Users/u/Movies/JianyingPro/User Data/Projects/com.lveditor.draft';
    const m = memoryFs([root]);
    const folder = await deliverJianying(task('video'), false, {
      web,
      fs: m.fs,
      draft: { platform: 'macos', homeDir: async () => '/Users/u', localDataDir: async () => '' }
    });
    expect(folder).toBe(root + '/讲座 1');
    expect(JSON.parse(m.files.get(folder + '/draft_meta_info.json')!).draft_name).toBe('讲座 1');
    expect(JSON.parse(m.files.get(folder + '/draft_info.json')!).tracks[0].segments).toHaveLength(2);
  });
});
