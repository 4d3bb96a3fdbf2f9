// The two compose tools ("/compose/strict" 章节混剪, "/compose/loose" 整段配音混剪) in the real
// application with the real media service and the web service's stand-in: a generated
// working folder (three chapters of tiny videos, a chapter voice-over, a whole voice-over and
// background music) dropped on the landing page, counts set in the workspace, a task table
// exported and opened on the task-table page, DaVinci Resolve commands made against the
// stand-in (one item's timeline fails; a Matroska recording keeps its length in them), the legacy join through vellmark checked with
// ffprobe, a whole-dub table opened from the landing page with the two-step commands, and
// a table stored while Matroska recordings were read as 0 s: opened, the recording gets its
// length back and the timeline holds it so; a clip that still has none is named and refused.
import { webcrypto } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runSync, sleep, waitFor } from '../harness.mjs';
import { createSuite, expect } from '../suite.mjs';
import { appProcesses, memory, resetPeak } from '../memory.mjs';
import { EXPORT_TEST_MS, makeVideo, outDir, probe, toolkit, waitForSettled } from '../toolkit.mjs';

const { h, test, run } = createSuite();
const kit = toolkit(h);
// The task tables' pass phrase: the test reads and writes tables as the application does.
const PASS_PHRASE = '混剪测试e2e-pass';
process.env.MORVANE_CIPHER_PASS_PHRASE = PASS_PHRASE;
const show = (v) => JSON.stringify(v);

let folder;
let exportsDir;

function makeAudio(file, seconds, frequency) {
  mkdirSync(join(file, '..'), { recursive: true });
  const r = runSync(
    'ffmpeg',
    ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `sine=frequency=${frequency}:sample_rate=44100`, '-t', String(seconds), '-c:a', 'aac', '-y', file],
    h.env,
    60000
  );
  expect(r.code === 0, `ffmpeg ${file}: ${r.stderr}`);
}

const By = () => h.selenium.By;
const text = async (css) => ((await kit.first(css)) ? (await kit.first(css)).getText() : '');
const url = () => h.driver.getCurrentUrl();

async function waitUrl(path, timeoutMs = 15000) {
  return waitFor(`the route ${path}`, async () => ((await url()).endsWith(path) ? true : null), timeoutMs, 100);
}

/** Fails when the page raised an alert (the global error handler), with its text. */
async function noAlert() {
  try {
    const alert = await h.driver.switchTo().alert();
    const message = await alert.getText();
    await alert.accept();
    throw new Error(`unexpected alert: ${message}`);
  } catch (e) {
    if (String(e.message).startsWith('unexpected alert')) throw e;
  }
}

/** The modal question with the given title, answered with the button of the given text. */
async function answer(title, button, timeoutMs = 10000) {
  const dialog = await waitFor(`the question "${title.slice(0, 20)}…"`, async () => {
    for (const d of await h.driver.findElements(By().css('#alert-confirm'))) if ((await d.getText()).includes(title)) return d;
    return null;
  }, timeoutMs, 100);
  await (await dialog.findElement(By().xpath(`.//button[normalize-space()='${button}']`))).click();
}

async function typeInto(css, value) {
  const el = await waitFor(css, () => kit.first(css), 5000);
  await el.clear();
  await el.sendKeys(String(value), h.selenium.Key.TAB);
}

async function chapterCounts() {
  return h.page(`done([...document.querySelectorAll('[data-chapter]')].map((e) => [e.dataset.chapter, e.textContent.replace(/\\s+/g, ' ').trim()]))`);
}

async function shot(name) {
  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  await sleep(600);
  return kit.screenshot(name);
}

function filesUnder(dir, ending) {
  return existsSync(dir) ? readdirSync(dir, { recursive: true }).map(String).filter((f) => f.endsWith(ending)) : [];
}

/** The clips of a timeline's video track: name and length in seconds. */
function timelineVideos(file) {
  const doc = JSON.parse(readFileSync(file, 'utf8'));
  expect(doc.OTIO_SCHEMA === 'Timeline.1', `${file} is no timeline document`);
  const track = doc.tracks.children.find((t) => t.kind === 'Video');
  return track.children.map((c) => ({ name: c.name, seconds: c.source_range.duration.value / c.source_range.duration.rate, rate: c.source_range.duration.rate }));
}

/** The Matroska recording is in the timeline at its length (0.6 s) within a frame. */
function holdsRecording(file) {
  const clips = timelineVideos(file);
  const mkv = clips.find((c) => c.name === 'f.mkv');
  expect(mkv, `no f.mkv in ${show(clips)}`);
  expect(Math.abs(mkv.seconds - 0.6) <= 1 / 25 + 1 / mkv.rate, `f.mkv lasts ${mkv.seconds} s in the timeline: ${show(clips)}`);
}

