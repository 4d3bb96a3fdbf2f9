// A crafted task table in the real application: its media entries name the home folder, the
// key folder "~/.ssh", /tmp and a key file beside one real media file. Opened on the 章节混剪
// landing page, it is refused with the import-failure dialog listing what is not a media file,
// and afterwards the page can read nothing of the home, the keys or the real file's
// neighbours: only the one media file is open to it.
import { spawnSync } from 'node:child_process';
import { webcrypto } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../harness.mjs';
import { createSuite, expect } from '../suite.mjs';
import { makeVideo, toolkit } from '../toolkit.mjs';

const { h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);

/** The pages' file envelope: PBKDF2-derived AES-256-GCM under the configured pass phrase. */
async function encipher(plain) {
  const settings = JSON.parse(readFileSync(new URL('../../../../configuration/settings.json', import.meta.url), 'utf8'));
  const phrase = settings.cipherPassPhrase;
  const salt = webcrypto.getRandomValues(new Uint8Array(16));
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const base = await webcrypto.subtle.importKey('raw', new TextEncoder().encode(phrase), 'PBKDF2', false, ['deriveKey']);
  const key = await webcrypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 150000 }, base,
    { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  const ct = new Uint8Array(await webcrypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, new TextEncoder().encode(plain)));
  const b64 = (u) => Buffer.from(u).toString('base64');
  return JSON.stringify({ st: b64(salt), iv: b64(iv), ct: b64(ct) });
}

/** A native call from the page: { ok, value } or { ok: false, error }. */
function call(cmd, args) {
  return h.page(
    `window.__MORVANE__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: true, value: v }), (e) => done({ ok: false, error: String(e) }));`,
    cmd,
    args
  );
}

test('a crafted task table opens nothing but the one media file it names', async () => {
  const home = h.home;
  const keys = join(home, '.ssh');
  mkdirSync(keys, { recursive: true });
  writeFileSync(join(keys, 'id_ed25519'), 'PRIVATE KEY');
  writeFileSync(join(home, 'notes.txt'), 'private notes');
  const media = join(home, 'media');
  makeVideo(h.env, join(media, 'clip.mp4'), { seconds: 0.4 });
  makeVideo(h.env, join(media, 'neighbour.mp4'), { seconds: 0.4 });
  const exportsDir = join(home, 'exports');

  const entry = (path) => ({ path, duration: 0.4, fps: 25, channels: 2, startTimeCode: '', start: 0, end: 0.4 });
  const named = [keys, home, '/tmp', join(keys, 'id_ed25519'), join(media, 'clip.mp4')];
  const table = {
    tool: 'compose-chapter-dub',
    ratio: { w: 9, h: 16 },
    items: [{
      sequence: {
        chapters: [{
          dubs: [],
          handleVideoMode: 'trim-both',
          videos: named.map((p) => ({ ...entry(p), flipX: false, zoom: 1, transition: 'None' })),
          muteVideo: false
        }],
        bgmList: [],
        handleBGMMode: 'loop',
        bgmVolume: 70,
        bgmStartChapter: 1
      },
      deliverTime: null
    }]
  };
  const file = join(exportsDir, '任务表 crafted.mrvtl');
  mkdirSync(exportsDir, { recursive: true });
  writeFileSync(file, await encipher(JSON.stringify(table)));

  await kit.openTool('concat_random', { tab: 0 });
  await waitFor('the landing page', () => kit.first('[data-landing]'), 15000);
  // The export folder is open to the pages, as a table chosen in the dialog is.
  await kit.setExportFolder(exportsDir);
  // Before the table: nothing of the home is open.
  const before = await call('plugin:fs|read_text_file', { path: join(keys, 'id_ed25519') });
  expect(!before.ok && before.error.includes('forbidden path'), `before: ${show(before)}`);

  await kit.answerOpenDialog([file]);
  await (await kit.first('[data-open-table]')).click();
  const listed = await waitFor('the import-failure dialog', async () => {
    const l = await h.page(`const ul = document.querySelector('#task-list-error [data-missing-paths]');
      const dialog = ul && ul.closest('dialog');
      done(ul && (!dialog || dialog.open) ? [...ul.querySelectorAll('li')].map((li) => li.textContent) : null);`);
    return l && l.length ? l : null;
  }, 30000, 200);
  expect(show(listed) === show(named.slice(0, 4)), `listed as missing: ${show(listed)}`);
  await kit.screenshot('table-scope-refused.png');

  // After it: the keys, the home and the real file's neighbour stay closed; the one media
  // file is open.
  const refusals = [
    ['plugin:fs|read_text_file', { path: join(keys, 'id_ed25519') }],
    ['plugin:fs|read_text_file', { path: join(home, 'notes.txt') }],
    ['plugin:fs|read_dir', { path: keys }],
    ['plugin:fs|read_dir', { path: home }],
    ['plugin:fs|read_dir', { path: '/tmp' }],
    ['list_direct_files', { path: home }],
    ['list_direct_files', { path: media }]
  ];
  for (const [cmd, args] of refusals) {
    const r = await call(cmd, args);
    expect(!r.ok && r.error.includes('forbidden path'), `${cmd} ${show(args)}: ${show(r)}`);
  }
  for (const [path, there] of [[join(keys, 'id_ed25519'), false], [join(media, 'neighbour.mp4'), false], [join(media, 'clip.mp4'), true]]) {
    const r = await call('file_exists', { path });
    expect(r.ok && r.value === there, `file_exists ${path}: ${show(r)}`);
  }
  // Closing the dialog goes home.
  await (await h.driver.findElement(h.selenium.By.xpath(`//*[@id='task-list-error']//button[normalize-space()='关闭']`))).click();
}, { timeoutMs: 120000 });

test('a pipe named like a task table is refused at once in the page\'s words', async () => {
  await kit.openTool('concat_random', { tab: 0 });
  await waitFor('the landing page', () => kit.first('[data-landing]'), 15000);
  const pipe = join(h.home, 'exports', 'x.mrvtl');
  const made = spawnSync('mkfifo', [pipe]);
  expect(made.status === 0, `mkfifo: ${made.stderr}`);
  await kit.captureAlerts();
  await kit.answerOpenDialog([pipe]);
  const t0 = Date.now();
  await (await kit.first('[data-open-table]')).click();
  // Nobody ever writes to the pipe: before, the page waited for a writer without a word.
  const shown = await waitFor('the page\'s message', async () => {
    const a = await kit.takeAlerts();
    return a.length ? a : null;
  }, 15000, 100);
  expect(shown.length === 1 && shown[0].startsWith('无法读取任务表「x.mrvtl」'), `messages: ${show(shown)}`);
  expect(Date.now() - t0 < 10000, `took ${Date.now() - t0} ms`);
}, { timeoutMs: 60000 });

await run();
