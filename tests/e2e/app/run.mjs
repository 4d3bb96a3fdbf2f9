// End-to-end tests of the desktop application, driven through WebKitWebDriver.
//
//   node run.mjs --app <build>/Morvane [--out <folder for failure screenshots>]
//
// Exit status: 0 all passed, 1 a test failed, 77 skipped (application not built or a
// tool missing on this machine).
import { existsSync, mkdirSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Skip, processGone, runSync, sleep, waitFor, which } from './harness.mjs';
import { createSuite, expect, Fail } from './suite.mjs';
import { waitForSettled } from './toolkit.mjs';
import { dialogOnTopAt, frameTests, withAnnouncements } from './frame.mjs';

const { app, h, test, run } = createSuite();

// --- the tests -----------------------------------------------------------------------

// The start screen gives way to the home page once the media service has announced its
// address (the update check answered "no update" by the web service's stand-in).
const homeContent = () =>
  waitFor('the home page', async () => {
    const { By } = h.selenium;
    const found = await h.driver.findElements(By.id('home-content'));
    return found.length ? found[0] : null;
  }, 40000, 200);

test('the window opens on index.html, the media service starts and the home page shows', async () => {
  const url = await waitFor('the first page', async () => {
    const u = await h.driver.getCurrentUrl();
    return u.startsWith('app://') ? u : null;
  });
  expect(/^app:\/\/localhost\/(index\.html)?$/.test(url), `opened on ${url}`);
  await homeContent();
  const { By } = h.selenium;
  const name = await h.driver.findElement(By.id('product-name')).getText();
  expect(name === 'Morvane', `product name shown: ${name}`);
  // The version comes from the native side through the bridge.
  const version = await waitFor('the version', async () => {
    const v = await h.driver.findElement(By.id('app-version')).getText();
    return v && v !== '2.0.0' ? v : null;
  });
  expect(version === '2.23.1', `version shown: ${version}`);
});

test('a page call outside the grant is refused', async () => {
  const victim = join(h.home, 'keep.txt');
  writeFileSync(victim, 'keep');
  const r = await h.page(
    `window.__MORVANE__.invoke('plugin:fs|remove', { path: arguments[0] })
       .then((v) => done({ ok: v }), (e) => done({ err: String(e && e.message ? e.message : e) }));`,
    victim
  );
  expect(r && r.err === 'Command plugin:fs|remove not allowed by ACL', `answer: ${JSON.stringify(r)}`);
  expect(existsSync(victim), 'the file was removed');
});

// One native command called from the page: { ok: answer } or { err: rejection, type }.
const invoke = (command, args) =>
  h.page(
    `window.__MORVANE__.invoke(arguments[0], arguments[1])
       .then((v) => done({ ok: v }), (e) => done({ err: e, type: typeof e }));`,
    command,
    args
  );
const show = (v) => JSON.stringify(v);

// The whole virtual screen (native windows included, which WebDriver's screenshots leave
// out), saved as out/app-<name>.png at the top of the source tree.
const shots = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'out');
function screenShot(name) {
  mkdirSync(shots, { recursive: true });
  const r = runSync('import', ['-window', 'root', join(shots, `app-${name}.png`)], h.env, 15000);
  if (r.code !== 0) console.log(`#   no screenshot ${name}: ${r.stderr || r.error}`);
}

