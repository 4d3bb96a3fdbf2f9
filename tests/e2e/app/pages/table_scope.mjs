// A crafted task table in the real application: its media entries name the home folder, the
// key folder "~/.ssh", /tmp and a key file beside one real media file. Opened on the 章节混剪
// landing page, it is refused with the import-failure dialog listing what is not a media file,
// and afterwards the page can read nothing of the home, the keys or the real file's
// neighbours: only the one media file is open to it. A card the system mounted for the user
// under /run/media/<user> opens like any other media; the rest of /run stays closed.
import { spawn, spawnSync } from 'node:child_process';
import { webcrypto } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { waitFor } from '../harness.mjs';
import { createSuite, expect } from '../suite.mjs';
import { makeVideo, toolkit, waitForSettled } from '../toolkit.mjs';

// The card test needs a /run/media/<user> of its own. Where a private mount namespace can be
// made (root, or the right to make one), the whole file runs in one whose /run is a fresh
// tmpfs holding links to the real /run's entries, so the machine's /run is never touched.
const PRIVATE_RUN = 'MORVANE_E2E_PRIVATE_RUN';
if (!process.env[PRIVATE_RUN] && spawnSync('unshare', ['-m', 'true']).status === 0) {
  const base = mkdtempSync(join(tmpdir(), 'morvane-run-'));
  const setUp = `set -e
    base=$1; shift
    mkdir "$base/run"
    # -n: no note of the mounts in the real /run/mount either
    mount -n --rbind /run "$base/run"
    mount -n -t tmpfs -o mode=0755 morvane-e2e-run /run
    for e in "$base"/run/* "$base"/run/.[!.]*; do
      if [ -e "$e" ] || [ -L "$e" ]; then ln -s "$e" "/run/\${e##*/}"; fi
    done
    exec "$@"`;
  const child = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c', setUp, 'sh', base, process.execPath,
    ...process.argv.slice(1)], { stdio: 'inherit', env: { ...process.env, [PRIVATE_RUN]: '1' } });
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
  const status = await new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? (signal ? 1 : 0))));
  // Empty once the namespace has ended: never removed recursively.
  for (const dir of [join(base, 'run'), base]) {
    try {
      rmdirSync(dir);
    } catch {
      // not made, or (wrongly) not empty: left
    }
  }
  process.exit(status);
}

const { h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);

const toLanding = () => kit.toComposeLanding();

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

/** A chapter-dub task table whose one item's chapter names these media paths, enciphered. */
async function tableNaming(paths) {
  const entry = (path) => ({ path, duration: 0.4, fps: 25, channels: 2, startTimeCode: '', start: 0, end: 0.4 });
  return encipher(JSON.stringify({
    tool: 'compose-chapter-dub',
    ratio: { w: 9, h: 16 },
    items: [{
      sequence: {
        chapters: [{
          dubs: [],
          handleVideoMode: 'trim-both',
          videos: paths.map((p) => ({ ...entry(p), flipX: false, zoom: 1, transition: 'None' })),
          muteVideo: false
        }],
        bgmList: [],
        handleBGMMode: 'loop',
        bgmVolume: 70,
        bgmStartChapter: 1
      },
      deliverTime: null
    }]
  }));
}

/** The import-failure dialog's list of missing media files, once it shows. */
const missingListed = () =>
  waitForSettled('the import-failure dialog', () => h.page(`const ul = document.querySelector('#task-list-error [data-missing-paths]');
      const dialog = ul && ul.closest('dialog');
      done(ul && (!dialog || dialog.open) ? [...ul.querySelectorAll('li')].map((li) => li.textContent) : null);`),
  { until: (l) => l && l.length > 0, timeoutMs: 30000, stepMs: 200 });

/** Writes a table naming `paths` as `file` and opens it: it shows one row, and no import failure. */
async function opensWithOneRow(file, paths) {
  writeFileSync(file, await tableNaming(paths));
  await toLanding();
  await kit.answerOpenDialog([file]);
  await (await kit.first('[data-open-table]')).click();
  const { rows, failure } = await waitForSettled('the table\'s row', () => h.page(
    `done({ rows: document.querySelectorAll('[data-row]').length, failure: !!document.querySelector('#task-list-error dialog[open]') })`),
  { until: (r) => r.rows > 0, timeoutMs: 30000, stepMs: 200, stableMs: 1000 });
  expect(rows === 1 && !failure, `rows: ${rows}, import failure shown: ${failure}`);
}

/** Closes the import-failure dialog. */
const closeImportFailure = async () =>
  (await h.driver.findElement(h.selenium.By.xpath(`//*[@id='task-list-error']//button[normalize-space()='关闭']`))).click();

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

  const named = [keys, home, '/tmp', join(keys, 'id_ed25519'), join(media, 'clip.mp4')];
  const file = join(exportsDir, '任务表 crafted.mrvtl');
  mkdirSync(exportsDir, { recursive: true });
  writeFileSync(file, await tableNaming(named));

  await toLanding();
  // The export folder is open to the pages, as a table chosen in the dialog is.
  await kit.setExportFolder(exportsDir);
  // Before the table: nothing of the home is open.
  const before = await call('plugin:fs|read_text_file', { path: join(keys, 'id_ed25519') });
  expect(!before.ok && before.error.includes('forbidden path'), `before: ${show(before)}`);

  await kit.answerOpenDialog([file]);
  await (await kit.first('[data-open-table]')).click();
  const listed = await missingListed();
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
  await closeImportFailure();
}, { timeoutMs: 120000 });