async function tableKey(salt, usage) {
  const base = await webcrypto.subtle.importKey('raw', new TextEncoder().encode(PASS_PHRASE), 'PBKDF2', false, ['deriveKey']);
  return webcrypto.subtle.deriveKey({ name: 'PBKDF2', salt, iterations: 150000, hash: 'SHA-256' }, base, { name: 'AES-GCM', length: 256 }, false, [usage]);
}

/** A task table's plain JSON, read as the application reads its file (PBKDF2-SHA-256, AES-256-GCM). */
async function readTable(file) {
  const { st, iv, ct } = JSON.parse(readFileSync(file, 'utf8'));
  const key = await tableKey(Buffer.from(st, 'base64'), 'decrypt');
  return JSON.parse(new TextDecoder().decode(await webcrypto.subtle.decrypt({ name: 'AES-GCM', iv: Buffer.from(iv, 'base64') }, key, Buffer.from(ct, 'base64'))));
}

/** Writes a task table's plain JSON enciphered, as the application writes it. */
async function writeTable(file, table) {
  const salt = webcrypto.getRandomValues(new Uint8Array(16));
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const ct = await webcrypto.subtle.encrypt({ name: 'AES-GCM', iv }, await tableKey(salt, 'encrypt'), new TextEncoder().encode(JSON.stringify(table)));
  const b64 = (bytes) => Buffer.from(bytes).toString('base64');
  writeFileSync(file, JSON.stringify({ st: b64(salt), iv: b64(iv), ct: b64(new Uint8Array(ct)) }));
}

/** The video entries of a table's items whose file name is `name`. */
function entriesNamed(table, name) {
  return table.items.flatMap((i) => i.sequence.chapters.flatMap((c) => c.videos)).filter((v) => v.path.endsWith('/' + name));
}

test('a generated working folder dropped on the 章节混剪 landing page opens its workspace with three chapters and the music', async () => {
  folder = join(h.home, 'media', '混剪 工作文件夹');
  exportsDir = join(h.home, 'exports');
  for (const name of ['a', 'b', 'c']) makeVideo(h.env, join(folder, '01 开场', `${name}.mp4`), { seconds: 0.6 });
  // Chapter 2 mixes two frame sizes, a landscape clip and a portrait one (as phone clips do).
  makeVideo(h.env, join(folder, '02 中段', 'd.mp4'), { seconds: 0.6 });
  makeVideo(h.env, join(folder, '02 中段', 'e.mp4'), { seconds: 0.6, size: '72x128' });
  makeAudio(join(folder, '02 中段', '旁白.m4a'), 1, 550);
  // The stand-in answers 500 for a sequence that names this file: one item's timeline fails.
  makeVideo(h.env, join(folder, '03 结尾', 'standin-timeline-500.mp4'), { seconds: 0.6 });
  // A screen recording as Matroska: its streams carry no duration of their own, only tags.
  makeVideo(h.env, join(folder, '03 结尾', 'f.mkv'), { seconds: 0.6 });
  makeAudio(join(folder, 'BGM', '背景 音乐.m4a'), 4, 330);
  makeAudio(join(folder, '整段配音.m4a'), 1.5, 440);

  await kit.openTool('concat_random', { tab: 0 });
  await waitUrl('/compose/strict');
  expect(await kit.first('[data-landing]'), 'no landing component');
  await kit.drop([folder]);
  await waitUrl('/compose/strict/workspace');
  const counts = await waitFor('three chapters read', async () => {
    const c = await chapterCounts();
    return c.length === 3 && c[0][1].endsWith('3 0 3') && c[1][1].endsWith('2 1 2') && c[2][1].endsWith('2 0 2') ? c : null;
  }, 30000, 200);
  expect(show(counts.map(([n]) => n)) === show(['01 开场', '02 中段', '03 结尾']), `chapters ${show(counts)}`);
  const music = await kit.first('[data-bgm-pane] [data-sync-status]');
  expect((await music.getAttribute('data-count')) === '1', 'the music was not read');
  await noAlert();
});

test('counts: a pick count of 0 shows a message beside the field and no alert; chapter 2 takes its voice-over with two videos', async () => {
  await (await kit.first('[data-chapter="02 中段"]')).click();
  await (await kit.first('[data-mode="one-to-many"] input')).click();
  await waitFor('the one-to-many pane', () => kit.first('[data-mode-pane="one-to-many"]'), 5000);
  await typeInto('#pick-count', 0);
  const message = await waitFor('the message beside the field', () => kit.first('[data-mode-pane] [data-field-message]'), 3000);
  expect((await message.getText()) === '选取的视频数量不能为0', `message ${await message.getText()}`);
  const none = await kit.settledText('[data-combo-count]', (t) => t === '0');
  await noAlert();
  expect(none === '0', `combinations ${none}`);
  await typeInto('#pick-count', 2);
  await waitFor('two combinations', async () => ((await text('[data-combo-count]')) === '2' ? true : null), 3000);
  expect(!(await kit.first('[data-mode-pane] [data-field-message]')), 'the message stayed');
  await shot('compose-strict-workspace.png');
  await (await kit.first('[data-overview-open]')).click();
  await waitFor('the overview table', () => kit.first('[data-overview-table]'), 3000);
  const rows = await waitForSettled('the overview rows', async () => (await h.driver.findElements(By().css('[data-overview-row]'))).length, { until: (n) => n === 3 });
  expect(rows === 3, `${rows} rows`);
  await shot('compose-strict-overview.png');
  await (await kit.first('[data-overview-close]')).click();
  await waitFor('the chapter list', () => kit.first('[data-chapter-list]'), 3000);
});

