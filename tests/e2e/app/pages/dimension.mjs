// The frame-size page ("/modify/dimension") in the real application with the real media
// service: import by drop, a changed setting, export into an export folder, the delivered
// files checked with ffprobe, a batch with a failing file, and what the page relies on in
// WebKitGTK (playback, pitch preservation, the canvas filter).
import { existsSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, waitFor } from '../harness.mjs';
import { createSuite, expect } from '../suite.mjs';
import { EXPORT_TEST_MS, makeVideo, probe, toolkit, waitForSettled } from '../toolkit.mjs';

const { h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);

let media;
let exportsDir;

test('the frame-size page opens from home with its drop hint', async () => {
  media = join(h.home, 'media', '素材 文件夹');
  exportsDir = join(h.home, 'exports');
  makeVideo(h.env, join(media, 'wide.mp4'), { size: '160x90', seconds: 1 });
  makeVideo(h.env, join(media, 'sub', '中文 名字 视频.mp4'), { size: '128x96', seconds: 1.5 });
  makeVideo(h.env, join(media, 'sub', 'rotated.mp4'), { size: '160x90', seconds: 1, rotate: 90, audio: false });
  makeVideo(h.env, join(media, 'odd.mp4'), { size: '161x91', seconds: 1, pixFmt: 'yuv444p' });
  await kit.openTool('modify_dimension');
  const url = await h.driver.getCurrentUrl();
  expect(url.endsWith('/modify/dimension'), `url ${url}`);
  const hint = await kit.first('[data-drop-hint]');
  expect(hint && (await hint.getText()).includes('请拖入素材'), 'no drop hint');
});

test('a dropped folder becomes tasks and the preview shows the first video', async () => {
  await kit.drop([media]);
  const names = await kit.waitTasks(4);
  expect(show([...names].sort()) === show(['odd.mp4', 'rotated.mp4', 'wide.mp4', '中文 名字 视频.mp4']), `tasks ${show(names)}`);
  // The current task is the first one; its preview video loads (the stage and the time show).
  await waitFor('the preview', () => kit.first('[data-dimension-preview] canvas'), 10000);
  const time = await waitFor('the duration', async () => {
    const t = await (await kit.first('[data-time]')).getText();
    return t.endsWith('/00:01') || t.endsWith('/00:02') ? t : null;
  }, 10000);
  expect(time.startsWith('00:00/'), `time ${time}`);
  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  await sleep(800);
  await kit.screenshot('dimension.png');
});

test('importing the same folder again fails with the duplicate dialog and adds nothing', async () => {
  await kit.drop([join(media, 'wide.mp4')]);
  const dialog = await waitFor('the duplicate dialog', () => kit.visible('#error-duplicate'), 20000);
  expect((await dialog.getText()).includes('wide.mp4'), 'the dialog names the file');
  await kit.closeDialog('#error-duplicate');
  const names = await waitForSettled('the tasks', () => kit.taskNames(), { stableMs: 1000 });
  expect(names.length === 4, `tasks changed: ${show(names)}`);
});

test('WebKitGTK plays the preview, has a pitch property, and the blur notice follows the canvas filter test', async () => {
  const features = await kit.webViewFeatures();
  console.log(`# web view: ${show(features)}`);
  expect(features.pitchProperty === 'preservesPitch' || features.pitchProperty === 'webkitPreservesPitch', `pitch: ${show(features)}`);
  // The canvas filter detection against a real draw.
  const blurred = await h.page(`
    const c = document.createElement('canvas'); c.width = 21; c.height = 1;
    const x = c.getContext('2d'); x.fillStyle = '#000'; x.fillRect(0, 0, 21, 1);
    x.filter = 'blur(3px)'; x.fillStyle = '#fff'; x.fillRect(10, 0, 1, 1);
    done(x.getImageData(7, 0, 1, 1).data[0] > 0);`);
  expect(features.canvasFilter === blurred, `canvas filter detected ${features.canvasFilter}, drawn blurred ${blurred}`);
  const notice = await kit.first('[data-blur-notice]');
  expect(!!notice === !features.canvasFilter, `blur notice shown ${!!notice} with canvas filter ${features.canvasFilter}`);
  // Play: the position moves.
  await (await kit.first('[data-play-pause]')).click();
  const moved = await waitFor('playback', async () => {
    const t = await (await kit.first('[data-seek-bar]')).getAttribute('data-fraction');
    return Number(t) > 0.1 ? Number(t) : null;
  }, 10000);
  expect(moved > 0, 'the preview did not play');
  await (await kit.first('[data-stop]')).click();

  // The media player of the other tool pages: it plays, sets the pitch property and the
  // picture filter, and drops its source when it goes away.
  const src = await h.page(`done(window.__MORVANE__.assetBase.replace(/\\/?$/, '/') + encodeURIComponent(arguments[0]))`, join(media, 'wide.mp4'));
  const player = await h.page(`window.__morvaneAutomation.checkMediaPlayer(arguments[0]).then(done, (e) => done({ err: String(e) }))`, src);
  expect(player.position >= 0.3 && !player.paused, `player: ${show(player)}`);
  expect(player.pitchProperty === features.pitchProperty && player.pitchValue === false, `pitch: ${show(player)}`);
  expect(player.filter.replace(/\s+/g, '') === 'brightness(1.1)saturate(1)contrast(1)', `filter: ${show(player)}`);
  expect(player.released, 'the player kept its source');
});

