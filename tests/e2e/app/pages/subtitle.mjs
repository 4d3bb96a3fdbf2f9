// The subtitle-removal tool ("/remove/subtitle/workspace" and "/remove/subtitle/jobs") in
// the real application against the local stand-in of the remote service and its object
// storage: import by drop, two erase areas drawn on the canvas, a template saved and
// applied to all, the submission, the queue until the jobs finish, every result downloaded
// into a folder picked in the system's folder chooser, and the files checked whole.
import { existsSync, mkdirSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, waitFor } from '../harness.mjs';
import { createSuite, expect } from '../suite.mjs';
import { makeMarkedVideo, makeVideo, probe, toolkit, waitForSettled } from '../toolkit.mjs';
import { DEFAULT_ACCOUNT_TOKEN } from '../../../standin/common.mjs';

const { h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);
const By = () => h.selenium.By;

let media;
let downloads;
const videos = {
  '第一集 字幕.mp4': { size: [320, 180], seconds: 2 },
  'b.mp4': { size: [160, 90], seconds: 1 }
};

/** A call of the stand-in's service as the pages make it (bearer token, JSON). */
async function service(path, init = {}) {
  const answer = await fetch(`${process.env.MORVANE_WEB_SERVICE_BASE}/api/remove-subtitle${path}`, {
    ...init,
    headers: { Authorization: `Bearer ${DEFAULT_ACCOUNT_TOKEN}`, ...(init.headers || {}) }
  });
  expect(answer.ok, `${path}: HTTP ${answer.status}`);
  return answer.json();
}

// Failures the pages report go to the web view's alert box; record them so a test can
// fail with the page's own message instead of a WebDriver command answering the box.
async function recordAlerts() {
  await h.page(`window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m)); done();`);
}
async function noAlerts() {
  const alerts = await h.page(`done(window.__alerts || [])`);
  expect(alerts.length === 0, `the page reported: ${show(alerts)}`);
}

/** The dialog of the alert stack (or any dialog) whose text holds `text`. */
function dialogWith(text, timeoutMs = 10000) {
  return waitFor(`the dialog "${text}"`, async () => {
    for (const d of await h.driver.findElements(By().css('[role="dialog"]'))) if ((await d.getText()).includes(text)) return d;
    await noAlerts();
    return null;
  }, timeoutMs, 150);
}
async function press(dialog, label) {
  await (await dialog.findElement(By().xpath(`.//button[normalize-space()='${label}']`))).click();
}

/** The edited areas the editor shows, [[x, y, width, height], ...] in fractions. */
async function editedAreas() {
  return JSON.parse(await (await kit.first('[data-stage-box]')).getAttribute('data-areas'));
}

/** A point of the current video (fractions of its frame) in the page's coordinates. */
async function framePoint(fx, fy) {
  const [w, h0] = videos[await currentName()].size;
  return h.page(
    `const r = document.querySelector('[data-stage-box]').getBoundingClientRect();
     const s = Math.min(r.width / arguments[0], r.height / arguments[1]);
     const x = r.left + (r.width - arguments[0] * s) / 2 + arguments[2] * arguments[0] * s;
     const y = r.top + (r.height - arguments[1] * s) / 2 + arguments[3] * arguments[1] * s;
     done({ x: Math.round(x), y: Math.round(y), width: arguments[0] * s });`,
    w, h0, fx, fy
  );
}
async function currentName() {
  return h.page(`done(document.querySelector('[data-task-id][aria-current="true"] span[title]').textContent)`);
}

/** Presses at one point of the page and releases at another, in small steps. */
async function dragOnPage(from, to) {
  const actions = h.driver.actions({ async: true });
  await actions.move({ x: from.x, y: from.y }).press().perform();
  for (let i = 1; i <= 5; i++) {
    await h.driver.actions({ async: true })
      .move({ x: Math.round(from.x + ((to.x - from.x) * i) / 5), y: Math.round(from.y + ((to.y - from.y) * i) / 5) })
      .perform();
  }
  await h.driver.actions({ async: true }).release().perform();
  await sleep(150);
}

const near = (a, b, tolerance) => Math.abs(a - b) <= tolerance;

