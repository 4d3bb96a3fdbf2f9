// The video-on-picture page ("/overlay/video_on_image") in the real application with the
// real media service: the output size, two dropped videos of one frame size (one rotated,
// one with a Chinese, spaced name), two pictures through the picture chooser, the video
// layer moved and scaled on the canvas, every (video, picture) pair exported, and the
// delivered files checked with ffprobe, down to where the video sits on a plain picture.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { runSync, sleep, waitFor } from '../harness.mjs';
import { createSuite, expect } from '../suite.mjs';
import { EXPORT_TEST_MS, makeVideo, probe, toolkit, waitForSettled } from '../toolkit.mjs';

const { h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);

let media;
let pictures;
let exportsDir;
const plain = { name: '背景 图片.png', rgb: [32, 64, 192] };

function ffmpeg(args, what) {
  const r = runSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', ...args], h.env, 60000);
  expect(r.code === 0, `ffmpeg ${what}: ${r.stderr}`);
}

/** One frame of a delivered video as RGB bytes. */
function frameAt(file, seconds, width, height) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-ss', String(seconds), '-i', file, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], {
    env: h.env,
    maxBuffer: 64 * 1024 * 1024,
    timeout: 60000
  });
  expect(r.status === 0, `ffmpeg frame of ${file}: ${r.stderr}`);
  expect(r.stdout.length === width * height * 3, `frame of ${file}: ${r.stdout.length} bytes`);
  return r.stdout;
}

/** The box around every pixel that differs from the background colour (read at a corner). */
function foreground(rgb, width, height) {
  const at = (x, y) => (y * width + x) * 3;
  const bg = [rgb[at(2, 2)], rgb[at(2, 2) + 1], rgb[at(2, 2) + 2]];
  let left = width;
  let top = height;
  let right = -1;
  let bottom = -1;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = at(x, y);
      const d = Math.abs(rgb[i] - bg[0]) + Math.abs(rgb[i + 1] - bg[1]) + Math.abs(rgb[i + 2] - bg[2]);
      if (d < 90) continue;
      if (x < left) left = x;
      if (x > right) right = x;
      if (y < top) top = y;
      if (y > bottom) bottom = y;
    }
  }
  return { bg, x: left, y: top, width: right - left + 1, height: bottom - top + 1 };
}

async function stageState() {
  return h.page(`const b = document.querySelector('[data-stage-box]');
    const r = b.getBoundingClientRect();
    done({ left: r.left, top: r.top, frame: JSON.parse(b.dataset.frame), layer: JSON.parse(b.dataset.videoLayer),
      pictureReady: b.dataset.pictureReady === 'true', videoReady: b.dataset.videoReady === 'true' });`);
}

/** A point of the output frame (output pixels) in the window's coordinates. */
function onScreen(s, x, y) {
  return { x: Math.round(s.left + s.frame.x + x * s.frame.scale), y: Math.round(s.top + s.frame.y + y * s.frame.scale) };
}

/** Presses at one point, moves in steps to another and releases there. */
async function dragOnCanvas(from, to) {
  const actions = h.driver.actions({ async: true });
  actions.move({ x: from.x, y: from.y }).press();
  for (let i = 1; i <= 5; i++) {
    actions.move({ x: Math.round(from.x + ((to.x - from.x) * i) / 5), y: Math.round(from.y + ((to.y - from.y) * i) / 5), duration: 30 });
  }
  await actions.release().perform();
  await sleep(200);
}

const centre = (l) => ({ x: l.x + (l.width * l.scale) / 2, y: l.y + (l.height * l.scale) / 2 });

test('the page opens from home and asks for the output size first; Escape does not close the question', async () => {
  media = join(h.home, 'media', '视频 文件夹');
  pictures = join(h.home, 'pictures');
  exportsDir = join(h.home, 'exports');
  // One frame size for both: 90 × 160 as shown (the second is stored wide and rotated).
  makeVideo(h.env, join(media, '中文 名字 视频.mp4'), { size: '90x160', seconds: 1.5 });
  makeVideo(h.env, join(media, 'rotated.mp4'), { size: '160x90', seconds: 1, rotate: 90, audio: false });
  const hex = plain.rgb.map((v) => v.toString(16).padStart(2, '0')).join('');
  mkdirSync(pictures, { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', `color=c=0x${hex}:s=400x300`, '-frames:v', '1', '-y', join(pictures, plain.name)], 'png');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=333x250', '-frames:v', '1', '-y', join(pictures, 'pattern.jpg')], 'jpeg');

  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  await kit.openTool('overlay_video_on_image');
  const url = await h.driver.getCurrentUrl();
  expect(url.endsWith('/overlay/video_on_image'), `url ${url}`);
  const dialog = await waitFor('the size question', () => kit.visible('#output-size-dialog'), 5000);
  const text = await dialog.getText();
  for (const part of ['选择画幅', '希望导出的视频尺寸', '1080 × 1920', '竖屏 9:16', '960 × 1280', '竖屏 3:4', '1920 × 1080', '横屏 16:9', '1280 × 960', '横屏 4:3']) {
    expect(text.includes(part), `size question without ${part}: ${text}`);
  }
  await kit.screenshot('video_on_image-size.png');
  await h.driver.actions().sendKeys(h.selenium.Key.ESCAPE).perform();
  await sleep(300);
  expect(await kit.visible('#output-size-dialog'), 'Escape closed the size question');
  await (await kit.first('[data-output-size="960x1280"]')).click();
  await waitFor('the size question to close', async () => !(await kit.first('#output-size-dialog')), 5000);
  expect(await kit.first('[data-drop-hint]'), 'no drop hint');
});