test('a task table is exported and opened on the task-table page', async () => {
  await kit.setExportFolder(exportsDir);
  await (await kit.first('[data-export]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#compose-export-dialog'), 10000);
  const estimate = await kit.settledText('#compose-export-dialog [data-estimated-count]', (t) => t === '2');
  expect(estimate === '2', `estimate ${estimate}`);
  const shown = await waitForSettled('the export folder', async () => (await kit.first('#compose-export-dialog [data-export-folder]'))?.getAttribute('title'), { until: (t) => t === exportsDir });
  expect(shown === exportsDir, `folder ${shown}`);
  await (await dialog.findElement(By().css('[data-deliver-table]'))).click();
  await answer('已成功导出任务表', '现在导出');
  await waitUrl('/compose/strict/table');
  await waitFor('two items', async () => {
    await noAlert();
    return (await h.driver.findElements(By().css('[data-row]'))).length === 2 ? true : null;
  }, 15000);
  const tables = readdirSync(exportsDir).filter((f) => f.startsWith('章节混剪_') && f.endsWith('.mrvtl'));
  expect(tables.length === 1, `tables ${show(readdirSync(exportsDir))}`);
  const path = await (await kit.first('[data-table-path]')).getAttribute('title');
  expect(path === join(exportsDir, tables[0]), `the page shows ${path}`);
  await shot('compose-strict-table.png');
});

test('commands against the stand-in: the item whose timeline failed is counted and stays unexported', async () => {
  await (await kit.first('[data-batch-open]')).click();
  await waitFor('the batch dialog', () => kit.visible('#batch-select'), 3000);
  await typeInto('#batch-count', 2);
  await (await kit.first('[data-batch-confirm]')).click();
  await waitFor('two picked', async () => ((await text('[data-picked-count]')).includes('2') ? true : null), 3000);
  await (await kit.first('[data-export]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#table-export-dialog'), 5000);
  const kinds = await h.page(`done([...document.querySelectorAll('#table-export-dialog [data-radio-value]')].map((e) => e.dataset.radioValue))`);
  expect(show(kinds) === show(['single_command', 'split_command', 'video']), `kinds ${show(kinds)}`);
  await waitFor('the download links', async () => ((await text('[data-resolve-links]')).includes('加载中') ? null : true), 10000);
  await (await dialog.findElement(By().css('[data-start-export]'))).click();
  const commands = await waitFor('the command dialog', async () => (await noAlert(), kit.visible('#command-dialog')), 30000);
  const command = await (await commands.findElement(By().css('[data-command="1"]'))).getAttribute('value');
  expect(/^dofile\('.+\.lua'\)$/.test(command), `command ${command}`);
  const failed = await kit.settledText('[data-failed-count]', (t) => t.includes('其中1个任务导出失败'));
  expect(failed.includes('其中1个任务导出失败'), `failed: ${failed}`);
  expect(!(await kit.first('[data-command="2"]')), 'a second command for a single run');
  // The script names this run's one timeline; the timeline lies in the run's folder.
  const script = readFileSync(command.slice("dofile('".length, -2), 'utf8');
  const runs = readdirSync(exportsDir).filter((f) => f.startsWith('章节混剪_') && !f.endsWith('.mrvtl'));
  expect(runs.length === 1, `run folders ${show(readdirSync(exportsDir))}`);
  const otio = filesUnder(join(exportsDir, runs[0]), '.otio');
  expect(otio.length === 1, `timelines ${show(otio)}`);
  expect(script.includes(join(exportsDir, runs[0], otio[0])) && script.includes('utils.render('), `script:\n${script}`);
  // The item whose timeline was made is the one with the recording of chapter 3.
  holdsRecording(join(exportsDir, runs[0], otio[0]));
  await kit.closeDialog('#command-dialog');
  const rows = await waitFor('one exported item', async () => {
    const r = await h.page(`done([...document.querySelectorAll('[data-row]')].map((e) => [e.dataset.picked, e.children[2].textContent]))`);
    return r.filter(([, t]) => t === '是').length === 1 ? r : null;
  }, 10000);
  expect(rows.every(([picked]) => picked === 'false'), `picks stayed ${show(rows)}`);
});

