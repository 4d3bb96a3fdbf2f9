// The media service that ends while the application runs (killed here with SIGKILL, as
// the system does when memory runs out) is started again by the pages: the next delivery
// through the frame-size page, of a file imported before the end, succeeds on the new
// service. A job that was running reports the lost connection, and the batch goes on. A
// service that keeps ending (three times within a minute) is not started a fourth time,
// and the user is told so in words, with what to do.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, waitFor } from '../harness.mjs';
import { createSuite, expect } from '../suite.mjs';
import { EXPORT_TEST_MS, EXPORT_WAIT_MS, makeVideo, probe, toolkit } from '../toolkit.mjs';

const { h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);

let media;
let exportsDir;
// When each service was killed (Date.now()), for the one-minute window.
const kills = [];

const parentOf = (pid) => Number(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]);

// The running media service: the one vellmark process of this run that the application
// started. (A child the service has just forked carries its name until it runs its own
// program; its parent is the service, not the application.)
function servicePid() {
  const app = h.pidsNamed('Morvane');
  const pids = h.pidsNamed('vellmark').filter((p) => {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1];
      return !/^[ZX]$/.test(stat[0]) && app.includes(Number(stat.split(' ')[1]));
    } catch {
      return false;
    }
  });
  return pids.length === 1 ? pids[0] : null;
}

const origin = () => h.page(`done(window.__morvaneAutomation.mediaServiceOrigin())`);

// Kills the running service; answers the new service's pid and origin and how long the
// restart took (from the kill until the pages had the new address).
async function killAndAwaitNew() {
  const old = await waitFor('the media service', () => servicePid(), 20000);
  const oldOrigin = await origin();
  const t0 = Date.now();
  process.kill(old, 'SIGKILL');
  kills.push(t0);
  const pid = await waitFor('a new media service', () => {
    const p = servicePid();
    return p && p !== old ? p : null;
  }, 30000, 20);
  const newOrigin = await waitFor('the new address in the pages', async () => {
    const o = await origin();
    return o && o !== oldOrigin ? o : null;
  }, 30000, 20);
  const ms = Date.now() - t0;
  console.log(`# service ${old} killed; ${pid} serves on ${newOrigin} after ${ms} ms`);
  return { pid, origin: newOrigin, ms };
}

// Every open dialog's id and text; closes them all, the one on top (the summary, else the
// last opened) first.
async function closeAllDialogs() {
  const seen = [];
  for (let i = 0; i < 20; i++) {
    const ids = await h.page(`done([...document.querySelectorAll('[role="dialog"]')].filter((d) => d.offsetParent !== null).map((d) => d.id))`);
    if (!ids.length) break;
    const id = ids.includes('export-success') ? 'export-success' : ids[ids.length - 1];
    seen.push({ id, text: await (await kit.first(`#${id}`)).getText() });
    await kit.closeDialog(`#${id}`);
  }
  return seen;
}

async function exportOne(name) {
  await kit.captureAlerts();
  await kit.startExport('flat');
  const text = await kit.exportSuccess(90000);
  expect(!text.includes('失败'), `success dialog: ${text}`);
  const alerts = await kit.takeAlerts();
  expect(alerts.length === 0, `alerts: ${show(alerts)}`);
  const file = join(exportsDir, 'mrv_' + name);
  expect(existsSync(file), `missing ${file}: ${show(readdirSync(exportsDir))}`);
  const p = probe(h.env, file);
  expect(p.width === 960 && p.height === 540, `${file}: ${p.width}x${p.height}`);
  expect(Math.abs(p.duration - 1) < 0.2 && p.audio, `${file}: ${show(p)}`);
}

test('a service killed while idle is started again and the next delivery succeeds', async () => {
  media = join(h.home, 'media');
  exportsDir = join(h.home, 'exports');
  makeVideo(h.env, join(media, 'first.mp4'), { size: '160x90', seconds: 1 });
  await kit.openTool('modify_dimension');
  // As a user does it: the file dropped (imported by the first service), the size chosen.
  await kit.drop([join(media, 'first.mp4')]);
  await kit.waitTasks(1);
  await (await kit.first('[data-size="960x540"] input')).click();
  await (await kit.first('[data-radio-value="black"] input')).click();
  await kit.setExportFolder(exportsDir);
  const first = await waitFor('the media service', () => servicePid(), 20000);
  const before = await origin();
  expect(/^ws:\/\/localhost:\d+$/.test(before), `origin ${before}`);
  const next = await killAndAwaitNew();
  expect(next.pid !== first && next.origin !== before, `the same service: ${show(next)}`);
  // Exported and delivered by the new service.
  await exportOne('first.mp4');
  await kit.screenshot('service-restart-idle.png');
}, { timeoutMs: EXPORT_TEST_MS });