test('the tool opens on its workspace tab with the import hints', async () => {
  media = join(h.home, 'media', '字幕 素材');
  downloads = join(h.home, 'downloads');
  mkdirSync(downloads, { recursive: true });
  for (const [name, v] of Object.entries(videos))
    makeVideo(h.env, join(media, name), { size: `${v.size[0]}x${v.size[1]}`, seconds: v.seconds });
  await kit.openTool('remove_subtitle');
  const url = await h.driver.getCurrentUrl();
  expect(url.endsWith('/remove/subtitle/workspace'), `url ${url}`);
  await recordAlerts();
  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  await waitFor('the window at 1280 px', () => h.page('done(window.innerWidth === 1280)'), 5000);
  const hint = await kit.first('[data-drop-hint]');
  const text = hint ? await hint.getText() : '';
  expect(text.includes('请拖入素材') && text.includes('支持大小500MB以内、时长5分钟以内的视频素材'), `hint: ${text}`);
  await kit.screenshot('subtitle-empty.png');
  expect(await kit.first('[data-no-templates]'), 'the template list is not empty');
});

test('a dropped folder becomes two tasks and the first video shows with its default area', async () => {
  await kit.drop([media]);
  const names = await kit.waitTasks(2);
  expect(show([...names].sort()) === show(['b.mp4', '第一集 字幕.mp4']), `tasks ${show(names)}`);
  await noAlerts();
  await waitFor('the default area', async () => (await editedAreas())[0]?.[2] > 0, 10000);
  const areas = await waitForSettled('the default area', editedAreas);
  expect(show(areas) === show([[0.1, 0.77, 0.8, 0.18]]), `areas ${show(areas)}`);
  const ratio = await kit.settledText('[data-ratio]', (t) => t.includes('16:9'));
  expect(ratio.includes('16:9'), `ratio: ${ratio}`);
  const time = await kit.settledText('[data-time]', (t) => /^00:00\/00:0[12]$/.test(t));
  expect(/^00:00\/00:0[12]$/.test(time), `time ${time}`);
});

/** Drops a 9:16 video on the 16:9 workspace: refused with the ratio message, nothing added. */
async function expectRefusedAsPortrait(path) {
  await kit.drop([path]);
  const alerts = await waitFor('the refusal', () => h.page(`done(window.__alerts.length ? window.__alerts.splice(0) : null)`), 15000, 200);
  expect(
    alerts.length === 1 &&
      alerts[0] === `导入素材的比例，与已导入素材的比例不统一。已导入素材的比例均为16:9。\n${path} 的比例为 9:16`,
    `alerts ${show(alerts)}`
  );
  const names = await waitForSettled('the tasks', () => kit.taskNames(), { stableMs: 1000 });
  expect(names.length === 2, `tasks ${show(names)}`);
  await waitFor('the editor again', () => kit.first('[data-stage-box]'), 5000);
}

test('a video of another ratio is refused with the ratio message and nothing is added', async () => {
  const portrait = join(h.home, 'media', 'portrait', '竖屏.mp4');
  makeVideo(h.env, portrait, { size: '90x160', seconds: 1, audio: false });
  await expectRefusedAsPortrait(portrait);
});

test('a phone clip stored 16:9 with a quarter turn counts as 9:16 and is refused beside 16:9 videos', async () => {
  const phone = makeMarkedVideo(h.env, join(h.home, 'media', 'phone', '手机 竖拍.mp4'), { size: '320x180', turn: 90 });
  await expectRefusedAsPortrait(phone);
});

test('two areas drawn on the canvas: moved, resized with a handle, and kept inside the frame', async () => {
  await (await kit.first('[data-area-count] [data-radio-value="2"] input')).click();
  await waitFor('the second area', async () => (await editedAreas()).length === 2, 5000);
  const [first, second] = await editedAreas();
  expect(show(second) === show([0.75, 0.05, 0.2, 0.12]), `second area ${show(second)}`);

  // The first area moved up by a tenth of the frame height.
  const from = await framePoint(first[0] + first[2] / 2, first[1] + first[3] / 2);
  const to = await framePoint(first[0] + first[2] / 2, first[1] + first[3] / 2 - 0.1);
  await dragOnPage(from, to);
  const moved = (await waitForSettled('the moved area', editedAreas, { until: (a) => a[0][1] < first[1] - 0.05 }))[0];
  expect(near(moved[1], first[1] - 0.1, 0.02) && near(moved[0], first[0], 0.01), `moved ${show(moved)} from ${show(first)}`);
  expect(near(moved[2], 0.8, 1e-9) && near(moved[3], 0.18, 1e-9), `the size changed on a move: ${show(moved)}`);

  // Its bottom-right handle drawn in: a smaller area with the same top-left corner.
  const corner = await framePoint(moved[0] + moved[2], moved[1] + moved[3]);
  await dragOnPage(corner, { x: corner.x - Math.round(0.2 * corner.width), y: corner.y });
  const resized = (await waitForSettled('the resized area', editedAreas, { until: (a) => a[0][2] < 0.7 }))[0];
  expect(near(resized[2], 0.6, 0.03) && near(resized[0], moved[0], 0.01) && near(resized[3], moved[3], 0.02), `resized ${show(resized)}`);

  // The second area dragged past the right edge snaps back against it.
  const s = (await editedAreas())[1];
  const grab = await framePoint(s[0] + s[2] / 2, s[1] + s[3] / 2);
  await dragOnPage(grab, { x: grab.x + Math.round(0.12 * grab.width), y: grab.y + 5 });
  const snapped = (await waitForSettled('the snapped area', editedAreas, { until: (a) => a[1][0] > s[0] }))[1];
  expect(near(snapped[0] + snapped[2], 1, 1e-6) && snapped[0] >= 0 && near(snapped[2], 0.2, 1e-9), `snapped ${show(snapped)}`);
  await noAlerts();
});

