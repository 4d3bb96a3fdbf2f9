// Tests of the web service's stand-in and of the way scripts point the application at it
// (tests/standin/env.sh).   node --test tests/standin/server.test.mjs
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { existsSync } from 'node:fs';
import { byteRange, fontCatalog, fontFile, startStandin, updateRequest } from './server.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const TEMPLATE = '/api/update/{{target}}/{{arch}}/{{current_version}}';
// What the updater asks for: the template filled in (see the updater's fill_endpoint).
const fill = (t) => t.replace('{{target}}', 'linux').replace('{{arch}}', 'x86_64').replace('{{current_version}}', '2.23.1');

describe('the stand-in', () => {
  let s;
  before(async () => {
    s = await startStandin();
  });
  after(() => s.close());
  const get = (path) => fetch(`http://127.0.0.1:${s.port}${path}`);

  it('answers a filled-in update path: no update, or the failing status it is told', async () => {
    assert.equal((await get(fill(TEMPLATE))).status, 204);
    assert.equal((await get('/api/update/windows/aarch64/3.0.0-beta.2')).status, 204);
    process.env.STANDIN_UPDATE_STATUS = '500';
    try {
      assert.equal((await get(fill(TEMPLATE))).status, 500);
    } finally {
      delete process.env.STANDIN_UPDATE_STATUS;
    }
  });

  it('holds back an update request it is told to delay, and answers the next one meanwhile at once', async () => {
    process.env.STANDIN_UPDATE_DELAY_MS = '1500';
    try {
      const order = [];
      const slow = get(fill(TEMPLATE)).then((r) => order.push(['first', r.status]));
      await new Promise((r) => setTimeout(r, 200));
      await get(fill(TEMPLATE)).then((r) => order.push(['second', r.status]));
      await slow;
      assert.deepEqual(order, [['second', 204], ['first', 204]]);
    } finally {
      delete process.env.STANDIN_UPDATE_DELAY_MS;
    }
  });

  it('refuses every other path below /api/update/', async () => {
    for (const path of [
      TEMPLATE, // not filled in
      '/api/update/{{target}/{{arch}}/{{current_version}}}', // a template cut by the shell
      '/api/update/linux/x86_64/{{current_version}}',
      '/api/update/linux/x86_64',
      '/api/update/linux/x86_64/2.23.1/more',
      '/api/update/linux/x86_64/latest',
      '/api/update/linux/x86_64/2.23',
      '/api/update/macos/x86_64/2.23.1',
      '/api/update/linux/amd64/2.23.1',
      '/api/update/linux//2.23.1'
    ]) {
      const r = await get(path);
      assert.equal(r.status, 404, `${path}: ${r.status}`);
    }
  });

  it('serves a small announcement page for a permalink under /news/', async () => {
    const r = await get('/news/first');
    assert.equal(r.status, 200);
    assert.match(r.headers.get('content-type'), /^text\/html/);
    assert.match(await r.text(), /公告 first/);
    for (const path of ['/news/', '/news/a/b', '/news/%3Cscript%3E']) assert.equal((await get(path)).status, 404, path);
  });

  it('reads its announcement list from STANDIN_NEWS_FILE, else answers an empty list', async () => {
    assert.deepEqual(await (await get('/api/news')).json(), []);
  });

  it('serves every font file of the timed-text catalogue, and the service\'s .otf of the .woff2 one', async () => {
    const names = fontCatalog.flatMap((f) => f.files);
    assert.equal(names.length, 30);
    names.push('a_li_ma_ma_dong_fang_da_kai.otf');
    for (const name of names) {
      const r = await fetch(`http://127.0.0.1:${s.port}/api/fonts/${encodeURIComponent(name)}`, { method: 'HEAD' });
      assert.equal(r.status, 200, name);
      assert.ok(Number(r.headers.get('content-length')) > 100000, name);
    }
    // Where Debian has the family, the family itself stands in.
    if (existsSync('/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc')) {
      assert.match(fontFile('SourceHanSansCN-Heavy.otf'), /NotoSansCJK-Bold\.ttc$/);
    }
    if (existsSync('/usr/share/fonts/truetype/lxgw-wenkai')) assert.match(fontFile('xia_wu_wen_kai_light.ttf'), /LXGWWenKai-Light\.ttf$/);
    for (const bad of ['../etc/passwd', 'a/b.ttf', '.hidden.ttf', 'x.exe']) assert.equal(fontFile(bad), null, bad);
  });

  it('answers one byte range of a font, as the pages read its tables', async () => {
    const url = `http://127.0.0.1:${s.port}/fonts/zhu_que_fang_song.ttf`;
    const whole = Buffer.from(await (await fetch(url)).arrayBuffer());
    const r = await fetch(url, { headers: { Range: 'bytes=4-11' } });
    assert.equal(r.status, 206);
    assert.equal(r.headers.get('content-range'), `bytes 4-11/${whole.length}`);
    assert.deepEqual(Buffer.from(await r.arrayBuffer()), whole.subarray(4, 12));
    assert.equal((await fetch(url, { headers: { Range: `bytes=${whole.length}-` } })).status, 416);
  });
});

describe('byte ranges', () => {
  for (const [header, range] of [
    ['bytes=0-9', { start: 0, end: 9 }],
    ['bytes=90-', { start: 90, end: 99 }],
    ['bytes=-10', { start: 90, end: 99 }],
    ['bytes=95-200', { start: 95, end: 99 }],
    ['bytes=100-', 'unsatisfiable'],
    ['bytes=5-4', 'unsatisfiable'],
    ['bytes=0-1,4-5', null],
    ['items=0-1', null],
    [undefined, null]
  ]) {
    it(`${header} of 100 bytes`, () => assert.deepEqual(byteRange(header, 100), range));
  }
});

describe('update paths', () => {
  it('takes the parts of a filled-in path only', () => {
    assert.deepEqual(updateRequest('/api/update/linux/x86_64/2.23.1'), {
      target: 'linux',
      arch: 'x86_64',
      currentVersion: '2.23.1'
    });
    assert.equal(updateRequest(TEMPLATE), null);
  });
});

describe('tests/standin/env.sh', () => {
  // Sources the file, starts the stand-in, prints the update endpoint and stops it again.
  const endpointAfterStart = (env) => {
    const r = spawnSync(
      'bash',
      ['-c', '. tests/standin/env.sh; standin_start >/dev/null || exit 1; printf %s "$MORVANE_UPDATE_ENDPOINT"; kill "$STANDIN_PID"'],
      { cwd: root, env: { ...process.env, ...env }, encoding: 'utf8', timeout: 20000 }
    );
    assert.equal(r.status, 0, r.stderr);
    return r.stdout;
  };
  const unset = { MORVANE_UPDATE_ENDPOINT: '', MORVANE_WEB_SERVICE_BASE: '', MORVANE_PREVIEW_WEB_SERVICE_BASE: '', fontStoreURL: '' };

  it('points the updater at the stand-in with the whole template', () => {
    const endpoint = endpointAfterStart(unset);
    const m = /^http:\/\/127\.0\.0\.1:(\d+)(\/.*)$/.exec(endpoint);
    assert.ok(m, endpoint);
    assert.equal(m[2], TEMPLATE);
    assert.ok(updateRequest(fill(m[2])), fill(m[2]));
  });

  it('keeps an endpoint the user set', () => {
    const own = 'https://updates.example/api/update/{{target}}/{{arch}}/{{current_version}}';
    assert.equal(endpointAfterStart({ ...unset, MORVANE_UPDATE_ENDPOINT: own }), own);
  });
});
