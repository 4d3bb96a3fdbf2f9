// The stand-in of the remote subtitle-removal service and of its object storage, mounted
// by server.mjs. Not shipped. Everything lives in memory (uploads and results in a
// temporary folder removed when the process exits).
//
// Service, under /api/remove-subtitle (every call needs "Authorization: Bearer <token>",
// the token being STANDIN_ACCOUNT_TOKEN or "standin-account-token"; any other answers 401):
//   GET    /oss-token                     an upload grant {host, dir, policy, ossAccessKeyId, signature}
//   POST   /job {areas, duration, fileName}  creates a job for an uploaded object; a file
//          name holding "[refuse]" is refused (500) so the pages' failure path can be tried
//   POST   /jobs/check-duplicates {fileNames}  {duplicates}: the names that jobs already have
//   GET    /jobs?page&pageSize            one page of jobs, newest first, with the counts
//   DELETE /jobs/finished                 deletes the jobs that succeeded or failed
//   DELETE /jobs/{jobId}                  deletes a finished job
//   GET    /download/{jobId}              {url} of a finished job's result; counts the download
//   GET    /templates                     {templates}, newest first, areas in thousandths
//   POST   /templates {name, ratio: {w, h}, areas}  the new template; "template already
//          exists" for the same ratio and areas, "template limit reached" beyond 200
//   PATCH  /templates/{id} {name}, DELETE /templates/{id}
//   GET    /received-jobs                 for the tests: every job creation as it was received,
//          {jobs: [{fileName, areas, duration}]} in the order they came (not a call of the service)
// Object storage, on http://127.0.0.1:<port>/oss (the grant's host):
//   POST   /oss                           the form upload (fields name, policy, OSSAccessKeyId,
//          success_action_status, signature, key, file — "file" last), checked against the grant
//   GET    /oss/objects/{key}             an uploaded object
//   GET    /oss/results/{jobId}/{name}    a job's result
// A job is "Queuing" for the first third of STANDIN_SUBTITLE_JOB_MS (3000 ms), then
// "Analysing", then "Success" once its result is made: the upload re-muxed with ffmpeg
// (STANDIN_FFMPEG or "ffmpeg" on the PATH). When ffmpeg cannot read the upload, or the
// file name holds "[fail]", the job ends "Fail".
import { spawn } from 'node:child_process';
import { createHmac, randomBytes, randomUUID } from 'node:crypto';
import { createReadStream, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { accountToken, readBody } from './common.mjs';

const UPLOAD_LIMIT = 524_288_000 + 1024 * 1024; // the pages admit 500 MiB; the form adds a little
const TEMPLATE_LIMIT = 200;
const USER_DIR = 'remove-subtitle/standin-user/';

const workDirs = new Set();
process.once('exit', () => {
  for (const d of workDirs) rmSync(d, { recursive: true, force: true });
});

function send(res, status, body) {
  const data = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, {
    'Access-Control-Allow-Origin': '*',
    'Cache-Control': 'no-store',
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(data)
  });
  res.end(data);
}

function sendFile(req, res, file, type = 'application/octet-stream') {
  res.writeHead(200, {
    'Access-Control-Allow-Origin': '*',
    'Content-Type': type,
    'Content-Length': statSync(file).size
  });
  if (req.method === 'HEAD') return res.end();
  createReadStream(file).pipe(res);
}

async function readJson(req) {
  const text = (await readBody(req, 1024 * 1024)).toString('utf8');
  try {
    return text ? JSON.parse(text) : {};
  } catch {
    throw Object.assign(new Error('body is not JSON'), { status: 400 });
  }
}

const isUnit = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= 1;
const isAreaList = (a, check) =>
  Array.isArray(a) && a.length >= 1 && a.length <= 2 && a.every((x) => Array.isArray(x) && x.length === 4 && x.every(check));

/**
 * The service's state and routes. `base()` answers the server's own address
 * ("http://localhost:<port>"); storage is reached on 127.0.0.1 at the same port, a host
 * of its own as the real object storage is.
 */