test('two dropped videos become tasks; two pictures come through the chooser, a repeat is skipped', async () => {
  await kit.drop([media]);
  const names = await kit.waitTasks(2);
  expect(show([...names].sort()) === show(['rotated.mp4', '中文 名字 视频.mp4']), `tasks ${show(names)}`);
  const empty = await waitFor('the picture pane', () => kit.first('[data-images-empty]'), 10000);
  expect((await empty.getText()) === '请添加背景图片素材', 'empty picture pane');

  const png = join(pictures, plain.name);
  const jpg = join(pictures, 'pattern.jpg');
  const choose = async (paths, notice) => {
    await kit.answerOpenDialog(paths);
    await (await kit.first('[data-choose-images]')).click();
    const alert = await waitFor('the notice', () => kit.visible('#alert-success'), 5000);
    const said = await alert.getText();
    expect(said.includes(notice), `notice: ${said}`);
    await kit.closeDialog('#alert-success');
  };
  await choose([png, jpg], '成功导入2张图片，已自动跳过重复图片');
  const options = await h.page(`done(window.__morvaneAutomation.lastOpenDialog())`);
  expect(options.multiple === true && options.filters[0].name === '图片' && options.filters[0].extensions.includes('png'), `dialog ${show(options)}`);
  await choose([png], '没有新图片，已全部跳过');
  const listed = await waitForSettled('the pictures', () => h.page(`done([...document.querySelectorAll('[data-image-path]')].map((e) => [e.dataset.imagePath, e.getAttribute('aria-current')]))`),
    { until: (l) => l.length === 2 });
  expect(show(listed) === show([[png, 'true'], [jpg, 'false']]), `pictures ${show(listed)}`);

  // WebKitGTK loads the picture and the current video through the asset protocol.
  const s = await waitFor('the picture and the video in the preview', async () => {
    const st = await stageState();
    return st.pictureReady && st.videoReady ? st : null;
  }, 15000);
  // 90 × 160 videos fitted into 960 × 1280: 720 × 1280, shown at 0.8.
  const { x, y, width, height, scale } = s.layer;
  expect(show([x, y, width, height, scale]) === show([0, 0, 720, 1280, 0.8]), `layer ${show(s.layer)}`);
  const count = await kit.settledText('[data-max-count]', (t) => t === '4');
  expect(count === '4', `最多可生成 ${count}`);
});