test('the areas saved as a template and applied to every task', async () => {
  const areas = await editedAreas();
  await (await kit.first('[data-open-save-template]')).click();
  const dialog = await waitFor('the save dialog', () => kit.visible('#save-template-dialog'), 5000);
  expect((await dialog.getText()).includes('当前素材比例：16:9'), `dialog: ${await dialog.getText()}`);
  await (await dialog.findElement(By().css('[data-template-name]'))).sendKeys('底部 双区域');
  await (await dialog.findElement(By().css('[data-save-template]'))).click();
  await waitFor('the dialog to close', async () => !(await kit.first('#save-template-dialog')), 5000);
  const row = await waitFor('the template row', () => kit.first('[data-template-id]'), 5000);
  // (Text cut with an ellipsis is read from the document: WebDriver's text leaves it out.)
  const rowText = await waitForSettled('the template row', () => h.page(`done(document.querySelector('[data-template-id]').textContent.replace(/\\s+/g, ' ').trim())`),
    { until: (t) => t === '底部 双区域 16:9 双区域 应用到全部' });
  expect(rowText === '底部 双区域 16:9 双区域 应用到全部', `row: ${rowText}`);
  expect((await row.getAttribute('aria-current')) === 'true', 'the current task does not follow its new template');

  // What the service keeps: the ratio as a pair and the areas in thousandths.
  const { templates } = await service('/templates');
  expect(templates.length === 1 && show(templates[0].ratio) === show([16, 9]), `templates ${show(templates)}`);
  const thousandths = areas.map((a) => a.map((v) => Math.round(v * 1000)));
  expect(show(templates[0].areas) === show(thousandths), `saved ${show(templates[0].areas)}, edited ${show(thousandths)}`);

  // "应用到全部", shown while the pointer is over the row.
  await h.driver.actions({ async: true }).move({ origin: row }).perform();
  await (await row.findElement(By().css('[data-apply-all]'))).click();
  const report = await dialogWith('批量应用模板');
  expect((await report.getText()).includes('成功应用到 2 个素材。'), `report: ${await report.getText()}`);
  await press(report, '关闭');

  // The other task now has the template's two areas and both carry the tag.
  const tags = await waitForSettled('the tags', () => h.page(`done([...document.querySelectorAll('[data-task-id]')].map((r) => r.querySelector('[data-task-tag]')?.textContent || ''))`),
    { until: (t) => t.every((x) => x === '模板') });
  expect(show(tags) === show(['模板', '模板']), `tags ${show(tags)}`);
  const other = await h.page(`const r = [...document.querySelectorAll('[data-task-id]')].find((r) => r.getAttribute('aria-current') !== 'true'); r.click(); done(r.querySelector('span[title]').textContent);`);
  await waitFor(`the video of ${other}`, async () => (await currentName()) === other && (await editedAreas()).length === 2, 10000);
  const applied = (await editedAreas()).map((a) => a.map((v) => Math.round(v * 1000)));
  expect(show(applied) === show(thousandths), `${other} has ${show(applied)}`);
  await sleep(500);
  await kit.screenshot('subtitle-workspace.png');
  await noAlerts();
});