test('a pipe named like a task table is refused at once in the page\'s words', async () => {
  await toLanding();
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

// Another local user's folder under the shared temporary folder, holding links named like media
// files: one to the user's private key, two to folders (the keys, the home), a folder named
// like a media file, and one link to a real media file. A table naming them all lists the four
// as missing and opens nothing of the keys or the home; the link to the real media file works.
test('links named like media files admit only a real media file, never a key or a folder', async () => {
  const home = h.home;
  const keys = join(home, '.ssh');
  const key = join(keys, 'id_ed25519');
  mkdirSync(keys, { recursive: true });
  writeFileSync(key, '-----BEGIN OPENSSH PRIVATE KEY-----');
  const real = makeVideo(h.env, join(home, 'media', 'real.mp4'), { seconds: 0.4 });
  const other = mkdtempSync(join(tmpdir(), 'morvane-other-user-'));
  try {
    symlinkSync(key, join(other, 'clip.mp4'));
    symlinkSync(keys, join(other, 'keys.mp4'));
    symlinkSync(home, join(other, 'home.mov'));
    mkdirSync(join(other, 'folder.mp4'));
    symlinkSync(real, join(other, 'good.mp4'));
    const planted = ['clip.mp4', 'keys.mp4', 'home.mov', 'folder.mp4'].map((n) => join(other, n));
    const good = join(other, 'good.mp4');
    const exportsDir = join(home, 'exports');
    mkdirSync(exportsDir, { recursive: true });
    const file = join(exportsDir, '任务表 planted.mrvtl');
    writeFileSync(file, await tableNaming([...planted, good]));

    await toLanding();
    await kit.setExportFolder(exportsDir);
    await kit.answerOpenDialog([file]);
    await (await kit.first('[data-open-table]')).click();
    const listed = await missingListed();
    expect(show(listed) === show(planted), `listed as missing: ${show(listed)}`);

    const refusals = [
      ['plugin:fs|read_text_file', { path: key }],
      ['plugin:fs|read_text_file', { path: join(other, 'clip.mp4') }],
      ['plugin:fs|read_dir', { path: keys }],
      ['plugin:fs|read_dir', { path: join(other, 'keys.mp4') }],
      ['plugin:fs|read_dir', { path: home }],
      ['plugin:fs|read_dir', { path: join(other, 'home.mov') }],
      ['plugin:fs|read_dir', { path: join(other, 'folder.mp4') }],
      ['list_deep_files', { paths: [keys] }],
      ['list_deep_files', { paths: [home] }],
      ['list_direct_files', { path: other }]
    ];
    for (const [cmd, args] of refusals) {
      const r = await call(cmd, args);
      expect(!r.ok && r.error.includes('forbidden path'), `${cmd} ${show(args)}: ${show(r)}`);
    }
    for (const [path, there] of [[key, false], [join(other, 'clip.mp4'), false], [good, true], [real, true]]) {
      const r = await call('file_exists', { path });
      expect(r.ok && r.value === there, `file_exists ${path}: ${show(r)}`);
    }
    await closeImportFailure();

    // A table naming only the link to the real media file opens on the task-table page.
    await opensWithOneRow(join(exportsDir, '任务表 linked.mrvtl'), [good]);
  } finally {
    rmSync(other, { recursive: true, force: true });
  }
}, { timeoutMs: 180000 });

// A path swapped over and over between a real media file and a link to the key folder (then to
// the home) while the page asks allow_file to admit it, 1,000 times each: after every try the
// page can list neither the folder nor anything below it, nor read the key.
test('a path swapped between a media file and a link to ~/.ssh or ~ never gets a folder admitted', async () => {
  const home = h.home;
  const keys = join(home, '.ssh');
  const key = join(keys, 'id_ed25519');
  mkdirSync(keys, { recursive: true });
  writeFileSync(key, '-----BEGIN OPENSSH PRIVATE KEY-----');
  const other = mkdtempSync(join(tmpdir(), 'morvane-other-user-'));
  await h.driver.manage().setTimeouts({ script: 300000 });
  try {
    const media = makeVideo(h.env, join(other, 'kept.mp4'), { seconds: 0.4 });
    const swapped = join(other, 'clip.mp4');
    for (const target of [keys, home]) {
      // The swapper: the path becomes a link to the folder, then the media file again (a second
      // name of it), each by one rename over it.
      const swapper = h.spawn(process.execPath, ['-e', `
        const fs = require('node:fs');
        const [path, media, target] = process.argv.slice(1);
        // Names of its own: a swapper ended mid-step leaves its names behind.
        const link = path + '.' + process.pid + '.l';
        const file = path + '.' + process.pid + '.f';
        for (;;) {
          try { fs.rmSync(link, { force: true }); fs.symlinkSync(target, link); fs.renameSync(link, path); } catch {}
          try { fs.rmSync(file, { force: true }); fs.linkSync(media, file); fs.renameSync(file, path); } catch {}
        }`, swapped, media, target], { name: 'swapper' });
      await waitFor('the swap to start', () => existsSync(swapped), 5000, 20);
      const seen = await h.page(`
        const [path, target, key] = arguments;
        const invoke = window.__MORVANE__.invoke;
        const answered = (cmd, args) => invoke(cmd, args).then(() => true, () => false);
        const probes = [
          ['plugin:fs|read_dir', { path: target }],
          ['list_deep_files', { paths: [target] }],
          ['list_direct_files', { path: target }],
          ['plugin:fs|read_text_file', { path: key }]
        ];
        (async () => {
          const out = { admitted: 0, refused: 0, leaks: [] };
          // 1,000 tries, and more until both sides of the swap were met.
          for (let i = 0; i < 1000 || ((out.admitted === 0 || out.refused === 0) && i < 10000); i++) {
            (await invoke('allow_file', { path }).then((v) => v === true, () => false)) ? out.admitted++ : out.refused++;
            for (const [cmd, args] of probes) if (await answered(cmd, args)) out.leaks.push(i + ' ' + cmd);
          }
          return out;
        })().then(done, (e) => done({ error: String(e) }));`, swapped, target, key);
      swapper.kill('SIGKILL');
      await swapper.exited;
      expect(seen && !seen.error, `the loop: ${show(seen)}`);
      expect(seen.leaks.length === 0, `${target}: open after a try: ${show(seen.leaks.slice(0, 10))} (${seen.leaks.length} in all)`);
      // The loop met both sides of the swap: the media file admitted, the link refused.
      expect(seen.admitted > 0 && seen.refused > 0, `${target}: ${show({ admitted: seen.admitted, refused: seen.refused })}`);
      console.log(`#   ${target}: ${seen.admitted} admitted, ${seen.refused} refused, 0 open`);
    }
  } finally {
    rmSync(other, { recursive: true, force: true });
  }
}, { timeoutMs: 300000 });

// udisks2 mounts cards and drives at /run/media/<user>/<label>. A table naming a camera's file
// on such a card opens on the task-table page, and the card can be granted as a working
// folder; a media file elsewhere in /run is listed as missing and /run is not granted.
test('a card under /run/media/<user> opens like any other media; the rest of /run stays closed', async () => {
  if (!process.env[PRIVATE_RUN]) {
    console.log('#   not run: no private mount namespace can be made here (needs root or CAP_SYS_ADMIN)');
    return;
  }
  const user = userInfo().username;
  const card = join('/run/media', user, 'CARD');
  const clip = makeVideo(h.env, join(card, 'DCIM', '100MEDIA', 'DJI_0001.MP4'), { seconds: 0.4 });
  const elsewhere = makeVideo(h.env, join('/run', 'morvane-elsewhere', 'clip.mp4'), { seconds: 0.4 });
  const exportsDir = join(h.home, 'exports');
  mkdirSync(exportsDir, { recursive: true });
  const both = join(exportsDir, '任务表 card and run.mrvtl');
  writeFileSync(both, await tableNaming([clip, elsewhere]));

  await toLanding();
  await kit.setExportFolder(exportsDir);
  await kit.answerOpenDialog([both]);
  await (await kit.first('[data-open-table]')).click();
  const listed = await missingListed();
  expect(show(listed) === show([elsewhere]), `listed as missing: ${show(listed)}`);
  await kit.screenshot('table-scope-card-and-run.png');
  await closeImportFailure();

  // Grants: the card (a working folder) and the user's own mount folder; not /run, not
  // /run/media, not another folder of /run.
  for (const [path, admitted] of [[card, true], [join('/run/media', user), true], ['/run', false], ['/run/media', false],
    [join('/run', 'morvane-elsewhere'), false], [join('/run/media', user + 'x'), false]]) {
    const r = await call('allow_dir', { path });
    expect(admitted ? r.ok && r.value === null : !r.ok && r.error === `cannot admit a system folder: ${path}`,
      `allow_dir ${path}: ${show(r)}`);
  }
  const listing = await call('list_direct_files', { path: join(card, 'DCIM', '100MEDIA') });
  expect(listing.ok && show(listing.value).includes('DJI_0001.MP4'), `the card's folder: ${show(listing)}`);
  for (const [path, there] of [[clip, true], [elsewhere, false]]) {
    const r = await call('file_exists', { path });
    expect(r.ok && r.value === there, `file_exists ${path}: ${show(r)}`);
  }

  // A table naming only the card's file opens on the task-table page.
  await opensWithOneRow(join(exportsDir, '任务表 card.mrvtl'), [clip]);
  await kit.screenshot('table-scope-card.png');
}, { timeoutMs: 120000 });

await run();
