// The timed-text page ("/overlay/text_shape") in the real application with the real media
// service: two videos imported, text items in Chinese and Latin placed by dragging, one
// resized with the handles, styled, a variant group derived, the pairs exported, and the
// delivered videos checked: their count and names, and a frame of each standard-group video
// showing each text's ink where the editor's box put it (within 3 px at 1080p), for one line
// and several lines, left, centred and right, with and without a box.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { runSync, sleep, waitFor } from '../harness.mjs';
import { createSuite, expect } from '../suite.mjs';
import { EXPORT_TEST_MS, probe, toolkit, waitForSettled } from '../toolkit.mjs';

const { h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);

const W = 1920;
const H = 1080;
let media;
let exportsDir;

/** A black 1080p video of one second (no sound) for the texts to stand out on. */
function blackVideo(file) {
  mkdirSync(join(file, '..'), { recursive: true });
  const r = runSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `color=c=black:s=${W}x${H}:r=25`,
    '-t', '1', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-metadata', `title=${file}`, '-y', file], h.env, 60000);
  expect(r.code === 0, `ffmpeg ${file}: ${r.stderr}`);
}

/** The frame at `t` seconds as RGB bytes. */
function frameAt(file, t) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-ss', String(t), '-i', file, '-frames:v', '1',
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { env: h.env, timeout: 60000, maxBuffer: 4 * W * H });
  expect(r.status === 0 && r.stdout.length === W * H * 3, `frame of ${file}: ${r.error || r.stderr}`);
  return r.stdout;
}