test('the legacy join of the item left (chapter 2 of two frame sizes), through the real vellmark, checked with ffprobe', async () => {
  await h.page(`const row = [...document.querySelectorAll('[data-row]')].find((e) => e.children[2].textContent === '否'); row.click(); done(true);`);
  await (await kit.first('[data-export]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#table-export-dialog'), 5000);
  await (await dialog.findElement(By().css('[data-radio-value="video"] input'))).click();
  await (await dialog.findElement(By().css('[data-start-export]'))).click();
  await answer('此选项是不稳定的旧版本功能', '继续导出');
  await kit.exportSuccess(120000);
  const joined = filesUnder(exportsDir, '.mp4');
  expect(joined.length === 1, `joined ${show(joined)}`);
  const file = join(exportsDir, joined[0]);
  const p = probe(h.env, file);
  // One video of chapter 1, two of chapter 2 (160x90 and 72x128) and one of chapter 3, 0.6 s
  // each at 25 frames a second: the first piece's size, square pixels, the sum of the lengths
  // within a frame or two.
  expect(p.video && p.width === 160 && p.height === 90, `joined ${show(p)}`);
  expect(Math.abs(p.duration - 2.4) < 0.09, `duration ${p.duration}`);
  expect(p.audio, 'the joined file has no sound');
  const v = runSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_frames', '-show_entries',
    'stream=sample_aspect_ratio,nb_read_frames', '-of', 'json', file], h.env, 30000);
  const stream = JSON.parse(v.stdout).streams[0];
  expect(['1:1', undefined, 'N/A'].includes(stream.sample_aspect_ratio), `pixels ${show(stream)}`);
  expect(Number(stream.nb_read_frames) === 60, `frames ${show(stream)}`);
  // A frame of every piece side by side, to look at: the portrait clip stands centred on black.
  mkdirSync(outDir, { recursive: true });
  runSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', file, '-vf', 'select=not(mod(n\\,15)),tile=4x1', '-frames:v', '1',
    '-y', join(outDir, 'compose-legacy-join.png')], h.env, 30000);
  const rows = await h.page(`done([...document.querySelectorAll('[data-row]')].map((e) => e.children[2].textContent))`);
  expect(show(rows) === show(['是', '是']), `rows ${show(rows)}`);
}, { timeoutMs: EXPORT_TEST_MS });

test('整段配音混剪: the same folder with its whole voice-over, a start chapter, and a task table kept for later', async () => {
  rmSync(join(folder, '03 结尾', 'standin-timeline-500.mp4')); // every timeline of this table succeeds
  await (await kit.first('#header-return')).click();
  await kit.openTool('workflow_derivative', { tab: 0 });
  await waitUrl('/compose/loose');
  await kit.drop([folder]);
  await waitUrl('/compose/loose/workspace');
  await waitFor('three chapters and the voice-over', async () => {
    const c = await chapterCounts();
    const dubs = await (await kit.first('[data-dub-pane] [data-sync-status]'))?.getAttribute('data-count');
    return c.length === 3 && dubs === '1' && c[0][1].endsWith(' 3') && c[2][1].endsWith(' 1') ? c : null;
  }, 30000, 200);
  // Filler chapters show no count in the list; from start chapter 2 on, chapter 1 comes first.
  await typeInto('[data-dub-start]', 2);
  await (await kit.first('[data-chapter="01 开场"]')).click();
  // The count is drawn a moment after the click (it shows 0 until then).
  const before = await kit.settledText('[data-combo-count]', (t) => t.includes('3'));
  expect(before.includes('3'), `chapter 1 before the voice-over: ${before}`);
  await (await kit.first('[data-mode="fixed-count"] input')).click();
  await (await kit.first('[data-chapter="02 中段"]')).click();
  const filler = await kit.settledText('[data-combo-count]', (t) => t === '本章节组合数量将在导出时计算');
  expect(filler === '本章节组合数量将在导出时计算', `filler summary ${filler}`);
  await noAlert();
  await shot('compose-loose-workspace.png');
  await (await kit.first('[data-export]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#compose-export-dialog'), 10000);
  const estimate = Number(await kit.settledText('#compose-export-dialog [data-estimated-count]', (t) => Number(t) >= 1));
  expect(estimate >= 1, `estimate ${estimate}`);
  await (await dialog.findElement(By().css('[data-deliver-table]'))).click();
  await answer('已成功导出任务表', '以后导出');
  await waitFor('the dialog to close', async () => !(await kit.visible('#compose-export-dialog')), 5000);
  expect((await url()).endsWith('/compose/loose/workspace'), 'the workspace was left');
  const tables = readdirSync(exportsDir).filter((f) => f.startsWith('整段配音混剪_') && f.endsWith('.mrvtl'));
  expect(tables.length === 1, `tables ${show(readdirSync(exportsDir))}`);
});