export function subtitleService(base, options = {}) {
  const token = options.token ?? accountToken();
  const jobMs = options.jobMs ?? (Number(process.env.STANDIN_SUBTITLE_JOB_MS) || 3000);
  const ffmpeg = options.ffmpeg ?? (process.env.STANDIN_FFMPEG || 'ffmpeg');
  const grants = new Map(); // ossAccessKeyId → {policy, signature, dir, expires}
  const objects = new Map(); // key → file
  const jobs = []; // newest first
  const received = []; // every job creation's request, oldest first
  const templates = []; // newest first
  let workDir = '';
  let nextTemplate = 1;

  const storageOrigin = () => base().replace('://localhost:', '://127.0.0.1:');
  const file = (name) => {
    if (!workDir) {
      workDir = mkdtempSync(join(tmpdir(), 'standin-subtitle-'));
      workDirs.add(workDir);
    }
    return join(workDir, name);
  };

  function status(job, now = Date.now()) {
    const age = now - job.created;
    if (age < jobMs / 3) return 'Queuing';
    if (age < jobMs || job.made === null) return 'Analysing';
    return job.made ? 'Success' : 'Fail';
  }

  function view(job) {
    const s = status(job);
    const finished = s === 'Success' || s === 'Fail' ? new Date(Math.max(job.created + jobMs, job.madeAt)) : null;
    return {
      jobId: job.jobId,
      fileName: job.fileName,
      status: s,
      createdAt: new Date(job.created).toISOString(),
      finishedAt: finished ? finished.toISOString() : null,
      expiredAt: s === 'Success' ? new Date(finished.getTime() + 24 * 3600 * 1000).toISOString() : null,
      downloadTimes: job.downloadTimes
    };
  }

  function makeResult(job, source) {
    if (job.fileName.includes('[fail]')) {
      job.made = false;
      job.madeAt = Date.now();
      return;
    }
    const ext = extname(job.fileName).toLowerCase() || '.mp4';
    const out = file(`${job.jobId}-result${/^\.[a-z0-9]{1,5}$/.test(ext) ? ext : '.mp4'}`);
    const p = spawn(ffmpeg, ['-v', 'error', '-nostdin', '-y', '-i', source, '-map', '0', '-c', 'copy', out], {
      stdio: 'ignore'
    });
    const done = (ok) => {
      if (job.made !== null) return;
      job.made = ok;
      job.madeAt = Date.now();
      job.result = ok ? out : null;
    };
    p.on('error', () => done(false));
    p.on('exit', (code) => done(code === 0));
  }

  async function upload(req, res) {
    const type = req.headers['content-type'] || '';
    if (!type.startsWith('multipart/form-data')) return send(res, 400, { message: 'not a form upload' });
    const body = await readBody(req, UPLOAD_LIMIT);
    let form;
    try {
      form = await new Request('http://storage/', { method: 'POST', headers: { 'content-type': type }, body }).formData();
    } catch {
      return send(res, 400, { message: 'malformed form' });
    }
    const names = [...form.keys()];
    if (names.at(-1) !== 'file') return send(res, 400, { message: 'the file must be the last field' });
    const field = (k) => (typeof form.get(k) === 'string' ? form.get(k) : '');
    const grant = grants.get(field('OSSAccessKeyId'));
    if (!grant || grant.policy !== field('policy') || grant.signature !== field('signature'))
      return send(res, 403, { message: 'access denied: bad signature' });
    if (grant.expires < Date.now()) return send(res, 403, { message: 'access denied: policy expired' });
    const key = field('key');
    if (!key.startsWith(grant.dir) || key.length === grant.dir.length)
      return send(res, 403, { message: 'access denied: key outside the granted folder' });
    const part = form.get('file');
    if (!part || typeof part === 'string') return send(res, 400, { message: 'no file' });
    const stored = file(`object-${randomUUID()}`);
    writeFileSync(stored, Buffer.from(await part.arrayBuffer()));
    objects.set(key, stored);
    // As object storage does: the status the form asks for (200 or 201), else 204.
    const asked = field('success_action_status');
    if (asked === '200' || asked === '201') return send(res, Number(asked), {});
    res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
    return res.end();
  }

  async function service(req, res, path, url) {
    if (req.headers.authorization !== 'Bearer ' + token) return send(res, 401, { message: 'unauthorized' });
    const m = req.method;
    if (m === 'GET' && path === '/oss-token') {
      const expires = Date.now() + 3600 * 1000;
      const policy = Buffer.from(
        JSON.stringify({
          expiration: new Date(expires).toISOString(),
          conditions: [['starts-with', '$key', USER_DIR], ['content-length-range', 0, 524_288_000]]
        })
      ).toString('base64');
      const secret = randomBytes(16);
      const ossAccessKeyId = 'STS.standin.' + randomBytes(6).toString('hex');
      const signature = createHmac('sha1', secret).update(policy).digest('base64');
      grants.set(ossAccessKeyId, { policy, signature, dir: USER_DIR, expires });
      return send(res, 200, { host: storageOrigin() + '/oss', dir: USER_DIR, policy, ossAccessKeyId, signature });
    }
    if (m === 'POST' && path === '/job') {
      const b = await readJson(req);
      received.push({ fileName: b?.fileName, areas: b?.areas, duration: b?.duration });
      if (typeof b.fileName !== 'string' || !b.fileName) return send(res, 400, { message: 'fileName is missing' });
      if (!isAreaList(b.areas, isUnit))
        return send(res, 400, { message: 'areas must be one or two [x, y, width, height] within 0…1' });
      if (typeof b.duration !== 'number' || !(b.duration >= 0)) return send(res, 400, { message: 'duration is missing' });
      if (b.fileName.includes('[refuse]')) return send(res, 500, { message: 'job creation refused' });
      const source = objects.get(USER_DIR + b.fileName);
      if (!source) return send(res, 400, { message: 'no uploaded file named ' + b.fileName });
      const job = {
        jobId: randomUUID(),
        fileName: b.fileName,
        areas: b.areas,
        duration: b.duration,
        created: Date.now(),
        downloadTimes: 0,
        made: null,
        madeAt: 0,
        result: null
      };
      jobs.unshift(job);
      makeResult(job, source);
      return send(res, 200, { jobId: job.jobId });
    }
    if (m === 'GET' && path === '/received-jobs') return send(res, 200, { jobs: received });
    if (m === 'POST' && path === '/jobs/check-duplicates') {
      const b = await readJson(req);
      const asked = Array.isArray(b.fileNames) ? b.fileNames.filter((n) => typeof n === 'string') : [];
      const have = new Set(jobs.map((j) => j.fileName));
      return send(res, 200, { duplicates: asked.filter((n) => have.has(n)) });
    }
    if (m === 'GET' && path === '/jobs') {
      const page = Math.max(1, Math.floor(Number(url.searchParams.get('page')) || 1));
      const pageSize = Math.min(100, Math.max(1, Math.floor(Number(url.searchParams.get('pageSize')) || 20)));
      const all = jobs.map(view);
      const count = (...s) => all.filter((j) => s.includes(j.status)).length;
      return send(res, 200, {
        items: all.slice((page - 1) * pageSize, page * pageSize),
        total: all.length,
        page,
        pageSize,
        pendingCount: count('Queuing', 'Analysing'),
        successCount: count('Success'),
        failCount: count('Fail')
      });
    }
    if (m === 'DELETE' && path === '/jobs/finished') {
      const keep = jobs.filter((j) => !['Success', 'Fail'].includes(status(j)));
      const deleted = jobs.length - keep.length;
      jobs.splice(0, jobs.length, ...keep);
      return send(res, 200, { deleted });
    }
    let hit = /^\/jobs\/([^/]+)$/.exec(path);
    if (m === 'DELETE' && hit) {
      const i = jobs.findIndex((j) => j.jobId === decodeURIComponent(hit[1]));
      if (i < 0) return send(res, 404, { message: '任务不存在' });
      if (!['Success', 'Fail'].includes(status(jobs[i]))) return send(res, 409, { message: '任务处理中，暂无法删除' });
      jobs.splice(i, 1);
      return send(res, 200, {});
    }
    hit = /^\/download\/([^/]+)$/.exec(path);
    if (m === 'GET' && hit) {
      const job = jobs.find((j) => j.jobId === decodeURIComponent(hit[1]));
      if (!job) return send(res, 404, { message: '任务不存在' });
      if (status(job) !== 'Success') return send(res, 400, { message: '任务尚未完成' });
      job.downloadTimes++;
      return send(res, 200, {
        url: `${storageOrigin()}/oss/results/${job.jobId}/${encodeURIComponent(job.fileName)}`
      });
    }
    if (m === 'GET' && path === '/templates') {
      return send(res, 200, { templates });
    }
    if (m === 'POST' && path === '/templates') {
      const b = await readJson(req);
      const r = b.ratio;
      if (typeof b.name !== 'string' || !b.name.trim()) return send(res, 400, { message: 'name is missing' });
      if (!r || !Number.isInteger(r.w) || !Number.isInteger(r.h) || r.w <= 0 || r.h <= 0)
        return send(res, 400, { message: 'ratio must be {w, h}' });
      if (!isAreaList(b.areas, (v) => typeof v === 'number' && Number.isFinite(v)))
        return send(res, 400, { message: 'areas must be one or two [x, y, width, height]' });
      const areas = b.areas.map((a) => a.map((v) => Math.round(v * 1000)));
      const same = templates.some(
        (t) => t.ratio[0] === r.w && t.ratio[1] === r.h && JSON.stringify(t.areas) === JSON.stringify(areas)
      );
      if (same) return send(res, 400, { message: 'template already exists' });
      if (templates.length >= TEMPLATE_LIMIT) return send(res, 400, { message: 'template limit reached' });
      const t = { id: `tpl-${nextTemplate++}`, name: b.name, ratio: [r.w, r.h], areas, createdAt: new Date().toISOString() };
      templates.unshift(t);
      return send(res, 200, t);
    }
    hit = /^\/templates\/([^/]+)$/.exec(path);
    if (hit && (m === 'PATCH' || m === 'DELETE')) {
      const i = templates.findIndex((t) => t.id === decodeURIComponent(hit[1]));
      if (i < 0) return send(res, 404, { message: '模板不存在' });
      if (m === 'DELETE') {
        templates.splice(i, 1);
        return send(res, 200, {});
      }
      const b = await readJson(req);
      if (typeof b.name !== 'string' || !b.name.trim()) return send(res, 400, { message: 'name is missing' });
      templates[i].name = b.name;
      return send(res, 200, {});
    }
    return send(res, 404, { message: 'not found' });
  }

  function storage(req, res, path) {
    if (req.method === 'POST' && path === '/oss') return upload(req, res);
    if (req.method !== 'GET' && req.method !== 'HEAD') return send(res, 405, { message: 'method not allowed' });
    let hit = /^\/oss\/objects\/(.+)$/.exec(path);
    if (hit) {
      const stored = objects.get(decodeURIComponent(hit[1]));
      return stored ? sendFile(req, res, stored) : send(res, 404, { message: 'no such object' });
    }
    hit = /^\/oss\/results\/([^/]+)\/[^/]+$/.exec(path);
    if (hit) {
      const job = jobs.find((j) => j.jobId === decodeURIComponent(hit[1]));
      return job?.result ? sendFile(req, res, job.result, 'video/mp4') : send(res, 404, { message: 'no such result' });
    }
    return send(res, 404, { message: 'not found' });
  }

  return {
    /** Takes the request when it belongs to the service or its storage; answers whether it did. */
    handle(req, res, url) {
      const path = url.pathname;
      let work;
      if (path.startsWith('/api/remove-subtitle/')) work = service(req, res, path.slice('/api/remove-subtitle'.length), url);
      else if (path === '/oss' || path.startsWith('/oss/')) work = storage(req, res, path);
      else return false;
      Promise.resolve(work).catch((e) => {
        if (!res.headersSent) send(res, e.status || 500, { message: String(e.message || e) });
        else res.destroy();
      });
      return true;
    }
  };
}
