// The subtitle-removal stand-in (tests/standin) answered through the pages' own client:
// the routes, bodies and answers the pages rely on, from upload to downloaded result.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { writable } from 'svelte/store';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startStandin } from '../../../../../tests/standin/server.mjs';
import { DEFAULT_ACCOUNT_TOKEN } from '../../../../../tests/standin/common.mjs';
import { createAccountApi, SESSION_EXPIRED } from '../../web/api';
import { buildUploadForm, createSubtitleClient, type SubtitleClient } from './client';
import type { UploadGrant } from './types';

let standin: Awaited<ReturnType<typeof startStandin>>;
let dir = '';
let video: Blob;
let client: SubtitleClient;

const clientWith = (token: string) =>
  createSubtitleClient(createAccountApi(fetch, writable(token), (p) => standin.base + '/api' + p));

function hasFfmpeg(): boolean {
  try {
    execFileSync('ffmpeg', ['-version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}
const ffmpeg = hasFfmpeg();

beforeAll(async () => {
  process.env.STANDIN_SUBTITLE_JOB_MS = '600';
  standin = await startStandin();
  delete process.env.STANDIN_SUBTITLE_JOB_MS;
  client = clientWith(DEFAULT_ACCOUNT_TOKEN);
  dir = mkdtempSync(join(tmpdir(), 'subtitle-standin-'));
  if (ffmpeg) {
    const file = join(dir, 'in.mp4');
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10', '-t', '0.5',
      '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', file]);
    video = new Blob([readFileSync(file)]);
  } else {
    video = new Blob(['not a video']);
  }
}, 60000);

afterAll(async () => {
  await standin?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function until<T>(what: () => Promise<T>, ok: (v: T) => boolean, ms = 30000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = await what();
    if (ok(v) || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The machine may be busy with other builds: the jobs' ffmpeg runs get time.
describe('subtitle-removal stand-in', { timeout: 60000 }, () => {
  it('takes a video from upload to a downloadable result and deletes the job', async () => {
    const name = '我的 视频 1.mp4';
    const grant = await client.fetchUploadGrant();
    expect(grant.host).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/oss$/);
    await client.uploadToObjectStorage(video, name, grant);
    const stored = await fetch(`${grant.host}/objects/${encodeURIComponent(grant.dir + name)}`);
    expect(Buffer.from(await stored.arrayBuffer())).toEqual(Buffer.from(await video.arrayBuffer()));

    expect(await client.checkDuplicateFileNames([name, 'other.mp4'])).toEqual([]);
    expect(await client.createSubtitleJob([[0.1, 0.77, 0.8, 0.18]], 0.5, name)).toBe(true);
    expect(await client.checkDuplicateFileNames([name, 'other.mp4'])).toEqual([name]);

    const first = await client.fetchSubtitleJobs();
    expect(first).toMatchObject({ total: 1, page: 1, pageSize: 20, pendingCount: 1 });
    expect(first.items[0]).toMatchObject({ fileName: name, downloadTimes: 0 });
    expect(['Queuing', 'Analysing']).toContain(first.items[0].status);
    const job = first.items[0];
    await expect(client.deleteSubtitleJob(job.jobId)).rejects.toThrow('任务处理中，暂无法删除');

    const done = await until(
      () => client.fetchSubtitleJobs(),
      (p) => p.items[0].status !== 'Queuing' && p.items[0].status !== 'Analysing'
    );
    expect(done.items[0].status).toBe(ffmpeg ? 'Success' : 'Fail');
    if (!ffmpeg) return;
    expect(done).toMatchObject({ successCount: 1, pendingCount: 0 });
    expect(Date.parse(done.items[0].expiredAt!)).toBeGreaterThan(Date.parse(done.items[0].finishedAt!));

    const url = await client.fetchDownloadUrl(job.jobId);
    const result = Buffer.from(await (await fetch(url)).arrayBuffer());
    expect(result.subarray(4, 8).toString('latin1')).toBe('ftyp');
    expect((await client.fetchSubtitleJobs()).items[0].downloadTimes).toBe(1);

    await client.deleteSubtitleJob(job.jobId);
    expect((await client.fetchSubtitleJobs()).total).toBe(0);
  });

  it('refuses a job the test marks, jobs for files never uploaded, and bad areas', async () => {
    const grant = await client.fetchUploadGrant();
    await client.uploadToObjectStorage(video, 'a [refuse].mp4', grant);
    expect(await client.createSubtitleJob([[0, 0, 0, 0]], 1, 'a [refuse].mp4')).toBe(false);
    expect(await client.createSubtitleJob([[0, 0, 0, 0]], 1, 'never-uploaded.mp4')).toBe(false);
    await client.uploadToObjectStorage(video, 'b.mp4', grant);
    expect(await client.createSubtitleJob([[0, 0, 1.5, 0]], 1, 'b.mp4')).toBe(false);
  });

  it('deletes the finished jobs only', async () => {
    const grant = await client.fetchUploadGrant();
    await client.uploadToObjectStorage(video, 'x [fail].mp4', grant);
    expect(await client.createSubtitleJob([[0, 0, 0, 0]], 1, 'x [fail].mp4')).toBe(true);
    await until(
      () => client.fetchSubtitleJobs(),
      (p) => p.failCount === 1
    );
    await client.uploadToObjectStorage(video, 'y.mp4', grant);
    expect(await client.createSubtitleJob([[0, 0, 0, 0]], 1, 'y.mp4')).toBe(true);
    await client.deleteFinishedSubtitleJobs();
    const left = await client.fetchSubtitleJobs();
    expect(left.items.map((j) => j.fileName)).toContain('y.mp4');
    expect(left.items.every((j) => j.status === 'Queuing' || j.status === 'Analysing')).toBe(true);
    await until(
      () => client.fetchSubtitleJobs(),
      (p) => p.pendingCount === 0
    );
    await client.deleteFinishedSubtitleJobs();
  });

  it('the storage checks the grant and wants the file last', async () => {
    const grant: UploadGrant = await client.fetchUploadGrant();
    const post = (form: FormData) => fetch(grant.host, { method: 'POST', body: form });
    expect((await post(buildUploadForm(video, 'a.mp4', { ...grant, signature: 'forged' }))).status).toBe(403);
    expect((await post(buildUploadForm(video, 'a.mp4', { ...grant, dir: 'elsewhere/' }))).status).toBe(403);
    const fileFirst = new FormData();
    const good = buildUploadForm(video, 'a.mp4', grant);
    fileFirst.append('file', good.get('file')!);
    for (const [k, v] of good) if (k !== 'file') fileFirst.append(k, v);
    expect((await post(fileFirst)).status).toBe(400);
    expect((await post(buildUploadForm(video, 'a.mp4', grant))).status).toBe(200);
  });

  it('keeps templates: thousandths and ratio lists back, one layout once, rename and delete', async () => {
    const areas = [
      { x: 0.1, y: 0.77, width: 0.8, height: 0.18 },
      { x: 0.75, y: 0.05, width: 0.2, height: 0.12 }
    ];
    const t = await client.createSubtitleTemplate('双区域', { w: 16, h: 9 }, areas);
    expect(t).toMatchObject({ name: '双区域', ratio: { w: 16, h: 9 }, areas });
    await expect(client.createSubtitleTemplate('again', { w: 16, h: 9 }, areas)).rejects.toThrow(
      /^template already exists$/
    );
    await client.renameSubtitleTemplate(t.id, '底部');
    expect((await client.fetchSubtitleTemplates()).map((x) => [x.id, x.name])).toEqual([[t.id, '底部']]);
    await client.removeSubtitleTemplate(t.id);
    expect(await client.fetchSubtitleTemplates()).toEqual([]);
    await expect(client.removeSubtitleTemplate(t.id)).rejects.toThrow('模板不存在');
  });

  it('answers a wrong token with 401: changing calls lose the token, reading calls fail', async () => {
    const wrong = clientWith('wrong');
    await expect(wrong.createSubtitleTemplate('x', { w: 1, h: 1 }, [])).rejects.toThrow(SESSION_EXPIRED);
    await expect(clientWith('wrong').fetchSubtitleJobs()).rejects.toThrow('获取任务失败');
    await expect(clientWith('wrong').fetchUploadGrant()).rejects.toThrow('获取OSS token失败');
  });
});