test('the whole-dub table opened from the landing page gives the two-step commands', async () => {
  await (await kit.first('#header-return')).click();
  await answer('返回后，将重置章节与参数，确定返回？', '确定');
  await kit.openTool('workflow_derivative', { tab: 0 });
  const table = join(exportsDir, readdirSync(exportsDir).find((f) => f.startsWith('整段配音混剪_') && f.endsWith('.mrvtl')));
  // The file dialog answers with the table, as the system's chooser would.
  await kit.answerOpenDialog([table]);
  await (await kit.first('[data-open-table]')).click();
  await waitUrl('/compose/loose/table');
  await waitFor('the items', async () => ((await h.driver.findElements(By().css('[data-row]'))).length > 0 ? true : null), 15000);
  await (await kit.first('[data-row="1"] input')).click();
  await (await kit.first('[data-export]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#table-export-dialog'), 5000);
  const kinds = await h.page(`done([...document.querySelectorAll('#table-export-dialog [data-radio-value]')].map((e) => e.dataset.radioValue))`);
  expect(show(kinds) === show(['single_command', 'split_command']), `kinds ${show(kinds)}`);
  await (await dialog.findElement(By().css('[data-radio-value="split_command"] input'))).click();
  await (await dialog.findElement(By().css('[data-start-export]'))).click();
  const commands = await waitFor('the command dialog', async () => (await noAlert(), kit.visible('#command-dialog')), 30000);
  const second = await (await commands.findElement(By().css('[data-command="2"]'))).getAttribute('value');
  const render = readFileSync(second.slice("dofile('".length, -2), 'utf8').split('\n');
  expect(render.length === 3 && render[2].startsWith("utils.render('H264', 'MP4', "), `render script ${show(render)}`);
  // Chapter 3 holds only the recording: it is in the item's timeline at its length.
  const runs = readdirSync(exportsDir).filter((f) => f.startsWith('整段配音混剪_') && !f.endsWith('.mrvtl'));
  expect(runs.length === 1, `run folders ${show(readdirSync(exportsDir))}`);
  const otio = filesUnder(join(exportsDir, runs[0]), '.otio');
  expect(otio.length === 1, `timelines ${show(otio)}`);
  holdsRecording(join(exportsDir, runs[0], otio[0]));
  expect(!(await kit.first('[data-failed-count]')), 'a failure was counted');
  await kit.closeDialog('#command-dialog');
  await noAlert();
});

// ---- a task table stored while Matroska recordings were read as 0 s ----

/** The whole-dub landing page, from the task-table page the last test left. */
async function toLooseLanding() {
  const back = (await kit.first('#home-content')) ? null : await kit.first('#header-return');
  if (back) await back.click();
  await kit.openTool('workflow_derivative', { tab: 0 });
  await waitUrl('/compose/loose');
  // The page's messages are recorded instead of shown in the alert box (until alertsBack).
  await kit.captureAlerts();
}

/** The alert box alone shows the page's messages again (the tests after these look for it). */
const alertsBack = () => h.page(`if (window.__nativeAlert) window.alert = window.__nativeAlert; done();`);

const alertsShown = () => kit.takeAlerts();

/**
 * Clicks `css` and answers the page's message it brings, shown in the alert box as the user
 * sees it (saved as out/<name>); answers the messages recorded.
 */
async function clickForMessage(css, name) {
  await kit.captureAndShowAlerts();
  await (await kit.first(css)).click();
  // No WebDriver command while the dialog is open: it is awaited on the screen.
  const dialog = await kit.nativeDialog(15000);
  await sleep(1000);
  kit.screenshotScreen(name);
  await kit.closeNativeDialog(dialog);
  const shown = await alertsShown();
  await kit.captureAlerts();
  return shown;
}
const runFolders = () => readdirSync(exportsDir).filter((f) => f.startsWith('整段配音混剪_') && !f.endsWith('.mrvtl'));

let storedTable; // the whole-dub table as the workspace wrote it