test('a service killed mid-batch: the running job reports the lost connection, the next delivery succeeds', async () => {
  rmSync(exportsDir, { recursive: true, force: true });
  mkdirSync(exportsDir);
  await kit.deleteTask('first.mp4');
  // Long enough that the first job still runs when the service is killed.
  // (Of different sizes: the page refuses files of the same content.)
  for (const [n, size] of [['long a', '1280x720'], ['long b', '1024x576']]) makeVideo(h.env, join(media, 'batch', `${n}.mp4`), { size, seconds: 30 });
  await kit.drop([join(media, 'batch')]);
  await kit.waitTasks(2);
  await kit.captureAlerts();
  // Every failure text the page shows while the batch runs (a later failure of the batch
  // takes the place of an earlier one in the failure dialog).
  await h.page(`window.__failures = [];
    const note = () => document.querySelectorAll('[role="dialog"][id^="error-"]').forEach((d) => {
      const t = d.textContent.trim();
      if (t && window.__failures[window.__failures.length - 1] !== t) window.__failures.push(t);
    });
    window.__failureWatch = new MutationObserver(note);
    window.__failureWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
    done(true);`);
  await kit.startExport('flat');
  await waitFor('the progress dialog', () => kit.first('#progress-dialog'), 20000, 50);
  // The job has started its run: an ffmpeg below the service.
  await waitFor('the running job', () => {
    const service = servicePid();
    return service && h.pidsNamed('ffmpeg').some((p) => parentOf(p) === service);
  }, 60000, 50);
  await killAndAwaitNew();
  // The batch goes on with the next file and ends with its summary.
  const summaryText = await waitFor('the batch to end', async () => {
    const d = await kit.visible('#export-success');
    return d ? d.getText() : null;
  }, EXPORT_WAIT_MS, 300);
  await sleep(500);
  await kit.screenshot('service-restart-mid-batch.png');
  const failures = await h.page(`window.__failureWatch.disconnect(); done(window.__failures)`);
  const dialogs = await closeAllDialogs();
  const alerts = await kit.takeAlerts();
  console.log(`# failures shown after the kill: ${show(failures)}; alerts ${show(alerts)}`);
  // Only the running job failed, with the lost connection; the next one ran on the new service.
  expect(failures.length === 1 && failures[0].includes('long a.mp4') && failures[0].includes('与媒体服务的连接意外中断'),
    `the running job did not report the lost connection: ${show(failures)}`);
  expect(summaryText.includes('共 2 个文件，其中 1 个导出失败。'), `summary ${summaryText}; dialogs ${show(dialogs)}`);
  expect(show(readdirSync(exportsDir)) === show(['mrv_long b.mp4']), `delivered ${show(readdirSync(exportsDir))}`);
  const p = probe(h.env, join(exportsDir, 'mrv_long b.mp4'));
  expect(p.width === 960 && p.height === 540 && Math.abs(p.duration - 30) < 0.2, `long b: ${show(p)}`);
  // The failed file again, as a user would export it: delivered by the new service.
  await kit.deleteTask('long b.mp4');
  rmSync(exportsDir, { recursive: true, force: true });
  mkdirSync(exportsDir);
  await kit.captureAlerts();
  await kit.startExport('flat');
  expect(!(await kit.exportSuccess(120000)).includes('失败'), 'the second export failed');
  const again = probe(h.env, join(exportsDir, 'mrv_long a.mp4'));
  expect(again.width === 960 && again.height === 540 && Math.abs(again.duration - 30) < 0.2, `long a: ${show(again)}`);
}, { timeoutMs: 300000 });

test('a service that ends three times within a minute is not started a fourth time; the failure shows', async () => {
  // The earlier ends fall out of the one-minute window first.
  const wait = Math.max(0, kills[kills.length - 1] + 61000 - Date.now());
  console.log(`# waiting ${wait} ms for the window`);
  await sleep(wait);
  // The alert the user gets, shown as the native dialog it is.
  await kit.captureAndShowAlerts();
  const started = [];
  let ms = [];
  for (let i = 0; i < 2; i++) {
    const next = await killAndAwaitNew();
    started.push(next.pid);
    ms.push(next.ms);
  }
  // The third end within the minute: no fourth service.
  const last = servicePid();
  process.kill(last, 'SIGKILL');
  kills.push(Date.now());
  // No WebDriver command while the dialog is open: it is awaited on the screen.
  const dialog = await kit.nativeDialog(15000);
  await sleep(3000);
  kit.screenshotScreen('service-restart-given-up-alert.png');
  const services = h.pidsNamed('vellmark').filter((p) => !started.includes(p) && p !== last);
  expect(services.length === 0 && servicePid() === null, `a fourth service: ${show(h.pidsNamed('vellmark'))}`);
  await kit.closeNativeDialog(dialog);
  const alert = await kit.takeAlerts();
  // Words in the pages' language: what happened and what to do; the way the service ended
  // on a second line at most, never the end's record.
  expect(alert.length === 1, `alerts: ${show(alert)}`);
  const lines = alert[0].split('\n');
  expect(lines[0] === '媒体服务接连意外停止，已不再自动启动。请关闭 Morvane 后重新启动。' &&
    lines.length === 2 && lines[1] === '（最后一次：进程被信号 9 结束）', `alert: ${show(alert)}`);
  expect(!alert[0].includes('{'), `alert: ${show(alert)}`);
  await kit.captureAlerts();
  // A delivery now fails as it does without a service.
  await kit.drop([join(media, 'batch', 'long a.mp4')]);
  const failure = await waitFor('the connection failure', async () => {
    const a = await h.page(`done(window.__alerts || [])`);
    return a.find((t) => t.includes('无法连接媒体服务（')) || null;
  }, 20000);
  console.log(`# restarts took ${show(ms)} ms; then: ${failure}`);
  await sleep(500);
  await kit.screenshot('service-restart-given-up.png');
  await closeAllDialogs();
}, { timeoutMs: 180000 });

await run();