test('the submission uploads both videos, creates their jobs and opens the queue', async () => {
  await (await kit.first('[data-export]')).click();
  const confirm = await waitFor('the submission question', () => kit.visible('#submit-dialog'), 5000);
  expect((await confirm.getText()).includes('任务提交后，将由云端处理，无法中止。'), `notes: ${await confirm.getText()}`);
  await (await confirm.findElement(By().css('[data-confirm-submit]'))).click();
  const done = await dialogWith('所有素材已提交成功', 30000);
  const left = await waitForSettled('the tasks left', () => kit.taskNames(), { until: (n) => n.length === 0 });
  expect(left.length === 0, `tasks left: ${show(left)}`);
  await press(done, '查看队列');
  await waitFor('the queue', async () => (await h.driver.getCurrentUrl()).endsWith('/remove/subtitle/jobs'), 5000);
  const rows = await waitFor('two jobs', async () => {
    const r = await h.driver.findElements(By().css('[data-job-row]'));
    return r.length === 2 ? r : null;
  }, 10000);
  expect(rows.length === 2, 'rows');
  const files = await h.page(`done([...document.querySelectorAll('[data-job-file]')].map((c) => c.textContent))`);
  expect(show(files.sort()) === show(Object.keys(videos).sort()), `jobs ${show(files)}`);
  // The jobs as the service holds them: created from the uploads, with the template's areas.
  const listed = await service('/jobs?page=1&pageSize=20');
  expect(listed.total === 2, `service: ${show(listed)}`);
});

test('the queue is refreshed until both jobs have finished', async () => {
  const statuses = await waitFor('both jobs finished', async () => {
    await (await kit.first('[data-refresh]')).click();
    await waitFor('the list', () => kit.first('[data-job-table]'), 5000);
    const s = await h.page(`done([...document.querySelectorAll('[data-job-row]')].map((r) => r.dataset.status))`);
    return s.length === 2 && s.every((v) => v === 'Success') ? s : null;
  }, 30000, 700);
  expect(statuses.length === 2, 'jobs');
  const summary = await kit.settledText('[data-queue-summary]', (t) => t === '共 2 个任务，处理中 0，已完成 2，失败 0');
  expect(summary === '共 2 个任务，处理中 0，已完成 2，失败 0', `summary: ${summary}`);
  const pager = await (await kit.first('[data-page-text]')).getText();
  expect(pager === '第 1 / 1 页', `pager: ${pager}`);
  const texts = await h.page(`done([...document.querySelectorAll('[data-job-row] [data-download]')].map((b) => b.textContent.trim()))`);
  expect(show(texts) === show(['下载', '下载']), `download buttons ${show(texts)}`);
  const time = await h.page(`done(document.querySelector('[data-job-row] td:nth-child(3)').textContent)`);
  expect(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/.test(time), `creation time ${time}`);
  await kit.screenshot('subtitle-queue.png');
});

/** Answers the system's folder chooser titled `title` with `folder` (typed into its location field). */
async function pickInFolderChooser(title, folder) {
  const id = await waitFor('the folder chooser', () => {
    const ids = h.xdotool(['search', '--onlyvisible', '--name', title]).stdout.split(/\s+/).filter(Boolean);
    return ids.length ? ids[0] : null;
  }, 10000, 200);
  h.xdotool(['windowactivate', '--sync', id]);
  await sleep(300);
  h.xdotool(['key', '--clearmodifiers', 'ctrl+l']);
  await sleep(200);
  h.xdotool(['type', '--clearmodifiers', '--delay', '10', folder + '/']);
  await sleep(300);
  h.xdotool(['key', '--clearmodifiers', 'Return']);
  await waitFor('the chooser to close', () => !h.xdotool(['search', '--onlyvisible', '--name', title]).stdout.trim(), 5000, 200);
}