test('a table whose MKV recording was stored at 0 s: opened, the recording gets its length back, and the timeline holds it at its length', async () => {
  storedTable = await readTable(join(exportsDir, readdirSync(exportsDir).find((f) => f.startsWith('整段配音混剪_') && f.endsWith('.mrvtl'))));
  // The recording as tables written before its length was read hold it: 0 s, from 0 to 0.
  const table = structuredClone(storedTable);
  for (const item of table.items) item.deliverTime = null;
  const zeroed = entriesNamed(table, 'f.mkv');
  expect(zeroed.length >= 1 && zeroed.every((v) => Math.abs(v.duration - 0.6) < 0.05), `the recording in the written table: ${show(zeroed)}`);
  for (const v of zeroed) Object.assign(v, { duration: 0, start: 0, end: 0 });
  const file = join(exportsDir, '旧版 整段配音 任务表.mrvtl');
  await writeTable(file, table);

  await toLooseLanding();
  await kit.answerOpenDialog([file]);
  await (await kit.first('[data-open-table]')).click();
  await waitUrl('/compose/loose/table');
  await waitFor('the items', async () => ((await h.driver.findElements(By().css('[data-row]'))).length === table.items.length ? true : null), 15000);
  await sleep(500);
  const shown = await alertsShown();
  expect(shown.length === 0, `messages on opening: ${show(shown)}`);
  await shot('compose-restored-table.png');

  const runsBefore = runFolders();
  await (await kit.first('[data-row="1"] input')).click();
  await (await kit.first('[data-export]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#table-export-dialog'), 5000);
  await (await dialog.findElement(By().css('[data-radio-value="single_command"] input'))).click();
  await (await dialog.findElement(By().css('[data-start-export]'))).click();
  await waitFor('the command dialog', async () => {
    const a = await alertsShown();
    expect(a.length === 0, `messages on export: ${show(a)}`);
    return kit.visible('#command-dialog');
  }, 30000);
  const runs = runFolders().filter((f) => !runsBefore.includes(f));
  expect(runs.length === 1, `new run folders ${show(runs)}`);
  const otio = filesUnder(join(exportsDir, runs[0]), '.otio');
  expect(otio.length === 1, `timelines ${show(otio)}`);
  // The recording lasts its 0.6 s from its start, as in the table the workspace wrote.
  holdsRecording(join(exportsDir, runs[0], otio[0]));
  const doc = JSON.parse(readFileSync(join(exportsDir, runs[0], otio[0]), 'utf8'));
  const mkv = doc.tracks.children.find((t) => t.kind === 'Video').children.find((c) => c.name === 'f.mkv');
  expect(mkv.source_range.start_time.value === 0, `the recording starts at ${show(mkv.source_range.start_time)}`);
  await kit.closeDialog('#command-dialog');
  // The table is saved with the item's export time and the recording's length.
  const saved = await waitFor('the table saved', async () => {
    const t = await readTable(file);
    return t.items[0].deliverTime ? t : null;
  }, 15000, 200);
  const restored = entriesNamed(saved, 'f.mkv');
  expect(restored.every((v) => Math.abs(v.duration - 0.6) < 0.05 && v.start === 0 && v.end === v.duration), `the saved recording: ${show(restored)}`);
  await alertsBack();
});

test('a clip stored at 0 s whose file cannot be read: opening names it, and an export of its item is refused naming it, with nothing written', async () => {
  const broken = join(h.home, 'media', '坏的 录屏.mkv');
  writeFileSync(broken, 'no Matroska recording');
  const table = structuredClone(storedTable);
  for (const item of table.items) item.deliverTime = null;
  for (const v of entriesNamed(table, 'f.mkv')) Object.assign(v, { path: broken, duration: 0, start: 0, end: 0 });
  const file = join(exportsDir, '旧版 坏的 任务表.mrvtl');
  await writeTable(file, table);
  const before = readFileSync(file, 'utf8');

  await toLooseLanding();
  await kit.answerOpenDialog([file]);
  const opened = await clickForMessage('[data-open-table]', 'compose-lengthless-table.png');
  await waitUrl('/compose/loose/table');
  expect(opened.length === 1 && opened[0].startsWith('任务表中以下素材的时长为0') && opened[0].split('\n').includes(broken), `message ${show(opened)}`);
  // The table is shown all the same.
  await waitFor('the items', async () => ((await h.driver.findElements(By().css('[data-row]'))).length === table.items.length ? true : null), 15000);

  const runsBefore = runFolders();
  await (await kit.first('[data-row="1"] input')).click();
  await (await kit.first('[data-export]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#table-export-dialog'), 5000);
  expect(dialog, 'no export dialog');
  const refused = await clickForMessage('#table-export-dialog [data-start-export]', 'compose-lengthless-export.png');
  expect(refused.length === 1 && refused[0].startsWith('所选任务中以下素材的时长为0或未知，无法导出') && refused[0].split('\n').includes(broken), `message ${show(refused)}`);
  await sleep(500);
  expect(!(await kit.visible('#command-dialog')), 'the command dialog opened');
  expect(show(runFolders()) === show(runsBefore), `run folders ${show(runFolders())}`);
  expect(readFileSync(file, 'utf8') === before, 'the table file was written');
  // The export dialog stays open, as after any failed export.
  expect(await kit.visible('#table-export-dialog'), 'the export dialog closed');
  await shot('compose-refused-export.png');
  await kit.closeDialog('#table-export-dialog');
  await alertsBack();
});

// ---- a task table of 9,999 items, the import report, files that are no task table ----

const rowCount = () => h.page(`done(document.querySelectorAll('[data-row]').length)`);
const exportedRows = () => h.page(`done([...document.querySelectorAll('[data-row]')].filter((e) => e.children[2].textContent === '是').length)`);