test('a drag that passes over the window keeps the chosen orientation, size and fill', async () => {
  await (await kit.first('[data-radio-value="portrait"] input')).click();
  await (await kit.first('[data-size="720x1280"] input')).click();
  await (await kit.first('[data-radio-value="crop"] input')).click();
  const chosen = () => h.page(`done(['portrait', 'crop'].map((v) => document.querySelector('[data-radio-value="' + v + '"] input').checked)
    .concat([document.querySelector('[data-size="720x1280"] input').checked]))`);
  const picked = await waitForSettled('the choices', chosen, { until: (c) => c.every(Boolean) });
  expect(show(picked) === show([true, true, true]), `chosen ${show(picked)}`);
  await kit.passingDrag([media]);
  await kit.passingDrag([join(media, 'wide.mp4')]);
  await waitFor('the panel', () => kit.first('[data-dimension-settings]'), 5000);
  const kept = await waitForSettled('the choices after the drags', chosen, { stableMs: 1000 });
  expect(show(kept) === show([true, true, true]), `after the drags ${show(kept)}`);
  for (const [w, hh] of [[1920, 1080], [1280, 720]]) {
    await h.driver.manage().window().setRect({ width: w, height: hh });
    await sleep(600);
    await kit.screenshot(`dimension-choices-after-drag-${w}.png`);
  }
  await (await kit.first('[data-radio-value="landscape"] input')).click();
});

test('a dialog holds the keyboard: Tab and Shift+Tab stay inside, closing gives the focus back', async () => {
  await h.page(`document.querySelector('[data-export]').focus(); done(true);`);
  await h.driver.actions().sendKeys(h.selenium.Key.ENTER).perform();
  await waitFor('the export dialog', () => kit.visible('#export-dialog'), 5000);
  const forward = await kit.tabPresses(9);
  const backward = await kit.tabPresses(4, { back: true });
  for (const f of [...forward, ...backward]) expect(f.dialog === 'export-dialog', `the focus left the dialog: ${show([...forward, ...backward])}`);
  // Every control of the dialog is reached.
  const reached = new Set(forward.map((f) => f.what));
  expect(reached.has('关闭') && reached.has('开始导出'), `reached ${show([...reached])}`);
  await kit.screenshot('dimension-export-dialog-focus-1280.png');
  await h.driver.manage().window().setRect({ width: 1920, height: 1080 });
  await sleep(600);
  expect((await kit.tabPresses(2)).every((f) => f.dialog === 'export-dialog'), 'the focus left the dialog after a resize');
  await kit.screenshot('dimension-export-dialog-focus-1920.png');
  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  await sleep(300);
  await kit.closeDialog('#export-dialog');
  const back = await h.page(`done(document.activeElement && document.activeElement.matches('[data-export]'))`);
  expect(back, 'the focus did not return to "导出"');
});

