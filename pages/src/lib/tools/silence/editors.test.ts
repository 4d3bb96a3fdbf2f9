import { describe, expect, it } from 'vitest';
import {
  JIANYING_MISSING,
  deliverJianying,
  deliverProject,
  failedAnswerText,
  fcpBody,
  findDraftFolder,
  jianyingBody,
  postJson,
  premiereBody,
  projectClips,
  resolveBody,
  type DraftPorts,
  type FileSystemPorts,
  type ProjectTask
} from './editors';
import type { Clip } from './model';
import { mediaRecord } from './testing';

const clips: Clip[] = [
  { start: 0, duration: 1.5, keep: true },
  { start: 1.5, duration: 0.8, keep: false },
  { start: 2.3, duration: 10.2, keep: true }
];

function projectTask(type: 'audio' | 'video', over: Partial<ProjectTask> = {}): ProjectTask {
  const asset = mediaRecord({ type, base: type === 'video' ? 'talk.mp4' : 'talk.m4a' });
  return { asset, duration: 12.5, fps: type === 'video' ? 29.97 : 60, channelCount: 2, clips, ...over };
}

describe('project bodies', () => {
  it.each([
    [false, [clips[0], clips[2]]],
    [true, clips]
  ])('"只切不删" %s sends %j', (preserve, sent) => {
    expect(projectClips(clips, preserve)).toEqual(sent);
  });

  it('Premiere, video: keys in order', () => {
    const body = premiereBody(projectTask('video'), true, false);
    expect(body).toEqual({
      duration: 12.5,
      absPath: '/home/u/录音/talk.mp4',
      name: 'talk',
      base: 'talk.mp4',
      channels: 2,
      sampleRate: 48000,
      bitsPerSample: 0,
      width: 1080,
      height: 1920,
      fps: 29.97,
      clips,
      enableSilentClips: false
    });
    expect(Object.keys(body)).toEqual(['duration', 'absPath', 'name', 'base', 'channels', 'sampleRate', 'bitsPerSample', 'width', 'height', 'fps', 'clips', 'enableSilentClips']);
  });

  it('an audio file sends width 0, height 0, fps 60 (and for Final Cut Pro durationTS 0, timeScale 0)', () => {
    expect(premiereBody(projectTask('audio'), false, true)).toMatchObject({ width: 0, height: 0, fps: 60, clips: [clips[0], clips[2]], enableSilentClips: true });
    const fcp = fcpBody(projectTask('audio'), false);
    expect(fcp).toMatchObject({ type: 'audio', width: 0, height: 0, fps: 60, durationTS: 0, timeScale: 0 });
  });

  it('Final Cut Pro, video: keys in order', () => {
    const body = fcpBody(projectTask('video'), false);
    expect(Object.keys(body)).toEqual(['duration', 'absPath', 'name', 'base', 'type', 'channels', 'sampleRate', 'bitsPerSample', 'width', 'height', 'fps', 'durationTS', 'timeScale', 'clips']);
    expect(body).toMatchObject({ type: 'video', durationTS: 1125000, timeScale: 90000 });
  });

  it('DaVinci Resolve takes channels and fps from the task', () => {
    const body = resolveBody(projectTask('video', { channelCount: 6, fps: 25 }), true);
    expect(body).toEqual({
      duration: 12.5,
      absPath: '/home/u/录音/talk.mp4',
      name: 'talk',
      base: 'talk.mp4',
      type: 'video',
      startTimeCode: '00:00:00:00',
      channels: 6,
      fps: 25,
      clips,
      enableSilentClips: true
    });
  });

  it('Jianying carries the size and the draft folders', () => {
    const body = jianyingBody(projectTask('video'), false, { draftRootPath: '/d', draftFolderPath: '/d/talk' });
    expect(Object.keys(body)).toEqual(['duration', 'absPath', 'name', 'base', 'type', 'width', 'height', 'fps', 'size', 'clips', 'draftRootPath', 'draftFolderPath', 'enableSilentClips']);
    expect(body).toMatchObject({ size: 123456, draftFolderPath: '/d/talk', enableSilentClips: true });
  });

  it('refuses a number that is not finite instead of sending null', () => {
    const t = projectTask('video');
    t.asset.info.videoStreams[0].fps = NaN;
    expect(() => premiereBody(t, false, true)).toThrow('数值无效：fps');
  });
});