let bigFolder;
let bigExports;
const figures = {};

test('a working folder with a picture and a bad music file: the import report counts both', async () => {
  bigFolder = join(h.home, 'media', '九千 工作文件夹');
  bigExports = join(h.home, 'exports 9999');
  const one = join(h.home, 'media', 'one.mp4');
  makeVideo(h.env, one, { seconds: 0.4 });
  for (const chapter of ['一', '二', '三']) {
    mkdirSync(join(bigFolder, chapter), { recursive: true });
    for (let k = 1; k <= 8; k++) copyFileSync(one, join(bigFolder, chapter, `镜头 ${k}.mp4`));
  }
  writeFileSync(join(bigFolder, '二', '.DS_Store'), 'finder');
  const jpg = runSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'color=red:s=64x36', '-frames:v', '1', '-y', join(bigFolder, '一', 'cover.jpg')], h.env, 30000);
  expect(jpg.code === 0, `cover.jpg: ${jpg.stderr}`);
  makeAudio(join(bigFolder, 'bgm', '背景 音乐.m4a'), 2, 330);
  writeFileSync(join(bigFolder, 'bgm', '坏的.mp3'), 'this is no sound');

  await (await kit.first('#header-return')).click();
  await kit.openTool('concat_random', { tab: 0 });
  await waitUrl('/compose/strict');
  await kit.setExportFolder(bigExports);
  await kit.drop([bigFolder]);
  await waitUrl('/compose/strict/workspace');
  // The music's report (1 of 2 failed) and chapter 一's (the picture) come one after another.
  const report = await waitFor('the import report of both', async () => {
    const d = await kit.visible('#import-result');
    const t = d ? await (await d.findElement(By().css('[data-import-counts]'))).getText() : '';
    return t === '成功导入9个，失败2个。' ? d : null;
  }, 150000, 300);
  await sleep(1500); // no further report replaces it
  expect((await (await report.findElement(By().css('[data-import-counts]'))).getText()) === '成功导入9个，失败2个。', 'the report changed');
  await shot('compose-import-report.png');
  await (await report.findElement(By().xpath(".//button[normalize-space()='关闭']"))).click();
  const counts = await waitFor('three chapters of 8 videos', async () => {
    const c = await chapterCounts();
    return c.length === 3 && c.every(([, t]) => / 8 /.test(` ${t} `)) ? c : null;
  }, 150000, 300);
  expect(show(counts.map(([n]) => n).sort()) === show(['一', '三', '二']), `chapters ${show(counts)}`);
  await noAlert();
}, { timeoutMs: 240000 });