test('960x540 with black bars, exported keeping the folder structure, checked with ffprobe', async () => {
  await (await kit.first('[data-size="960x540"] input')).click();
  await (await kit.first('[data-radio-value="black"] input')).click();
  await kit.setExportFolder(exportsDir);
  await kit.captureAlerts();
  await kit.startExport('hierarchy');
  // While the batch runs: Tab stays in the progress dialog, "导出" refuses a second batch
  // and "返回" refuses to leave (a click that reached them all the same).
  await waitFor('the progress dialog', () => kit.first('#progress-dialog'), 20000, 50);
  const keys = await kit.tabPresses(4);
  const during = await h.page(`
    const running = !!document.querySelector('#progress-dialog');
    document.querySelector('[data-export]').click();
    document.querySelector('#header-return').click();
    setTimeout(() => done({ running, exportDialog: !!document.querySelector('#export-dialog'),
      alert: (document.querySelector('#alert-error') || {}).textContent || '', url: location.pathname }), 300);`);
  expect(during.running, 'the batch ended before the check');
  expect(keys.every((k) => k.dialog === 'progress-dialog' || k.dialog === 'alert-error'), `Tab left the progress dialog: ${show(keys)}`);
  expect(!during.exportDialog && during.url.endsWith('/modify/dimension'), `during the batch: ${show(during)}`);
  expect(during.alert.includes('正在导出，请等待导出结束'), `the return was not refused: ${show(during)}`);
  await kit.screenshot('dimension-batch-refuses-return.png');
  const text = await kit.exportSuccess(90000);
  expect(text.includes('可继续选择其他格式导出。') && !text.includes('失败'), `success dialog: ${text}`);
  await kit.closeDialog('#alert-error');
  const alerts = await kit.takeAlerts();
  expect(alerts.length === 1 && alerts[0].includes('正在导出'), `the second export was not refused: ${show(alerts)}`);
  const expected = [
    ['mrv_wide.mp4', 1, true],
    ['mrv_odd.mp4', 1, true],
    [join('sub', 'mrv_中文 名字 视频.mp4'), 1.5, true],
    [join('sub', 'mrv_rotated.mp4'), 1, false]
  ];
  for (const [file, seconds, audio] of expected) {
    const path = join(exportsDir, file);
    expect(existsSync(path), `missing ${file}: ${show(readdirSync(exportsDir, { recursive: true }))}`);
    const p = probe(h.env, path);
    expect(p.width === 960 && p.height === 540, `${file}: ${p.width}x${p.height}`);
    expect(Math.abs(p.duration - seconds) < 0.2, `${file}: ${p.duration} s`);
    expect(p.audio === audio, `${file}: audio ${p.audio}`);
  }
}, { timeoutMs: EXPORT_TEST_MS });

test('a batch in which one of two files fails shows its dialog and the failure count; all failing opens no success dialog', async () => {
  rmSync(exportsDir, { recursive: true, force: true });
  mkdirSync(exportsDir);
  // Two files, the second of which fails: the rotated source goes away after its import.
  for (const name of ['odd.mp4', '中文 名字 视频.mp4']) await kit.deleteTask(name);
  rmSync(join(media, 'sub', 'rotated.mp4'));
  await kit.startExport('flat');
  const text = await kit.exportSuccess(90000);
  expect(text.includes('共 2 个文件，其中 1 个导出失败。'), `success dialog: ${text}`);
  // The summary names the failed file and says why.
  expect(/\nrotated\.mp4：\S/.test(text), `the summary does not name the failed file: ${text}`);
  const failure = await kit.first('[role="dialog"][id^="error-"]');
  expect(failure, 'no error dialog for the failed file');
  const id = await failure.getAttribute('id');
  await kit.closeDialog(`#${id}`);
  const files = readdirSync(exportsDir).sort();
  expect(show(files) === show(['mrv_wide.mp4']), `delivered ${show(files)}`);

  // Only the failing file left: its error dialog, no success dialog.
  await kit.deleteTask('wide.mp4');
  const left = await waitForSettled('the tasks left', () => kit.taskNames(), { until: (n) => n.length === 1 });
  expect(show(left) === show(['rotated.mp4']), `tasks ${show(left)}`);
  await kit.startExport('flat');
  const only = await waitFor('the error dialog', () => kit.first('[role="dialog"][id^="error-"]'), 60000, 300);
  await sleep(1500);
  expect(!(await kit.first('#export-success')), 'the success dialog opened for a batch that delivered nothing');
  await kit.closeDialog(`#${await only.getAttribute('id')}`);
}, { timeoutMs: EXPORT_TEST_MS });

test('back asks first and leaves an empty page for the next visit', async () => {
  await (await kit.first('#header-return')).click();
  const confirm = await waitFor('the leave question', async () => {
    for (const d of await h.driver.findElements(h.selenium.By.css('[role="dialog"]'))) if ((await d.getText()).includes('确定返回？')) return d;
    return null;
  }, 5000);
  await (await confirm.findElement(h.selenium.By.xpath(".//button[normalize-space()='确定']"))).click();
  await kit.homeContent();
  await kit.openTool('modify_dimension');
  expect(await kit.first('[data-drop-hint]'), 'the page kept its tasks');
});

test('a camera MPEG-TS clip the web view cannot play shows the notice in place of the preview', async () => {
  const clip = kit.makeCameraClip(join(h.home, 'camera', '00001 相机.mts'), { size: '320x180', seconds: 1 });
  await kit.drop([clip]);
  await kit.waitTasks(1);
  const notice = await waitFor('the notice', () => kit.visible('[data-dimension-preview] [data-preview-notice]'), 20000);
  expect((await notice.getText()).includes('无法预览本视频'), 'the notice text');
  for (const [w, hh] of [[1280, 720], [1920, 1080]]) {
    await h.driver.manage().window().setRect({ width: w, height: hh });
    await sleep(600);
    await kit.screenshot(`dimension-unable-to-preview-${w}.png`);
  }
  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
}, { timeoutMs: 60000 });

await run();