function answer(status: number, body: string, statusText = '') {
  return new Response(status === 204 ? null : body, { status, statusText });
}

describe('web-service answers', () => {
  it.each([
    [answer(502, 'oops', 'Bad Gateway'), '网络连接失败 502 Bad Gateway'],
    [answer(500, '{"message":"clips are empty"}'), '网络连接失败 500：clips are empty'],
    [answer(404, '', ''), '网络连接失败 404']
  ])('a failed answer names its status: %#', async (a, text) => {
    expect(await failedAnswerText(a)).toBe(text);
  });

  it('posts JSON and fails on an unsuccessful answer', async () => {
    const seen: Array<[string, RequestInit | undefined]> = [];
    const ok = await postJson(async (u, i) => (seen.push([u, i]), answer(200, 'x')), 'http://s/api/p', { a: 1 });
    expect(await ok.text()).toBe('x');
    expect(seen[0][1]).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"a":1}' });
    await expect(postJson(async () => answer(503, '', 'Service Unavailable'), 'u', {})).rejects.toThrow('网络连接失败 503 Service Unavailable');
    await expect(postJson(async () => { throw new TypeError('Load failed'); }, 'u', {})).rejects.toThrow('网络连接失败：Load failed');
  });
});

/** A file system in memory; `allowed` records admissions in order. */
function memoryFs(folders: string[] = []) {
  const dirs = new Set(folders);
  const files = new Map<string, string>();
  const calls: string[] = [];
  const fs: FileSystemPorts = {
    allowDir: async (p) => void calls.push('allow ' + p),
    exists: async (p) => dirs.has(p) || files.has(p),
    mkdir: async (p) => {
      calls.push('mkdir ' + p);
      dirs.add(p);
    },
    writeText: async (p, t) => {
      const parent = p.slice(0, Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')));
      if (!dirs.has(parent)) throw new Error('No such file or directory (os error 2)');
      calls.push('write ' + p);
      files.set(p, t);
    }
  };
  return { fs, dirs, files, calls };
}

const web = (reply: (url: string, body: unknown) => Response) => ({
  fetch: async (url: string, init?: RequestInit) => reply(url, JSON.parse(String(init?.body))),
  apiUrl: (p: string) => 'http://127.0.0.1:9/api' + p
});

describe('project files', () => {
  it('writes the answer as the whole file name plus the ending, creating a missing sub-folder first', async () => {
    const m = memoryFs(['/out']);
    const urls: string[] = [];
    const path = await deliverProject('fcp', projectTask('video'), '/out/b/c', { preserveSilentClips: false, enableSilentClips: true }, {
      fs: m.fs,
      web: web((u) => (urls.push(u), answer(200, '<fcpxml version="1.10"/>')))
    });
    expect(path).toBe('/out/b/c/talk.mp4.fcpxml');
    expect(urls).toEqual(['http://127.0.0.1:9/api/final-cut-pro/remove-silence']);
    expect(m.calls).toEqual(['allow /out/b/c/talk.mp4.fcpxml', 'mkdir /out/b/c', 'write /out/b/c/talk.mp4.fcpxml']);
    expect(m.files.get(path)).toBe('<fcpxml version="1.10"/>');
  });

  it.each([
    ['premiere', 'noext', '/out/noext.xml'],
    ['resolve', 'talk.mp4', '/out/talk.mp4.otio']
  ] as const)('%s of a source named %s gives %s', async (kind, base, expected) => {
    const m = memoryFs(['/out']);
    const t = projectTask('video');
    t.asset.original.base = base;
    const path = await deliverProject(kind, t, '/out', { preserveSilentClips: false, enableSilentClips: true }, { fs: m.fs, web: web(() => answer(200, 'doc')) });
    expect(path).toBe(expected);
  });

  it('writes nothing when the service fails', async () => {
    const m = memoryFs(['/out']);
    await expect(
      deliverProject('premiere', projectTask('video'), '/out', { preserveSilentClips: false, enableSilentClips: true }, { fs: m.fs, web: web(() => answer(500, '', 'Internal Server Error')) })
    ).rejects.toThrow('网络连接失败 500 Internal Server Error');
    expect(m.files.size).toBe(0);
  });

  it('leaves a folder it may not test to the write', async () => {
    const m = memoryFs(['/src']);
    m.fs.exists = async () => {
      throw new Error('forbidden path');
    };
    const path = await deliverProject('premiere', projectTask('audio'), '/src', { preserveSilentClips: false, enableSilentClips: true }, { fs: m.fs, web: web(() => answer(200, 'x')) });
    expect(m.files.get(path)).toBe('x');
  });
});

describe('Jianying drafts', () => {
  const draft = (platform: string): DraftPorts => ({
    platform,
    homeDir: async () => '/Users/u',
    localDataDir: async () => 'C:\\Users\\u\\AppData\\Local'
  });
  const macRoot = '/Users/u/Movies/JianyingPro/User Data/Projects/com.lveditor.draft';

  it.each(['linux', 'freebsd', ''])('%s: "系统不支持剪映"', async (platform) => {
    const m = memoryFs();
    await expect(findDraftFolder('talk', draft(platform), m.fs)).rejects.toThrow('系统不支持剪映');
    expect(m.calls).toEqual([]);
  });

  it('fails when Jianying is not installed', async () => {
    await expect(findDraftFolder('talk', draft('macos'), memoryFs().fs)).rejects.toThrow(JIANYING_MISSING);
  });

  it('numbers further drafts of the same name and leaves earlier ones alone', async () => {
    const m = memoryFs([macRoot]);
    const first = await findDraftFolder('talk', draft('macos'), m.fs);
    const second = await findDraftFolder('talk', draft('macos'), m.fs);
    const third = await findDraftFolder('talk', draft('macos'), m.fs);
    expect([first, second, third].map((d) => d.draftFolderPath)).toEqual([macRoot + '/talk', macRoot + '/talk (1)', macRoot + '/talk (2)']);
    expect(first.draftRootPath).toBe(macRoot);
    // every candidate is admitted before it is tested
    expect(m.calls.slice(-5)).toEqual([
      `allow ${macRoot}`,
      `allow ${macRoot}/talk`,
      `allow ${macRoot}/talk (1)`,
      `allow ${macRoot}/talk (2)`,
      `mkdir ${macRoot}/talk (2)`
    ]);
  });

  it('writes the two draft documents as compact JSON (Windows names the content draft_content.json)', async () => {
    const winRoot = 'C:\\Users\\u\\AppData\\Local\\JianyingPro\\User Data\\Projects\\com.lveditor.draft';
    for (const [platform, root, sep, doc] of [
      ['macos', macRoot, '/', 'draft_info.json'],
      ['windows', winRoot, '\\', 'draft_content.json']
    ] as const) {
      const m = memoryFs([root]);
      const bodies: unknown[] = [];
      const folder = await deliverJianying(projectTask('audio'), true, {
        fs: m.fs,
        draft: draft(platform),
        web: web((_, b) => (bodies.push(b), answer(200, JSON.stringify({ draftMetaInfo: { a: 1 }, draftContent: { tracks: [{ b: [1, 2] }] } }))))
      });
      expect(folder).toBe(root + sep + 'talk');
      expect(m.files.get(folder + sep + 'draft_meta_info.json')).toBe('{"a":1}');
      expect(m.files.get(folder + sep + doc)).toBe('{"tracks":[{"b":[1,2]}]}');
      expect(bodies[0]).toMatchObject({ draftRootPath: root, draftFolderPath: folder, clips });
    }
  });
});