test('"下载全部" fetches every result into the picked folder whole', async () => {
  await (await kit.first('[data-download-all]')).click();
  await pickInFolderChooser('请选择下载文件夹', downloads);
  const done = await dialogWith('是否立即打开下载文件夹？', 30000);
  await press(done, '关闭');
  const files = readdirSync(downloads).sort();
  const expected = Object.keys(videos).map((n) => 'mrv_' + n).sort();
  expect(show(files) === show(expected), `downloaded ${show(files)}`);

  // Each file is the stand-in's result byte for byte in size, and a playable video.
  const { items } = await service('/jobs?page=1&pageSize=20');
  for (const job of items) {
    const { url } = await service(`/download/${encodeURIComponent(job.jobId)}`);
    const result = await fetch(url);
    expect(result.ok, `result of ${job.fileName}: HTTP ${result.status}`);
    const size = (await result.arrayBuffer()).byteLength;
    const file = join(downloads, 'mrv_' + job.fileName);
    expect(existsSync(file) && statSync(file).size === size, `${file}: ${existsSync(file) && statSync(file).size} bytes, the service's ${size}`);
    const p = probe(h.env, file);
    const v = videos[job.fileName];
    expect(p.width === v.size[0] && p.height === v.size[1] && near(p.duration, v.seconds, 0.15), `${job.fileName}: ${show(p)}`);
  }

  // After the reload the rows are grey and offer "重新下载".
  await waitFor('grey rows', async () => {
    const grey = await h.page(`done([...document.querySelectorAll('[data-job-row]')].map((r) => r.dataset.grey))`);
    return grey.length === 2 && grey.every((g) => g === 'true');
  }, 5000);
  const texts = await h.page(`done([...document.querySelectorAll('[data-job-row] [data-download]')].map((b) => b.textContent.trim()))`);
  expect(show(texts) === show(['重新下载', '重新下载']), `download buttons ${show(texts)}`);
  await kit.screenshot('subtitle-queue-downloaded.png');
  await noAlerts();
}, { timeoutMs: 60000 });

test('deleting one job takes two confirmations', async () => {
  await (await kit.first('[data-job-row] [data-delete-job]')).click();
  await press(await dialogWith('吗？删除后无法恢复。'), '确定');
  await press(await dialogWith('删除后无法重新下载结果，仍要继续吗？'), '确认删除');
  await press(await dialogWith('任务已删除。'), '关闭');
  await waitFor('one job left', async () => (await h.driver.findElements(By().css('[data-job-row]'))).length === 1, 5000);
  const { total } = await service('/jobs?page=1&pageSize=20');
  expect(total === 1, `the service holds ${total} jobs`);
  await noAlerts();
});

test('videos never shown are submitted with the shared area: the service receives no empty one', async () => {
  const more = join(h.home, 'media', '未打开的 素材');
  const names = ['c 一.mp4', 'c 二.mp4', 'c 三.mp4'];
  for (const name of names) makeVideo(h.env, join(more, name), { size: '160x90', seconds: 1 });
  await (await kit.first('[data-tab="/remove/subtitle/workspace"]')).click();
  await waitFor('the workspace', async () => (await h.driver.getCurrentUrl()).endsWith('/remove/subtitle/workspace'), 5000);
  await kit.drop([more]);
  await kit.waitTasks(3);
  // Only the first video is shown; its default area is kept as it is.
  await waitFor('the default area', async () => (await editedAreas())[0]?.[2] > 0, 10000);
  await (await kit.first('[data-export]')).click();
  const confirm = await waitFor('the submission question', () => kit.visible('#submit-dialog'), 5000);
  expect((await confirm.getText()).includes('字幕区域是全局设置，所有素材共享。'), `notes: ${await confirm.getText()}`);
  await (await confirm.findElement(By().css('[data-confirm-submit]'))).click();
  await press(await dialogWith('所有素材已提交成功', 30000), '继续导入');
  const { jobs } = await service('/received-jobs');
  const ours = jobs.filter((j) => names.includes(j.fileName));
  expect(ours.length === 3, `received ${show(jobs)}`);
  for (const j of ours) expect(show(j.areas) === show([[0.1, 0.77, 0.8, 0.18]]), `${j.fileName} was sent ${show(j.areas)}`);
  expect(jobs.every((j) => j.areas.every(([, , w, hh]) => w > 0 && hh > 0)), `an empty area reached the service: ${show(jobs)}`);
  await noAlerts();
});

test('a phone clip stored 16:9 with a quarter turn joins a portrait clip in one import, at 9:16', async () => {
  expect((await kit.taskNames()).length === 0, `tasks left: ${show(await kit.taskNames())}`);
  const folder = join(h.home, 'media', '竖屏 素材');
  makeMarkedVideo(h.env, join(folder, '竖屏.mp4'), { size: '180x320' });
  makeMarkedVideo(h.env, join(folder, '手机 竖拍.mp4'), { size: '320x180', turn: 90 });
  await kit.drop([folder]);
  const names = await kit.waitTasks(2);
  expect(show([...names].sort()) === show(['手机 竖拍.mp4', '竖屏.mp4'].sort()), `tasks ${show(names)}`);
  await noAlerts();
  const ratio = await kit.settledText('[data-ratio]', (t) => t.includes('9:16'));
  expect(ratio.includes('9:16'), `ratio: ${ratio}`);
  await kit.screenshot('subtitle-portrait-and-phone.png');
});

await run();
