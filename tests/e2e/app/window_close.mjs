// Closing the window from the window manager (Alt+F4 under openbox) in the real application:
// the request takes the page's close-button path, which refuses while a batch runs ("正在导出，
// 请等待导出结束") and closes the window otherwise. A page that does not listen lets the window
// close at once; one that does not answer, after the native side's time limit.
//
//   node window_close.mjs --app <build>/Morvane [--out <folder>]
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { Skip, processGone, runSync, sleep, waitFor, which } from './harness.mjs';
import { createSuite, expect } from './suite.mjs';
import { EXPORT_TEST_MS, makeVideo, toolkit } from './toolkit.mjs';

const { h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);
const BATCH_RUNNING = '正在导出，请等待导出结束';
// What the application writes when its page did not answer a close request in time.
const NO_RECEIPT = 'the page did not answer the close request; closing';
const noReceiptLines = () => (h.driverProcess.output().match(new RegExp(NO_RECEIPT, 'g')) || []).length;

// xdotool with time to spare on a loaded machine.
const xdotool = (args) => runSync('xdotool', args, h.env, 20000);

/** Alt+F4 on the main window: openbox asks the window to close (WM_DELETE_WINDOW). */
function windowManagerClose() {
  const ids = xdotool(['search', '--onlyvisible', '--class', 'Morvane']).stdout.split(/\s+/).filter(Boolean);
  expect(ids.length > 0, 'no main window');
  xdotool(['windowactivate', '--sync', ids[0]]);
  xdotool(['key', '--clearmodifiers', 'alt+F4']);
}

/**
 * Closes from the window manager until `done()` answers true: a key press that found the
 * window not yet active on a loaded machine is sent again (a request the page is deciding
 * on meanwhile is not asked twice).
 */
async function closeUntil(what, done, timeoutMs, { before = async () => {} } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    await before();
    windowManagerClose();
    const tryEnd = Math.min(end, Date.now() + 8000);
    while (Date.now() < tryEnd) {
      if (await done()) return;
      await sleep(200);
    }
    if (Date.now() >= end) throw new Error(`timed out waiting for ${what}`);
  }
}

const homeContent = () => waitFor('the home page', () => kit.first('#home-content'), 90000, 200);

const gone = processGone;

/** The application's and its media service's processes. */
function processes() {
  const [app] = h.pidsNamed('Morvane');
  return { app, services: h.pidsNamed('vellmark') };
}

async function expectEnds(what) {
  const { app, services } = processes();
  expect(app, 'no application running');
  await closeUntil(`the application to end (${what})`, () => gone(app), 40000);
  await waitFor(`the media service to end (${what})`, () => services.every(gone), 10000, 200);
}

let exportsDir;

test('during a batch the window manager\'s close is refused with the notice; the batch delivers every file', async () => {
  if (!which('openbox')) throw new Skip('openbox is not installed');
  const media = join(h.home, 'media', '关闭 测试');
  exportsDir = join(h.home, 'exports');
  // Four files of different content (the page refuses duplicates), long enough that the
  // batch still runs when the close arrives on an idle machine (4 s files were done first).
  for (const [i, name] of ['a.mp4', 'b.mp4', 'c.mp4', '中文 d.mp4'].entries())
    makeVideo(h.env, join(media, name), { size: '320x180', seconds: 16 + 0.2 * i });
  await homeContent();
  await kit.openTool('modify_dimension');
  await kit.drop([media]);
  await kit.waitTasks(4);
  await kit.setExportFolder(exportsDir);
  const before = noReceiptLines();
  await kit.startExport('flat');
  await waitFor('the progress dialog', () => kit.first('#progress-dialog'), 20000, 50);
  const notice = async () => {
    const e = await kit.first('#alert-error');
    return !!e && (await e.getText()).includes(BATCH_RUNNING);
  };
  // A close sent again must still meet the batch.
  const batchRuns = async () => expect(await kit.first('#progress-dialog'), 'the batch ended before a close reached the window');
  await closeUntil('the notice', notice, 40000, { before: batchRuns });
  await kit.screenshot('window-close-refused-during-batch.png');
  // Past the native side's time limit for the page's receipt: the window is still there.
  await sleep(6500);
  const { app } = processes();
  expect(app && !gone(app), 'the application ended');
  const text = await kit.exportSuccess(120000);
  expect(!text.includes('失败'), `success dialog: ${text}`);
  const files = readdirSync(exportsDir).sort();
  expect(show(files) === show(['mrv_a.mp4', 'mrv_b.mp4', 'mrv_c.mp4', 'mrv_中文 d.mp4']), `delivered ${show(files)}`);
  await kit.closeDialog('#alert-error');
  expect(noReceiptLines() === before, 'the page did not answer the close request');
}, { timeoutMs: EXPORT_TEST_MS });

test('without a batch the window manager\'s close ends the application and its media service', async () => {
  if (!which('openbox')) throw new Skip('openbox is not installed');
  const before = noReceiptLines();
  await expectEnds('no batch');
  expect(noReceiptLines() === before, 'the close waited for the time limit');
  await h.restartApp();
}, { timeoutMs: 90000 });

test('a page that does not listen for close requests lets the window close at once', async () => {
  if (!which('openbox')) throw new Skip('openbox is not installed');
  await homeContent();
  // Every listener of the page goes (the bridge's ids count up from 1).
  await h.page(`for (let id = 1; id < 10000; id++) window.__MORVANE__.unlisten(id); done(true);`);
  const before = noReceiptLines();
  await expectEnds('no listener');
  expect(noReceiptLines() === before, 'the close waited for the time limit');
  await h.restartApp();
}, { timeoutMs: 90000 });

test('a page that does not answer cannot keep the window open: it closes after the time limit', async () => {
  if (!which('openbox')) throw new Skip('openbox is not installed');
  await homeContent();
  const before = noReceiptLines();
  // The page's main thread is busy for 40 s (a script of WebDriver's, not waited for).
  const busy = h.page(`const end = Date.now() + 40000; while (Date.now() < end); done(true);`).catch(() => {});
  await sleep(1000);
  const started = Date.now();
  await expectEnds('a busy page');
  const elapsed = Date.now() - started;
  expect(elapsed < 30000, `the window closed after ${elapsed} ms`);
  expect(noReceiptLines() === before + 1, `closed after ${elapsed} ms without the time limit: ${h.driverProcess.output().slice(-800)}`);
  await busy;
}, { timeoutMs: 90000 });

await run();