test('native commands answer from the page: listings, file checks, writing, probing, argument errors', async () => {
  const dir = join(h.home, 'commands');
  mkdirSync(dir);
  for (const name of ['10.mp4', '2.mp4', '.hidden.mp4']) writeFileSync(join(dir, name), 'x');
  symlinkSync(join(dir, '2.mp4'), join(dir, 'link.mp4'));
  for (const name of ['10', '2', 'B', 'a', '.cache']) mkdirSync(join(dir, name));
  symlinkSync(join(dir, 'a'), join(dir, 'x'));

  // Nothing outside what the pages were given: a folder never admitted, a link in an
  // admitted folder that leads out of it, "/" and the system's folders.
  const outside = join(h.home, 'not-admitted');
  mkdirSync(outside);
  writeFileSync(join(outside, 'secret.txt'), 'keep');
  symlinkSync(join(outside, 'secret.txt'), join(dir, 'secret-link.txt'));
  const unlisted = await invoke('list_direct_files', { path: outside });
  expect(unlisted.err === `forbidden path: ${outside}`, `list_direct_files outside: ${show(unlisted)}`);
  const unseen = await invoke('file_exists', { path: join(outside, 'secret.txt') });
  expect(unseen.ok === false, `file_exists outside: ${show(unseen)}`);
  const unwritten = await invoke('write_text_file', { path: join(outside, 'new.txt'), text: 'x' });
  expect(unwritten.err === `forbidden path: ${join(outside, 'new.txt')}`, `write_text_file outside: ${show(unwritten)}`);
  for (const path of ['/', '/etc', '/usr/share']) {
    for (const command of ['allow_asset_scope', 'allow_dir']) {
      const r = await invoke(command, { path });
      expect(r.err === `cannot admit a system folder: ${path}`, `${command} ${path}: ${show(r)}`);
    }
  }
  const admitted = await invoke('allow_dir', { path: dir });
  expect(admitted.ok === null, `allow_dir: ${show(admitted)}`);
  const through = await invoke('write_text_file', { path: join(dir, 'secret-link.txt'), text: 'stolen' });
  expect(typeof through.err === 'string', `write through a link: ${show(through)}`);
  expect(readFileSync(join(outside, 'secret.txt'), 'utf8') === 'keep', 'the link\'s target was overwritten');

  // Files: directory order (not sorted), no hidden names, no links.
  const files = await invoke('list_direct_files', { path: dir });
  expect(Array.isArray(files.ok), `list_direct_files: ${show(files)}`);
  expect(show([...files.ok].sort()) === show([join(dir, '10.mp4'), join(dir, '2.mp4')]), `list_direct_files: ${show(files)}`);
  // Sub-folders: natural order, numbers by value and letter case ignored.
  const folders = await invoke('list_direct_folders', { path: `${dir}/` });
  const expected = ['2', '10', 'a', 'B'].map((name) => ({ name, path: join(dir, name) }));
  expect(show(folders.ok) === show(expected), `list_direct_folders: ${show(folders)}`);

  const exists = await invoke('file_exists', { path: join(dir, '2.mp4') });
  const missing = await invoke('file_exists', { path: join(dir, 'none.mp4') });
  expect(exists.ok === true && missing.ok === false, `file_exists: ${show(exists)} ${show(missing)}`);

  // Written through the command (missing folders made), read back here.
  const text = '第一行\n"quoted" \\ line\n';
  const target = join(dir, 'out', 'notes.txt');
  const written = await invoke('write_text_file', { path: target, text });
  expect('ok' in written && written.ok === null, `write_text_file: ${show(written)}`);
  expect(readFileSync(target, 'utf8') === text, `written: ${show(readFileSync(target, 'utf8'))}`);
  const blocked = await invoke('write_text_file', { path: join(dir, '2.mp4', 'notes.txt'), text });
  expect(typeof blocked.err === 'string' && / \(os error \d+\)$/.test(blocked.err), `write under a file: ${show(blocked)}`);
  expect(blocked.err.includes(join(dir, '2.mp4')), `the failure names the folder: ${show(blocked)}`);

  // The prober beside the application reads media made here; two probes run at once.
  const video = join(dir, 'clip.mp4');
  const audio = join(dir, 'tone.wav');
  for (const [args, file] of [
    [['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=8000',
      '-t', '0.5', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac'], video],
    [['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=8000', '-t', '0.3'], audio]
  ]) {
    const ff = runSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', ...args, '-y', file], h.env, 30000);
    expect(ff.code === 0, `ffmpeg: ${ff.stderr}`);
  }
  const probes = await h.page(
    `const call = (path) => window.__MORVANE__.invoke('probe_media', { path })
       .then((v) => ({ ok: v }), (e) => ({ err: e }));
     Promise.all(arguments[0].map(call)).then(done);`,
    [video, audio]
  );
  const [v, a] = probes.map((p) => p.ok);
  expect(v && a, `probe_media: ${show(probes)}`);
  expect(v.type === 'video' && v.videoCount === 1 && v.audioCount === 1, `video record: ${show(v)}`);
  expect(v.original.base === 'clip.mp4' && v.original.ext === '.mp4' && v.original.path === realpathSync(video),
    `video file: ${show(v.original)}`);
  expect(v.info.videoStreams[0].width === 64 && v.info.videoStreams[0].height === 48, `video stream: ${show(v.info)}`);
  expect(a.type === 'audio' && a.videoCount === 0 && a.original.base === 'tone.wav', `audio record: ${show(a)}`);
  // Objects reach the page with their keys in the order the native side wrote them, at
  // every depth. The order is read in the page (WebDriver's own transfer of a result does
  // not keep it).
  const order = await h.page(
    `Promise.all([window.__MORVANE__.invoke('probe_media', { path: arguments[0] }),
                  window.__MORVANE__.invoke('list_direct_folders', { path: arguments[1] })])
       .then(([v, f]) => done({ record: Object.keys(v), info: Object.keys(v.info), original: Object.keys(v.original),
                                stream: Object.keys(v.info.videoStreams[0]).slice(0, 5), folder: Object.keys(f[0]) }),
             (e) => done({ err: String(e) }));`,
    video,
    dir
  );
  for (const [what, expected] of [
    ['record', ['info', 'infoSum', 'original', 'audioCount', 'videoCount', 'type']],
    ['info', ['audioStreams', 'videoStreams', 'format']],
    ['original', ['path', 'base', 'ext', 'name', 'size']],
    ['stream', ['codecName', 'duration', 'bitRate', 'fps', 'width']],
    ['folder', ['name', 'path']]
  ]) {
    expect(show(order[what]) === show(expected), `${what} keys in the order ${show(order[what])} (${show(order.err)})`);
  }
  const relative = await invoke('probe_media', { path: 'clip.mp4' });
  expect(relative.err === 'IO error: the path to probe must be absolute: clip.mp4', `relative path: ${show(relative)}`);

  // Argument errors: the command does not run.
  const noText = join(dir, 'never.txt');
  for (const [command, args, message] of [
    ['write_text_file', { path: noText },
      'invalid args `text` for command `write_text_file`: command write_text_file missing required key text'],
    ['list_deep_files', { paths: dir },
      `invalid args \`paths\` for command \`list_deep_files\`: invalid type: string ${show(dir)}, expected a sequence`],
    ['no_such_command', { path: dir }, 'command no_such_command not found'],
    ['List_Direct_Files', { path: dir }, 'command List_Direct_Files not found']
  ]) {
    const r = await invoke(command, args);
    expect(r.type === 'string' && r.err === message, `${command}: ${show(r)}`);
  }
  expect(!existsSync(noText), 'write_text_file without its text wrote a file');
});

test('an inline script that violates the policy does not run', async () => {
  const r = await h.page(`
    let violated = null;
    document.addEventListener('securitypolicyviolation', (e) => { violated = e.violatedDirective; });
    const s = document.createElement('script');
    s.textContent = 'window.__policyBreach = true;';
    document.body.appendChild(s);
    setTimeout(() => done({ ran: window.__policyBreach === true, violated }), 300);`);
  expect(r.ran === false, 'the injected inline script ran');
  expect(typeof r.violated === 'string' && r.violated.startsWith('script-src'), `violation: ${r.violated}`);
});

test('an asset video loads only after admission and seeks', async () => {
  const base = await h.page(`done(window.__MORVANE__.assetBase || null);`);
  if (!base) throw new Skip('no asset server in this build');
  const dir = join(h.home, 'media');
  mkdirSync(dir, { recursive: true });
  const video = join(dir, 'clip.mp4');
  const ff = runSync(
    'ffmpeg',
    ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25', '-t', '3',
     '-c:v', 'libx264', '-g', '10', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-y', video],
    h.env,
    30000
  );
  expect(ff.code === 0, `ffmpeg: ${ff.stderr}`);

  const src = (await h.page(`done(window.__MORVANE__.assetBase)`)).replace(/\/?$/, '/') + encodeURIComponent(video);
  const before = await h.page(`fetch(arguments[0]).then((r) => done(r.status), (e) => done(String(e)))`, src);
  expect(typeof before === 'number' && before >= 400, `before admission the server answered ${before}`);

  const granted = await h.page(
    `window.__MORVANE__.invoke('allow_asset_scope', { path: arguments[0] })
       .then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
    dir
  );
  expect(granted && !('err' in granted), `allow_asset_scope: ${JSON.stringify(granted)}`);

  const r = await h.page(
    `const v = document.createElement('video');
     v.muted = true;
     v.preload = 'auto';
     const fail = (why) => done({ error: why + ' ' + (v.error ? v.error.code : '') });
     v.onerror = () => fail('media error');
     setTimeout(() => fail('timeout'), 15000);
     v.onloadedmetadata = () => {
       const duration = v.duration;
       v.onseeked = () => done({ duration, time: v.currentTime });
       v.currentTime = 2;
     };
     v.src = arguments[0];
     document.body.appendChild(v);`,
    src
  );
  expect(!r.error, `video: ${r.error}`);
  expect(Math.abs(r.duration - 3) < 0.2, `duration ${r.duration}`);
  expect(Math.abs(r.time - 2) < 0.1, `seeked to ${r.time}`);
});

test('a second launch exits 0 and focuses the first', async () => {
  if (!which('openbox')) throw new Skip('openbox is not installed');
  const mainWindows = await waitFor('the main window', () => {
    const r = h.xdotool(['search', '--onlyvisible', '--class', 'Morvane']);
    const ids = r.stdout.split(/\s+/).filter(Boolean);
    return ids.length ? ids : null;
  });
  const active = () => h.xdotool(['getactivewindow']).stdout.trim();

  // Another window takes the focus first.
  const other = h.spawn('display', ['-title', 'focus-thief', '-size', '120x80', 'xc:red'], { name: 'display' });
  await waitFor('another window to take the focus', () => {
    const thief = h.xdotool(['search', '--onlyvisible', '--name', 'focus-thief']).stdout.split(/\s+/).filter(Boolean);
    if (!thief.length) return false;
    h.xdotool(['windowactivate', thief[0]]);
    const a = active();
    return a && !mainWindows.includes(a);
  }, 10000, 300).catch((e) => {
    throw new Fail(`${e.message} (display: exit ${other.exitCode}, ${other.output().slice(-300)})`);
  });

  const second = h.spawn(app, [], { name: 'second launch' });
  const exit = await Promise.race([second.exited, sleep(20000).then(() => null)]);
  expect(exit !== null, 'the second launch did not end');
  expect(exit.code === 0, `second launch ended with ${JSON.stringify(exit)}: ${second.output().slice(-500)}`);
  await waitFor('the main window to be focused', () => mainWindows.includes(active()), 5000).catch(() => {});
  expect(mainWindows.includes(active()), `active window ${active()}, main ${mainWindows.join(',')}`);
  try {
    process.kill(-other.pid, 'SIGTERM');
  } catch {
    // already gone
  }
});

// Every tool of the catalogue has its page now: a link inside the application to a path
// without one goes through the same router as a tool card.
test('a path without a page, followed in the application, opens the error page with 404, which leads home', async () => {
  const { By } = h.selenium;
  await homeContent();
  await h.page(`
    const a = document.createElement('a');
    a.href = '/remove/no-such-tool';
    a.id = 'e2e-unbuilt-link';
    a.textContent = 'no such tool';
    document.getElementById('home-content').prepend(a);
    done();`);
  await h.driver.findElement(By.id('e2e-unbuilt-link')).click();
  const status = await waitFor('the error page', async () => {
    const found = await h.driver.findElements(By.id('error-status'));
    return found.length ? found[0].getText() : null;
  });
  expect(status === '错误 404', `error page shows: ${status}`);
  const primary = await h.driver.findElement(By.id('error-primary'));
  expect((await primary.getText()) === '返回首页', `primary button: ${await primary.getText()}`);
  await primary.click();
  await homeContent();
});

// Loaded directly (not through the router), an unknown path a few folders deep gets the
// index.html fallback, whose relative references then lie below that path.
test('a hard load of an unknown deep path shows the error page, which leads home', async () => {
  const { By } = h.selenium;
  await homeContent();
  await h.driver.get('app://localhost/no/such/deep/path');
  const status = await waitFor('the error page', async () => {
    const found = await h.driver.findElements(By.id('error-status'));
    return found.length ? found[0].getText() : null;
  });
  expect(status === '错误 404', `error page shows: ${status}`);
  await h.driver.findElement(By.id('error-primary')).click();
  await homeContent();
  await h.driver.get('app://localhost/');
  await homeContent();
});

// The page's alert() and confirm() get the application's own dialog (product name as
// title, "确定"), not WebKit's box; the page waits for the answer. Driven with xdotool: a
// WebDriver command while a dialog is open would have the driver answer it instead.
test('script dialogs are native dialogs titled with the product name', async () => {
  await homeContent();
  const dialogWindow = () =>
    waitFor('the dialog window', () => {
      const ids = h.xdotool(['search', '--onlyvisible', '--name', '^Morvane$']).stdout.split(/\s+/).filter(Boolean);
      return ids.length ? ids[0] : null;
    }, 10000, 200);
  for (const [call, answer, expected] of [
    ['alert', 'Return', undefined],
    ['confirm', 'Return', true],
    ['confirm', 'Escape', false]
  ]) {
    await h.page(
      `window.__dialogAnswer = 'pending';
       setTimeout(() => { window.__dialogAnswer = window[arguments[0]](arguments[1]); }, 50);
       done();`,
      call,
      `要继续吗？（${call}）`
    );
    const id = await dialogWindow();
    if (call === 'confirm' && answer === 'Return') screenShot('dialog-confirm');
    h.xdotool(['windowactivate', '--sync', id]);
    h.xdotool(['key', '--clearmodifiers', answer]);
    await waitFor('the dialog to close', () => !h.xdotool(['search', '--onlyvisible', '--name', '^Morvane$']).stdout.trim(), 5000);
    const got = await h.page(`done(window.__dialogAnswer === undefined ? 'undefined' : window.__dialogAnswer)`);
    expect(got === (expected === undefined ? 'undefined' : expected), `${call} answered ${show(got)} after ${answer}`);
  }
});

// The window follows the pointer only while the button is held: a click on the title bar
// without movement leaves it where it is, a press and move carries it, and the release
// ends the move.
test('the title bar moves the window only while the button is held and the pointer moves', async () => {
  if (!which('openbox')) throw new Skip('openbox is not installed');
  await homeContent();
  await h.page(`window.__MORVANE__.invoke('plugin:window|unmaximize', {}).then(() => done(), () => done())`);
  const win = h.xdotool(['search', '--onlyvisible', '--class', 'Morvane']).stdout.split(/\s+/).filter(Boolean)[0];
  expect(win, 'no main window');
  h.xdotool(['windowmove', '--sync', win, '100', '80']);
  const position = () => {
    const m = /Position: (-?\d+),(-?\d+)/.exec(h.xdotool(['getwindowgeometry', win]).stdout);
    return m ? [Number(m[1]), Number(m[2])] : null;
  };
  const settle = () => sleep(600);
  await settle();
  const [x0, y0] = position();
  // A point of the bar that is no control: the middle of the title, in screen coordinates.
  const r = await h.page(`const b = document.getElementById('nav-title').getBoundingClientRect();
    done({ x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) });`);
  const px = x0 + r.x;
  const py = y0 + r.y;
  const mouse = (...args) => h.xdotool(args);

  mouse('mousemove', '--sync', String(px), String(py));
  mouse('click', '1');
  await settle();
  mouse('mousemove', String(px + 150), String(py + 90));
  await settle();
  mouse('mousemove', String(px + 170), String(py + 110));
  const afterClick = await waitForSettled('the window after a click', position, { stableMs: 1000 });
  expect(afterClick[0] === x0 && afterClick[1] === y0, `after a click the window moved from ${x0},${y0} to ${afterClick}`);
  mouse('click', '1'); // ends a move that a faulty build would have started
  await settle();
  h.xdotool(['windowmove', '--sync', win, String(x0), String(y0)]);
  await settle();

  mouse('mousemove', '--sync', String(px), String(py));
  mouse('mousedown', '1');
  await sleep(200);
  for (let i = 1; i <= 8; i++) {
    mouse('mousemove', String(px + 10 * i), String(py + 6 * i));
    await sleep(120);
  }
  mouse('mouseup', '1');
  const dragged = await waitForSettled('the dragged window', position,
    { until: (p) => Math.abs(p[0] - (x0 + 80)) <= 4 && Math.abs(p[1] - (y0 + 48)) <= 4, stableMs: 600 });
  expect(Math.abs(dragged[0] - (x0 + 80)) <= 4 && Math.abs(dragged[1] - (y0 + 48)) <= 4,
    `a press and move of 80,48 took the window from ${x0},${y0} to ${dragged}`);
  mouse('mousemove', String(px + 200), String(py + 150));
  await settle();
  const released = position();
  expect(released[0] === dragged[0] && released[1] === dragged[1], `after the release the window went on to ${released}`);
  await h.page(`window.__MORVANE__.invoke('plugin:window|maximize', {}).then(() => done(), () => done())`);
});

// No page sends a job yet: the hook the pages install under WebDriver runs one the way a
// tool page does (runJob over the job channel, its failure through handleJobError into the
// job-failure dialogs). A request of the wrong shape is refused by the real media service.
test('a job over the channel with a bad request shows the 发生错误 dialog with the service\'s message', async () => {
  const { By } = h.selenium;
  await homeContent();
  await waitFor('the automation hook', () => h.page(`done(!!window.__morvaneAutomation)`), 5000);
  const outcome = await h.page(
    `window.__morvaneAutomation.runJob(arguments[0], arguments[1])
       .then(done, (e) => done({ rejected: String(e && e.message ? e.message : e) }));`,
    '/split/duration/deliver-clips',
    { clips: 'x' }
  );
  const message = outcome && outcome.payload && outcome.payload.message;
  expect(outcome.ok === false && typeof message === 'string' && message.startsWith('error unmarshaling upstream message: '),
    `job outcome: ${show(outcome)}`);
  const dialog = await waitFor('the error dialog', async () => {
    const found = await h.driver.findElements(By.id('error-simple'));
    return found[0] || null;
  });
  const title = await dialog.findElement(By.css('h3')).getText();
  expect(title === '发生错误', `dialog title: ${title}`);
  const shown = await dialog.findElement(By.css('pre')).getText();
  expect(shown === message, `dialog shows ${show(shown)}, the service said ${show(message)}`);
  const close = await dialog.findElement(By.xpath(".//button[normalize-space()='关闭']"));
  await close.click();
  await waitFor('the error dialog to close', async () => (await h.driver.findElements(By.id('error-simple'))).length === 0, 5000);
});

// However the application ends, the media service it started ends with it: a termination
// request (SIGTERM) shuts it down as closing the window does; a kill (SIGKILL), which the
// application cannot answer, has the kernel end the service.
test('the media service ends with the application, on SIGTERM and on SIGKILL', async () => {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    await homeContent();
    const [app] = h.pidsNamed('Morvane');
    const services = h.pidsNamed('vellmark');
    expect(app && services.length === 1, `application ${app}, media service ${services.join(',')}`);
    process.kill(app, signal);
    const gone = processGone;
    await waitFor(`the application to end after ${signal}`, () => gone(app), 10000).catch(() => {});
    await waitFor(`the media service to end after ${signal}`, () => gone(services[0]), 10000).catch(() => {});
    const left = services.filter((p) => !gone(p));
    if (left.length) for (const p of left) process.kill(p, 'SIGKILL');
    expect(gone(app), `the application is still running after ${signal}`);
    expect(!left.length, `the media service outlived the application (${signal})`);
    await h.restartApp();
  }
});

test('a bookmark survives a restart; the open tab does not', async () => {
  const { By } = h.selenium;
  await homeContent();
  await h.driver.findElement(By.css('[data-tab-id="1"]')).click();
  const star = await waitFor('the split tool', async () => {
    const found = await h.driver.findElements(By.css('[data-tool-id="split_duration"] .tool-star'));
    return found[0] || null;
  });
  await star.click();
  const stored = await waitForSettled('the stored bookmark', () => h.page(`done(localStorage.getItem('builtInTools'))`),
    { until: (t) => !!JSON.parse(t || '[]').find((e) => e.id === 'split_duration' && e.bookmarked === true) });
  const entry = JSON.parse(stored).find((e) => e.id === 'split_duration');
  expect(entry && entry.bookmarked === true, `stored bookmarks: ${stored}`);

  await h.restartApp();
  await homeContent();
  const tab = await h.driver.findElement(By.css('[aria-selected="true"]')).getAttribute('data-tab-id');
  expect(tab === '0', `tab open after the restart: ${tab}`);
  await h.driver.findElement(By.css('[data-tab-id="2"]')).click();
  const ids = await waitForSettled('the bookmarked tools', async () => {
    const cards = await h.driver.findElements(By.css('[data-tool-id]'));
    return Promise.all(cards.map((c) => c.getAttribute('data-tool-id')));
  }, { until: (list) => list.length > 0 });
  expect(ids.join() === 'split_duration', `bookmarked after the restart: ${ids.join()}`);
});

frameTests({ h, test, expect, homeContent });

// The update service fails every time: after three attempts 2000 ms apart the start screen
// stays and the update-failure dialog offers its two choices, above the announcements that
// opened before it. It leaves the application at that dialog, so it runs last.
test('a failed update check shows its dialog', () => withAnnouncements(['unread'], async () => {
  const { By } = h.selenium;
  const started = Date.now();
  process.env.STANDIN_UPDATE_STATUS = '500';
  try {
    await h.restartApp();
    const dialog = await waitFor('the update-failure dialog', async () => {
      const found = await h.driver.findElements(By.id('update-check-failed'));
      return found[0] || null;
    }, 25000, 200);
    const elapsed = Date.now() - started;
    // Two pauses of 2000 ms between the three attempts.
    expect(elapsed >= 4000, `the dialog came after ${elapsed} ms`);
    const title = await dialog.findElement(By.css('h3')).getText();
    expect(title === '检查更新失败', `dialog title: ${title}`);
    const buttons = await Promise.all((await dialog.findElements(By.css('button'))).map((b) => b.getText()));
    expect(show(buttons) === show(['已排查问题，仍无法启动', '关闭软件']), `buttons: ${show(buttons)}`);
    // The media service is not started: the start screen stays under the dialog.
    expect((await h.driver.findElements(By.id('start-screen'))).length === 1, 'the start screen is gone');
    expect((await h.driver.findElements(By.id('home-content'))).length === 0, 'the home page shows');
    expect((await h.driver.findElements(By.id('news-dialog'))).length === 1, 'no announcements dialog');
    const top = await dialogOnTopAt(h, '#update-check-failed');
    expect(top === 'update-check-failed', `on top: ${top}`);
  } finally {
    delete process.env.STANDIN_UPDATE_STATUS;
  }
}));

await run();