test('a task table of 9,999 items is written, reopened and exported in the web view', async () => {
  for (const chapter of ['一', '二', '三']) {
    await (await kit.first(`[data-chapter="${chapter}"]`)).click();
    await waitFor('the fixed-count pane', () => kit.first('[data-fixed-count-pane]'), 5000);
    await typeInto('#pick-count', 4);
    await (await kit.first('[data-usage-max]')).click();
  }
  await (await kit.first('[data-export]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#compose-export-dialog'), 10000);
  const estimate = await kit.settledText('#compose-export-dialog [data-estimated-count]', (t) => t === '9999');
  expect(estimate === '9999', `estimate ${estimate}`);
  const { app, web } = appProcesses(h);
  expect(web, 'no web process found');
  const peakReset = resetPeak(web) && resetPeak(app);

  // Written: from "导出任务表" until the page says the table was written.
  let t0 = Date.now();
  await (await dialog.findElement(By().css('[data-deliver-table]'))).click();
  await waitFor('the table written', async () => {
    await noAlert();
    for (const d of await h.driver.findElements(By().css('#alert-confirm'))) if ((await d.getText()).includes('已成功导出任务表')) return true;
    return null;
  }, 120000, 100);
  figures.writeMs = Date.now() - t0;
  figures.writeWeb = memory(web);
  figures.writeApp = memory(app);
  const tables = readdirSync(bigExports).filter((f) => f.startsWith('章节混剪_') && f.endsWith('.mrvtl'));
  expect(tables.length === 1, `tables ${show(readdirSync(bigExports))}`);
  const table = join(bigExports, tables[0]);
  figures.tableBytes = statSync(table).size;
  // Above 5 MB the web view's regular expressions gave up on the envelope; this is far above.
  expect(figures.tableBytes > 20e6, `only ${figures.tableBytes} bytes`);

  // Reopened: "现在导出" reads it back onto the task-table page.
  resetPeak(web);
  resetPeak(app);
  t0 = Date.now();
  await answer('已成功导出任务表', '现在导出');
  await waitUrl('/compose/strict/table', 60000);
  await waitFor('9,999 rows', async () => (await noAlert(), (await rowCount()) === 9999 ? true : null), 120000, 200);
  figures.reopenMs = Date.now() - t0;
  figures.reopenWeb = memory(web);
  figures.reopenApp = memory(app);
  await shot('compose-table-9999.png');

  // Exported: three items as DaVinci Resolve commands against the stand-in; the table is
  // saved with their export times and opens again from the landing page with them.
  const before = statSync(table).mtimeMs;
  await (await kit.first('[data-batch-open]')).click();
  await waitFor('the batch dialog', () => kit.visible('#batch-select'), 3000);
  await typeInto('#batch-count', 3);
  await (await kit.first('[data-batch-confirm]')).click();
  await waitFor('three picked', async () => ((await text('[data-picked-count]')).includes('3') ? true : null), 10000);
  await (await kit.first('[data-export]')).click();
  const exportDialog = await waitFor('the export dialog', () => kit.visible('#table-export-dialog'), 5000);
  await (await exportDialog.findElement(By().css('[data-start-export]'))).click();
  await waitFor('the command dialog', async () => (await noAlert(), kit.visible('#command-dialog')), 60000);
  await kit.closeDialog('#command-dialog');
  await waitFor('three exported rows', async () => ((await exportedRows()) === 3 ? true : null), 30000, 200);
  await waitFor('the table saved', () => (statSync(table).mtimeMs > before ? true : null), 120000, 200);
  await sleep(500);

  await (await kit.first('#header-return')).click();
  await kit.openTool('concat_random', { tab: 0 });
  await waitUrl('/compose/strict');
  await kit.answerOpenDialog([table]);
  resetPeak(web);
  resetPeak(app);
  t0 = Date.now();
  await (await kit.first('[data-open-table]')).click();
  await waitUrl('/compose/strict/table', 60000);
  await waitFor('9,999 rows again', async () => (await noAlert(), (await rowCount()) === 9999 ? true : null), 120000, 200);
  figures.landingOpenMs = Date.now() - t0;
  figures.landingOpenWeb = memory(web);
  expect((await exportedRows()) === 3, `exported rows after reopening: ${await exportedRows()}`);
  figures.peakReset = peakReset;
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, 'compose-table-9999.json'), JSON.stringify(figures, null, 2));
  console.log(`9,999-item task table: ${show(figures)}`);
}, { timeoutMs: 400000 });

test('files that are no task table are refused on the landing page in its own words', async () => {
  await (await kit.first('#header-return')).click();
  await kit.openTool('concat_random', { tab: 0 });
  await waitUrl('/compose/strict');
  // In the export folder, which the pages may read (as a file chosen in the dialog would be).
  const dir = join(bigExports, 'not tables');
  mkdirSync(dir, { recursive: true });
  const broken = join(dir, '坏的 任务表.mrvtl');
  writeFileSync(broken, '{"st":"AAAA","iv":');
  const foreign = join(dir, 'foreign.mrvtl');
  writeFileSync(foreign, JSON.stringify({ st: 'AAAAAAAAAAAAAAAAAAAAAA==', iv: 'AAAAAAAAAAAAAAAA', ct: 'A'.repeat(64) }));
  const huge = join(dir, '巨大.mrvtl');
  writeFileSync(huge, '');
  truncateSync(huge, 700 * 1024 * 1024); // sparse: nothing is written, the size is what counts
  const cases = [
    [broken, '「坏的 任务表.mrvtl」不是有效的任务表'],
    [foreign, '「foreign.mrvtl」不是有效的任务表'],
    [huge, '「巨大.mrvtl」有734 MB，远大于任何任务表'],
    [join(dir, '不存在.mrvtl'), '无法读取任务表「不存在.mrvtl」']
  ];
  // The page's messages are recorded instead of shown in the alert box.
  await h.page(`window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m)); done();`);
  for (const [file, message] of cases) {
    await kit.answerOpenDialog([file]);
    const t0 = Date.now();
    await (await kit.first('[data-open-table]')).click();
    const shown = await waitFor('the page\'s message', async () => {
      const a = await h.page(`done(window.__alerts.splice(0))`);
      return a.length ? a : null;
    }, 15000, 100);
    const elapsed = Date.now() - t0;
    await sleep(500);
    shown.push(...(await h.page(`done(window.__alerts.splice(0))`)));
    expect(shown.length === 1, `${file}: messages ${show(shown)}`);
    expect(shown[0].startsWith(message), `${file}: "${shown[0]}"`);
    expect(!/JSON|Parse|Base64|envelope/i.test(shown[0]), `a developer text: "${shown[0]}"`);
    expect(elapsed < 5000, `${file} took ${elapsed} ms`);
    expect((await url()).endsWith('/compose/strict') && (await kit.first('[data-landing]')), `${file}: the landing page was left for ${await url()}`);
  }
  rmSync(huge);
}, { timeoutMs: 150000 });

await run();