/** The bounding box of the pixels that `is(r, g, b)` picks, in the rectangle `within`. */
function inkBox(rgb, is, within = { x: 0, y: 0, width: W, height: H }) {
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  const xe = Math.min(W, within.x + within.width);
  const ye = Math.min(H, within.y + within.height);
  for (let y = Math.max(0, within.y); y < ye; y++) {
    for (let x = Math.max(0, within.x); x < xe; x++) {
      const i = (y * W + x) * 3;
      if (is(rgb[i], rgb[i + 1], rgb[i + 2])) {
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
    }
  }
  return Number.isFinite(x0) ? { x: x0, y: y0, width: x1 - x0 + 1, height: y1 - y0 + 1 } : null;
}

/** Left, top, right and bottom offsets of a box from another. */
function offsets(a, b) {
  return [a.x - b.x, a.y - b.y, a.x + a.width - (b.x + b.width), a.y + a.height - (b.y + b.height)].map((v) => Math.round(v * 10) / 10);
}

const editor = (body, ...args) => h.page(`const t = window.__morvaneTextShape; ${body}`, ...args);
const items = () => editor('done(t.items())');

/** Sets a form control's value as typing would, then leaves it. */
async function setField(css, value, event = 'input') {
  const ok = await h.page(
    `const e = document.querySelector(arguments[0]); if (!e) return done(false);
     e.value = arguments[1]; e.dispatchEvent(new Event(arguments[2], { bubbles: true })); done(true);`,
    css, value, event
  );
  expect(ok, `no field ${css}`);
}

/** Drags with the mouse from one point of the frame by (dx, dy) screen pixels. */
async function dragFrom(frameX, frameY, dx, dy) {
  const p = await editor('done(t.clientPoint(arguments[0], arguments[1]))', frameX, frameY);
  const actions = h.driver.actions({ async: true });
  await actions
    .move({ x: Math.round(p.x), y: Math.round(p.y), origin: 'viewport' })
    .press()
    .move({ x: Math.round(p.x + dx / 2), y: Math.round(p.y + dy / 2), origin: 'viewport', duration: 100 })
    .move({ x: Math.round(p.x + dx), y: Math.round(p.y + dy), origin: 'viewport', duration: 100 })
    .release()
    .perform();
  await sleep(200);
}

/** Adds an item, gives it its text and style, and drags it from the corner to about (x, y). */
async function addItem(n, { text, align, fill, family, background }, x, y) {
  await (await kit.first('[data-add-text]')).click();
  const list = await waitFor(`item ${n}`, async () => ((await items()).length === n ? items() : null), 30000);
  const item = list[n - 1];
  await h.page(`[...document.querySelectorAll('[data-item]')][arguments[0]].querySelector('[role="button"]').click(); done(true);`, n - 1);
  await setField('[data-content]', text);
  if (family) await setField('[data-font-family]', family, 'change');
  await setField('[data-colour="fill"]', fill, 'change');
  await h.page(`document.querySelector('[data-align="${align}"]').click(); done(true);`);
  if (background) {
    await h.page(`document.querySelector('[data-show-background]').click(); done(true);`);
    await setField('[data-colour="backgroundFill"]', background, 'change');
    await setField('[data-background-x] input', '10', 'change');
    await setField('[data-background-y] input', '8', 'change');
  }
  await waitFor('the fonts', () => editor('done(t.fontsReady())'), 20000);
  // The new item lies at the frame's corner, above the others: drag it by its text, read
  // once its box has settled (it follows the styles and fonts).
  const now = (await waitForSettled(`item ${n} styled`, items, { stableMs: 500 }))[n - 1];
  const tb = now.textBox;
  const scale = await editor('const a = t.clientPoint(0, 0), b = t.clientPoint(100, 0); done((b.x - a.x) / 100)');
  await dragFrom(tb.x + tb.width / 2, tb.y + tb.height / 2, (x - now.x) * scale, (y - now.y) * scale);
  const moved = (await waitForSettled(`item ${n} moved`, items, { until: (l) => Math.abs(l[n - 1].x - now.x) > 1 || Math.abs(l[n - 1].y - now.y) > 1 }))[n - 1];
  expect(Math.abs(moved.x - x) < 8 / scale && Math.abs(moved.y - y) < 8 / scale, `item ${n} dragged to ${moved.x},${moved.y}, not ${x},${y}`);
  return item.id;
}

test('two videos are imported into the timed-text page', async () => {
  media = join(h.home, 'media', '文字 素材');
  exportsDir = join(h.home, 'exports');
  blackVideo(join(media, 'black.mp4'));
  blackVideo(join(media, '黑色 视频.mp4'));
  await kit.openTool('overlay_text_shape');
  expect((await h.driver.getCurrentUrl()).endsWith('/overlay/text_shape'), 'url');
  await kit.drop([media]);
  const names = await kit.waitTasks(2);
  expect(show([...names].sort()) === show(['black.mp4', '黑色 视频.mp4']), `tasks ${show(names)}`);
  await waitFor('the editor', () => kit.first('[data-text-shape-editor] canvas'), 10000);
  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  await waitFor('the duration', async () => ((await (await kit.first('[data-time]')).getText()).endsWith('/00:01') ? true : null), 10000);
});

const placed = [
  // one line, left, no box; Chinese
  { text: '裂变文字样式', align: 'left', fill: '#ee0000', at: [120, 90], is: (r, g, b) => r > 120 && g < 90 && b < 90 },
  // several lines, centred, with a box; Latin
  { text: 'Latin Title\nsecond line', align: 'center', fill: '#00ee00', background: '#2020a0', at: [700, 420],
    is: (r, g, b) => g > 130 && r < 110 && b < 130, box: (r, g, b) => b > 110 && r < 70 && g < 70 },
  // several lines, right, no box; Chinese and Latin in another font
  { text: '右对齐的文字\nRight 2', align: 'right', fill: '#eeee00', family: '霞鹜文楷', at: [1150, 700], is: (r, g, b) => r > 130 && g > 130 && b < 90 }
];

test('items in Chinese and Latin are added, styled and moved on the canvas; one is resized with the handles', async () => {
  for (const [i, p] of placed.entries()) p.id = await addItem(i + 1, p, ...p.at);
  // Resize the first item by its bottom-right handle: the font size grows, the place stays.
  const before = (await items())[0];
  await h.page(`[...document.querySelectorAll('[data-item]')][0].querySelector('[role="button"]').click(); done(true);`);
  await sleep(300);
  const tb = before.textBox;
  await dragFrom(tb.x + tb.width, tb.y + tb.height, 40, 40 * (tb.height / tb.width));
  const after = await waitFor('the resize', async () => {
    const a = (await items())[0];
    return a.fontSize > before.fontSize + 5 ? a : null;
  }, 5000);
  expect(after.x === before.x && after.y === before.y, `the resize moved the item: ${show([before, after])}`);
  console.log(`# resized: font size ${before.fontSize} → ${after.fontSize.toFixed(1)}`);
  // The web fonts that the items use came from the font store.
  const faces = await h.page(`done([...document.fonts].filter((f) => f.status !== 'unloaded').map((f) => f.family.replace(/"/g, '') + ' ' + f.weight + ' ' + f.status))`);
  console.log(`# web fonts: ${show(faces)}`);
  for (const face of ['阿里妈妈东方大楷 400 loaded', '霞鹜文楷 400 loaded']) expect(faces.includes(face), `web fonts ${show(faces)}`);
  await sleep(500);
  await kit.screenshot('textshape.png');

  // The handles follow the item's time: hidden at the play time, the item has none.
  expect((await editor('done(t.handles())')) === 1, 'no handles around the chosen item');
  const setStart = (v) => h.page(`const r = [...document.querySelectorAll('[data-item]')][0].querySelector('[data-time-range] input[type="range"]');
    r.value = arguments[0]; r.dispatchEvent(new Event('input', { bubbles: true })); done(true);`, v);
  await setStart('0.5');
  await waitFor('the handles to go', async () => ((await editor('done(t.handles())')) === 0 ? true : null), 3000);
  await kit.screenshot('textshape-hidden-item-no-handles.png');
  await setStart('0');
  await waitFor('the handles back', async () => ((await editor('done(t.handles())')) === 1 ? true : null), 3000);
}, { timeoutMs: 90000 });

test('a variant group is derived and every (video, group) pair is delivered', async () => {
  await (await kit.first('[data-create-variant]')).click();
  await waitFor('the variant group', () => kit.first('[data-group="裂变组 1"]'), 5000);
  // The variant's items: the next family of the catalogue, colours turned by 30°.
  await (await kit.first('[data-group="裂变组 1"] button')).click();
  await waitFor('the variant shown', async () => ((await items())[0]?.id !== placed[0].id ? true : null), 5000);
  await h.page(`[...document.querySelectorAll('[data-item]')][0].querySelector('[role="button"]').click(); done(true);`);
  const family = await waitForSettled('the variant family', () => h.page(`done(document.querySelector('[data-font-family]')?.value ?? '')`), { until: (f) => f === '标小智龙珠体' });
  expect(family === '标小智龙珠体', `variant family ${family}`);
  await waitFor("the variant's web fonts", async () => {
    const faces = await h.page(`done([...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '')))`);
    return faces.includes('标小智龙珠体') && faces.includes('演示秋鸿楷') ? faces : null;
  }, 20000);
  await sleep(500);
  await kit.screenshot('textshape-variant.png');
  await (await kit.first('[data-group="标准组"] button')).click();
  await kit.setExportFolder(exportsDir);
  await (await kit.first('[data-export]')).click();
  const pairing = await waitFor('the pairing dialog', () => kit.visible('#deliver-mode-dialog'), 5000);
  expect((await pairing.getText()).includes('将导出4个作品'), `pairing: ${await pairing.getText()}`);
  await (await kit.first('#deliver-mode-dialog [data-next]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#export-dialog'), 5000);
  await (await dialog.findElement(h.selenium.By.css('input[name="output-mode"][value="flat"]'))).click();
  await (await dialog.findElement(h.selenium.By.css('[data-start-export]'))).click();
  const text = await kit.exportSuccess(180000);
  expect(!text.includes('失败'), `success dialog: ${text}`);
  const files = readdirSync(exportsDir).sort();
  const expected = ['mrv_black_标准组.mp4', 'mrv_black_裂变组 1.mp4', 'mrv_黑色 视频_标准组.mp4', 'mrv_黑色 视频_裂变组 1.mp4'].sort();
  expect(show(files) === show(expected), `delivered ${show(files)}`);
  for (const f of files) {
    const p = probe(h.env, join(exportsDir, f));
    expect(p.width === W && p.height === H && Math.abs(p.duration - 1) < 0.2, `${f}: ${show(p)}`);
  }
}, { timeoutMs: EXPORT_TEST_MS });

test("each text's ink in the delivered frames lies where the editor shows it (within 3 px at 1080p)", async () => {
  await (await kit.first('[data-group="标准组"] button')).click();
  const shown = await waitForSettled('the standard group', items, { until: (l) => show(l.map((it) => it.id)) === show(placed.map((p) => p.id)) });
  const report = [];
  for (const file of ['mrv_black_标准组.mp4', 'mrv_黑色 视频_标准组.mp4']) {
    expect(existsSync(join(exportsDir, file)), `missing ${file}`);
    const rgb = frameAt(join(exportsDir, file), 0.5);
    for (const [i, p] of placed.entries()) {
      const it = shown[i];
      const margin = 40;
      const near = { x: Math.floor(it.textBox.x) - margin, y: Math.floor(it.textBox.y) - margin, width: it.textBox.width + 2 * margin, height: it.textBox.height + 2 * margin };
      const ink = inkBox(rgb, p.is, near);
      expect(ink, `${file}: no ink of "${p.text}"`);
      const d = offsets(ink, it.textBox);
      report.push(`${file} "${p.text.replace('\n', '⏎')}" (${p.align}${p.background ? ', box' : ''}): text ${show(d)}`);
      expect(d.every((v) => Math.abs(v) <= 3), `${file} "${p.text}": ink ${show(ink)} vs editor ${show(it.textBox)}: ${show(d)}`);
      if (p.box) {
        const box = inkBox(rgb, p.box, near);
        const e = offsets(box, it.box);
        report.push(`${file} "${p.text.replace('\n', '⏎')}": box ${show(e)}`);
        expect(e.every((v) => Math.abs(v) <= 3), `${file} box ${show(box)} vs editor ${show(it.box)}`);
      }
    }
  }
  // The variant group's colours are turned: the first text is orange, not red.
  const variant = frameAt(join(exportsDir, 'mrv_black_裂变组 1.mp4'), 0.5);
  expect(inkBox(variant, (r, g, b) => r > 180 && g > 80 && g < 160 && b < 80), 'no orange text in the variant');
  for (const line of report) console.log(`# offset (left, top, right, bottom) ${line}`);
}, { timeoutMs: 60000 });

test('a camera MPEG-TS clip the web view cannot play shows the notice in place of the canvas', async () => {
  const clip = kit.makeCameraClip(join(h.home, 'camera', '相机 片段.mts'), { size: `${W}x${H}`, seconds: 0.6 });
  await kit.drop([clip]);
  await kit.waitTasks(3, 60000);
  await h.page(`[...document.querySelectorAll('[data-task-id]')].find((r) => r.textContent.includes('相机 片段.mts')).click(); done(true);`);
  const notice = await waitFor('the notice', () => kit.visible('[data-text-shape-preview] [data-preview-notice]'), 20000);
  expect((await notice.getText()).includes('无法预览本视频'), 'the notice text');
  for (const [w, hh] of [[1920, 1080], [1280, 720]]) {
    await h.driver.manage().window().setRect({ width: w, height: hh });
    await sleep(600);
    await kit.screenshot(`textshape-unable-to-preview-${w}.png`);
  }
}, { timeoutMs: 90000 });

await run();