test('the video layer is scaled with a corner handle and moved on the canvas, kept inside the frame', async () => {
  let s = await stageState();
  // A press on the video attaches the handles; the bottom-right one scales it down.
  const c = onScreen(s, ...Object.values(centre(s.layer)));
  await dragOnCanvas(c, { x: c.x + 1, y: c.y + 1 });
  s = await waitForSettled('the pressed layer', stageState);
  const corner = onScreen(s, s.layer.x + s.layer.width * s.layer.scale, s.layer.y + s.layer.height * s.layer.scale);
  await dragOnCanvas({ x: corner.x - 3, y: corner.y - 3 }, { x: corner.x - 120, y: corner.y - 180 });
  s = await waitFor('the scaled layer', async () => {
    const st = await stageState();
    return st.layer.scale < 0.6 ? st : null;
  }, 3000);
  expect(Math.abs(s.layer.width - 720) < 1e-6 && Math.abs(s.layer.height - 1280) < 1e-6, `unscaled size kept: ${show(s.layer)}`);

  // Dragged past the left edge: it stops at x 0.
  let from = onScreen(s, ...Object.values(centre(s.layer)));
  await dragOnCanvas(from, { x: from.x - 300, y: from.y + 40 });
  s = await waitForSettled('the layer at the left edge', stageState, { until: (st) => st.layer.x === 0 && st.layer.y > 0 });
  expect(s.layer.x === 0 && s.layer.y > 0, `past the left edge: ${show(s.layer)}`);

  // Then towards the middle of the frame.
  from = onScreen(s, ...Object.values(centre(s.layer)));
  await dragOnCanvas(from, { x: from.x + 90, y: from.y + 30 });
  s = await waitForSettled('the placed layer', stageState, { until: (st) => st.layer.x > 20 });
  const shownW = s.layer.width * s.layer.scale;
  const shownH = s.layer.height * s.layer.scale;
  expect(s.layer.x > 20 && s.layer.y > 20 && s.layer.x + shownW < 940 && s.layer.y + shownH < 1260, `placed: ${show(s.layer)}`);
  // The panel shows the same numbers.
  const fields = await waitForSettled('the layer fields', () => h.page(`done(['video-layer-scale', 'video-layer-x', 'video-layer-y'].map((id) => document.getElementById(id).value))`),
    { until: (f) => show(f) === show([s.layer.scale.toFixed(2), s.layer.x.toFixed(0), s.layer.y.toFixed(0)]) });
  expect(show(fields) === show([s.layer.scale.toFixed(2), s.layer.x.toFixed(0), s.layer.y.toFixed(0)]), `fields ${show(fields)} for ${show(s.layer)}`);

  // A moment of playback so that the screenshot shows the video, then the page as a user sees it.
  await (await kit.first('[data-play-pause]')).click();
  await sleep(500);
  await (await kit.first('[data-play-pause]')).click();
  await kit.screenshot('video_on_image.png');
});

test('"all" delivers every (video, picture) pair at 960 × 1280 with the video where the editor put it', async () => {
  const s = await stageState();
  const round = (v) => Math.floor(v + 0.5);
  const want = { x: round(s.layer.x), y: round(s.layer.y), width: round(s.layer.width * s.layer.scale), height: round(s.layer.height * s.layer.scale) };
  await kit.setExportFolder(exportsDir);
  // The pairing dialog with the page's words, looked at once and closed.
  await (await kit.first('[data-export]')).click();
  const pairing = await waitFor('the pairing dialog', () => kit.visible('#deliver-mode-dialog'), 5000);
  const words = await pairing.getText();
  for (const part of ['每个视频与每个图片依次匹配，将导出4个作品', '随机匹配视频与图片，直到导出', '最多可导出']) {
    expect(words.includes(part), `pairing dialog without ${part}: ${words}`);
  }
  await kit.screenshot('video_on_image-pairing.png');
  await kit.closeDialog('#deliver-mode-dialog');
  await kit.startExport('flat', { deliverMode: 'all' });
  const text = await kit.exportSuccess(150000);
  expect(text.includes('可继续选择其他格式导出。') && !text.includes('失败'), `success dialog: ${text}`);
  const files = readdirSync(exportsDir).sort();
  const expected = [
    ['mrv_pattern_jpg+rotated.mp4', 1, false, false],
    ['mrv_pattern_jpg+中文 名字 视频.mp4', 1.5, true, false],
    ['mrv_背景 图片_png+rotated.mp4', 1, false, true],
    ['mrv_背景 图片_png+中文 名字 视频.mp4', 1.5, true, true]
  ];
  expect(show(files) === show(expected.map((e) => e[0]).sort()), `delivered ${show(files)}`);
  for (const [file, seconds, audio, onPlain] of expected) {
    const path = join(exportsDir, file);
    expect(existsSync(path), `missing ${file}`);
    const p = probe(h.env, path);
    expect(p.width === 960 && p.height === 1280, `${file}: ${p.width}x${p.height}`);
    expect(Math.abs(p.duration - seconds) < 0.2, `${file}: ${p.duration} s`);
    expect(p.audio === audio, `${file}: audio ${p.audio}`);
    if (!onPlain) continue;
    const box = foreground(frameAt(path, 0.5, 960, 1280), 960, 1280);
    const near = (a, b) => Math.abs(a - b) <= 2;
    expect(box.bg.every((v, i) => Math.abs(v - plain.rgb[i]) < 12), `${file}: background ${show(box.bg)}`);
    expect(near(box.x, want.x) && near(box.y, want.y) && near(box.width, want.width) && near(box.height, want.height),
      `${file}: the video lies at ${show(box)}, the editor placed it at ${show(want)}`);
  }
}, { timeoutMs: EXPORT_TEST_MS });

test('back asks first; the next visit starts empty and asks for the size again', async () => {
  await (await kit.first('#header-return')).click();
  const confirm = await waitFor('the leave question', async () => {
    for (const d of await h.driver.findElements(h.selenium.By.css('[role="dialog"]'))) {
      if ((await d.getText()).includes('返回后，将放弃已填写的参数，确定返回？')) return d;
    }
    return null;
  }, 5000);
  await (await confirm.findElement(h.selenium.By.xpath(".//button[normalize-space()='确定']"))).click();
  await kit.homeContent();
  await kit.openTool('overlay_video_on_image');
  await waitFor('the size question', () => kit.visible('#output-size-dialog'), 5000);
  await (await kit.first('[data-output-size="1080x1920"]')).click();
  expect(await waitFor('the drop hint', () => kit.first('[data-drop-hint]'), 5000), 'the page kept its tasks');
});

/** Clicks the task row of a file name. */
async function chooseTask(name) {
  const found = await h.page(`const row = [...document.querySelectorAll('[data-task-id]')].find((r) => r.querySelector('span[title]').textContent === arguments[0]);
    if (row) row.click();
    done(!!row);`, name);
  expect(found, `no task ${name}`);
}

test('pictures of one name from two folders give distinct files in one flat folder; a camera clip shows the notice', async () => {
  const dir = join(h.home, 'same names');
  const out = join(h.home, 'exports same names');
  mkdirSync(out, { recursive: true });
  const colours = { a: [200, 30, 30], b: [30, 180, 40] };
  for (const [folder, rgb] of Object.entries(colours)) {
    mkdirSync(join(dir, folder), { recursive: true });
    const hex = rgb.map((v) => v.toString(16).padStart(2, '0')).join('');
    ffmpeg(['-f', 'lavfi', '-i', `color=c=0x${hex}:s=300x400`, '-frames:v', '1', '-y', join(dir, folder, 'bg.png')], 'png');
  }
  makeVideo(h.env, join(dir, 'videos', 'v.mp4'), { size: '90x160', seconds: 0.6, audio: false });
  kit.makeCameraClip(join(dir, 'videos', '相机 01.mts'), { size: '90x160', seconds: 0.6 });
  await kit.drop([join(dir, 'videos')]);
  const names = await kit.waitTasks(2);
  expect(show([...names].sort()) === show(['v.mp4', '相机 01.mts']), `tasks ${show(names)}`);

  // The clip the web view cannot play: the notice in place of the canvas.
  await chooseTask('相机 01.mts');
  const notice = await waitFor('the notice', () => kit.visible('[data-video-on-image-preview] [data-preview-notice]'), 20000);
  expect((await notice.getText()).includes('无法预览本视频'), 'the notice text');
  for (const [w, hh] of [[1920, 1080], [1280, 720]]) {
    await h.driver.manage().window().setRect({ width: w, height: hh });
    await sleep(600);
    await kit.screenshot(`video_on_image-unable-to-preview-${w}.png`);
  }
  await chooseTask('v.mp4');
  await waitFor('the video', async () => (await stageState()).videoReady || null, 15000);
  expect(!(await kit.first('[data-preview-notice]')), 'the notice stayed for a playable video');

  await kit.answerOpenDialog([join(dir, 'a', 'bg.png'), join(dir, 'b', 'bg.png')]);
  await (await kit.first('[data-choose-images]')).click();
  await waitFor('the notice', () => kit.visible('#alert-success'), 5000);
  await kit.closeDialog('#alert-success');
  // The video layer at half size in the top-left corner: the picture shows at the bottom right.
  const scale = await kit.first('#video-layer-scale');
  await scale.clear();
  await scale.sendKeys('0.5', h.selenium.Key.TAB);
  await waitFor('the half-size layer', async () => (await stageState()).layer.scale === 0.5 || null, 5000);
  await kit.setExportFolder(out);
  await kit.startExport('flat', { deliverMode: 'all' });
  const text = await kit.exportSuccess(170000);
  expect(text.includes('可继续选择其他格式导出。') && !text.includes('失败'), `success dialog: ${text}`);
  const files = readdirSync(out).sort();
  const want = ['mrv_bg_png+v (1).mp4', 'mrv_bg_png+v.mp4', 'mrv_bg_png+相机 01 (1).mp4', 'mrv_bg_png+相机 01.mp4'];
  expect(show(files) === show([...want].sort()), `delivered ${show(files)}`);
  // The earlier pair (a/bg.png) keeps the numbered name, the later one the plain name.
  for (const [file, from] of [[want[0], 'a'], [want[1], 'b'], [want[2], 'a'], [want[3], 'b']]) {
    const rgb = frameAt(join(out, file), 0.2, 1080, 1920);
    const at = ((1920 - 10) * 1080 + (1080 - 10)) * 3;
    const corner = [rgb[at], rgb[at + 1], rgb[at + 2]];
    expect(corner.every((v, i) => Math.abs(v - colours[from][i]) < 24), `${file}: background ${show(corner)}, from ${from}/bg.png`);
  }
}, { timeoutMs: EXPORT_TEST_MS });

await run();
