// Helpers of the tool pages' end-to-end tests: media made with ffmpeg, the home page and a
// tool's page, imports through the window's drop path, the export folder and output mode,
// the export and its success dialog, and ffprobe of the delivered files.
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runSync, sleep, waitFor } from './harness.mjs';
import { expect } from './suite.mjs';

/** The worktree's out/ folder (screenshots to look at). */
export const outDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'out');

/**
 * Makes a small test video: `size` "WxH", `seconds`, a tone unless `audio` is false,
 * `pixFmt` (yuv420p; odd sizes need yuv444p), `rotate` (degrees, written as the stream's
 * rotation), `format` by the file's ending (MPEG-TS with a start offset for ".ts" and ".mts"),
 * x264's `preset` (`ultrafast`: no B-frames). With `stretches` ([until seconds, fps] in order,
 * the last until the end) the picture made at `rate` keeps one frame in rate / fps in each
 * stretch, each with its own time, as a phone records a rate that changes.
 */
export function makeVideo(env, file, { size = '160x90', seconds = 1, audio = true, pixFmt = 'yuv420p', rotate = 0, rate = 25, preset = 'ultrafast', stretches = null } = {}) {
  mkdirSync(dirname(file), { recursive: true });
  const plain = rotate ? file + '.plain.mp4' : file;
  let picture = `testsrc=size=${size}:rate=${rate}`;
  if (stretches) {
    const keep = stretches.reduceRight((rest, [until, fps]) => {
      const mine = `not(mod(n,${rate / fps}))`;
      return rest === null ? mine : `if(lt(t,${until}),${mine},${rest})`;
    }, null);
    picture += `,select='${keep}'`;
  }
  const args = ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', picture];
  if (audio) args.push('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100');
  args.push('-t', String(seconds), '-c:v', 'libx264', '-preset', preset, '-pix_fmt', pixFmt);
  // Each kept frame at its own time: the encoder counts in the picture's own steps.
  if (stretches) args.push('-fps_mode', 'passthrough', '-enc_time_base', '-1', '-video_track_timescale', '90000');
  if (audio) args.push('-c:a', 'aac');
  if (/\.m?ts$/.test(file)) args.push('-output_ts_offset', '10');
  args.push('-y', plain);
  const r = runSync('ffmpeg', args, env, 60000);
  expect(r.code === 0, `ffmpeg ${file}: ${r.stderr}`);
  if (rotate) {
    const c = runSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', plain, '-c', 'copy',
      '-metadata:s:v:0', `rotate=${rotate}`, '-y', file], env, 60000);
    expect(c.code === 0, `ffmpeg rotate ${file}: ${c.stderr}`);
    runSync('rm', ['-f', plain], env);
  }
  return file;
}

/**
 * A video whose picture tells how it is shown: blue, with a red block in the top-left and a
 * green one in the top-right corner as it is displayed (each a quarter of each side). With
 * `turn` (90, 180 or 270 degrees clockwise) the stored picture of `size` is laid out so that
 * the turn puts the blocks there, and the turn is written as the stream's display matrix
 * (ffmpeg 5.1's `rotate` tag counts counter-clockwise: a clockwise 90 is `rotate=270`, which
 * ffprobe reads back as -90); the display matrix is checked with ffprobe.
 */
export function makeMarkedVideo(env, file, { size = '180x320', turn = 0, seconds = 2, audio = false } = {}) {
  mkdirSync(dirname(file), { recursive: true });
  const [w, h] = size.split('x').map(Number);
  const [bw, bh] = [w / 4, h / 4];
  const corner = { tl: [0, 0], tr: [w - bw, 0], bl: [0, h - bh], br: [w - bw, h - bh] };
  // The stored corners that the clockwise turn brings to the displayed top-left and top-right.
  const [red, green] = { 0: ['tl', 'tr'], 90: ['bl', 'tl'], 180: ['br', 'bl'], 270: ['tr', 'br'] }[turn];
  const block = (c, color) => `drawbox=x=${corner[c][0]}:y=${corner[c][1]}:w=${bw}:h=${bh}:color=${color}:t=fill`;
  const plain = turn ? file + '.plain.mp4' : file;
  const args = ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `color=c=blue:size=${size}:rate=25,${block(red, 'red')},${block(green, 'lime')}`];
  if (audio) args.push('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100');
  args.push('-t', String(seconds), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p');
  if (audio) args.push('-c:a', 'aac');
  const r = runSync('ffmpeg', [...args, '-y', plain], env, 60000);
  expect(r.code === 0, `ffmpeg ${file}: ${r.stderr}`);
  if (turn) {
    const c = runSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', plain, '-c', 'copy', '-metadata:s:v:0', `rotate=${(360 - turn) % 360}`,
      '-y', file], env, 60000);
    expect(c.code === 0, `ffmpeg rotate ${file}: ${c.stderr}`);
    runSync('rm', ['-f', plain], env);
    const p = probe(env, file);
    expect((((-p.rotation) % 360) + 360) % 360 === turn && p.width === w && p.height === h, `${file}: stored ${p.width}x${p.height}, rotation ${p.rotation}`);
  }
  return file;
}

/** The colour name of an RGB pixel of a marked video's picture: "red", "green", "blue" or "". */
export function markColour(r, g, b) {
  if (r > 150 && g < 90 && b < 90) return 'red';
  if (g > 150 && r < 110 && b < 110) return 'green';
  if (b > 150 && r < 90 && g < 90) return 'blue';
  return '';
}

/**
 * Makes a small test audio file: a tone of `seconds` at `rate` Hz with `channels`, in the
 * format the file's ending asks for (".m4a" and ".mp4" get AAC, ".mp3" MP3, ".wav" PCM).
 */
export function makeAudio(env, file, { seconds = 1, rate = 44100, channels = 1, frequency = 440 } = {}) {
  mkdirSync(dirname(file), { recursive: true });
  const codec = /\.(m4a|mp4)$/.test(file) ? ['-c:a', 'aac'] : file.endsWith('.mp3') ? ['-c:a', 'libmp3lame'] : [];
  const r = runSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `sine=frequency=${frequency}:sample_rate=${rate}`,
    '-t', String(seconds), '-ac', String(channels), ...codec, '-y', file], env, 60000);
  expect(r.code === 0, `ffmpeg ${file}: ${r.stderr}`);
  return file;
}

/** ffprobe facts of a delivered file: {width, height, duration, videoDuration, audioDuration, audio, video, rotation}. */
export function probe(env, file) {
  const r = runSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file], env, 30000);
  expect(r.code === 0, `ffprobe ${file}: ${r.stderr}`);
  const j = JSON.parse(r.stdout);
  const v = j.streams.find((s) => s.codec_type === 'video');
  const rotation = Number(v?.side_data_list?.find((d) => 'rotation' in d)?.rotation ?? v?.tags?.rotate ?? 0);
  return {
    width: v ? v.width : 0,
    height: v ? v.height : 0,
    rotation,
    duration: Number(j.format.duration),
    // Each stream's own length (0 where the container gives none).
    videoDuration: Number(v?.duration ?? 0),
    audioDuration: Number(j.streams.find((s) => s.codec_type === 'audio')?.duration ?? 0),
    video: !!v,
    audio: j.streams.some((s) => s.codec_type === 'audio')
  };
}

/**
 * Checks what a preview shows of a marked video (`previewPicture`): the video's drawn box
 * lies inside its pane and fills it along one side, the picture covers that box with the
 * displayed proportions `width` × `height`, and it stands upright (red top-left, green
 * top-right, blue below and in the middle).
 */
export function expectUprightPreview(shot, { width, height }, what) {
  const { pane: p, element: e, drawn: d } = shot;
  const show = (b) => `${b.x.toFixed(1)},${b.y.toFixed(1)} ${b.width.toFixed(1)}x${b.height.toFixed(1)}`;
  const tell = `${what}: pane ${show(p)}, element ${show(e)}, picture ${show(d)}`;
  const within = (b, tolerance) => b.x >= p.x - tolerance && b.y >= p.y - tolerance &&
    b.x + b.width <= p.x + p.width + tolerance && b.y + b.height <= p.y + p.height + tolerance;
  expect(within(e, 1), `the video's box leaves its pane: ${tell}`);
  expect(Math.abs(e.width - p.width) <= 2 || Math.abs(e.height - p.height) <= 2, `the video does not fill its pane along a side: ${tell}`);
  for (const k of ['x', 'y', 'width', 'height']) expect(Math.abs(d[k] - e[k]) <= 2, `the picture does not cover the video's box: ${tell}`);
  const ratio = d.width / d.height / (width / height);
  expect(Math.abs(ratio - 1) < 0.03, `the picture is not ${width}:${height}: ${tell}`);
  const colours = [shot.topLeft, shot.topRight, shot.bottomLeft, shot.centre];
  expect(JSON.stringify(colours) === JSON.stringify(['red', 'green', 'blue', 'blue']), `not upright (top-left, top-right, bottom-left, centre: ${colours.join(', ')}): ${tell}`);
}

/**
 * Reads a value that an action has just changed until `until` accepts it and it has stayed
 * the same (compared as JSON) for `stableMs`: a page may show a value in steps (a count
 * drawn a moment after a click, a list filled row by row, a box that follows a drag), and a
 * single read right after the action sees whichever step it meets. When `timeoutMs` runs
 * out it answers the last value read, so that the caller's own check tells what the page
 * showed; it fails only when no read succeeded. The time allowed leaves room for a small
 * machine running media jobs beside the test, where one WebDriver round trip can take a
 * second or more.
 */
export async function waitForSettled(what, read, { until = () => true, timeoutMs = 20000, stableMs = 300, stepMs = 100 } = {}) {
  const end = Date.now() + timeoutMs;
  let seen = false;
  let last;
  let lastJson;
  let since = 0;
  let error;
  for (;;) {
    try {
      const value = await read();
      const json = JSON.stringify(value);
      if (!seen || json !== lastJson) since = Date.now();
      seen = true;
      last = value;
      lastJson = json;
      if (until(value) && Date.now() - since >= stableMs) return value;
    } catch (e) {
      error = e;
    }
    if (Date.now() > end) {
      if (seen) return last;
      throw new Error(`timed out reading ${what}${error ? `: ${error.message}` : ''}`);
    }
    await sleep(stepMs);
  }
}

/**
 * The least time an export's batch is awaited: on a two-core machine running the other
 * media tests beside it, a batch of a few small files that takes seconds alone took past
 * 90 s. Tests that await an export allow EXPORT_TEST_MS in all.
 */
export const EXPORT_WAIT_MS = 240000;
export const EXPORT_TEST_MS = 300000;

/** Page-side helpers over one harness. */
/**
 * Script text for `h.page` that defines `job(route, request)`: one job sent straight to the
 * media service over its WebSocket (the origin is the script's first argument; the socket
 * offers the service's secret as the pages do), answering the "success" payload or failing
 * with the "error" event.
 */
export const directJobScript = `
  const job = (route, request) => new Promise((resolve, reject) => {
    const ws = new WebSocket(arguments[0] + route, window.__morvaneAutomation.mediaServiceProtocols());
    ws.onopen = () => ws.send(JSON.stringify(request));
    ws.onerror = () => reject(new Error('socket error'));
    ws.onmessage = (m) => {
      const e = JSON.parse(m.data);
      if (e.event === 'success') { ws.close(); resolve(e.payload); }
      else if (e.event === 'error') { ws.close(); reject(new Error(JSON.stringify(e.payload))); }
    };
  });`;

export function toolkit(h) {
  const by = () => h.selenium.By;
  const first = async (css) => (await h.driver.findElements(by().css(css)))[0] || null;
  const visible = async (css) => {
    const e = await first(css);
    return e && (await e.isDisplayed()) ? e : null;
  };

  const homeContent = () => waitFor('the home page', () => first('#home-content'), 40000, 200);

  /** From the home page's "小工具" tab (or another: 0 is "工作流") to the tool's page. */
  async function openTool(id, { tab = 1 } = {}) {
    await homeContent();
    await (await first(`[data-tab-id="${tab}"]`)).click();
    const card = await waitFor(`the tool ${id}`, () => first(`[data-tool-id="${id}"]`));
    await card.click();
    await waitFor('the tool page', () => first('[data-tool-page]'), 10000);
  }

  /** The 章节混剪 landing page, from wherever the last test left the window. */
  async function toComposeLanding() {
    const back = (await first('#home-content')) ? null : await first('#header-return');
    if (back) await back.click();
    await openTool('concat_random', { tab: 0 });
    await waitFor('the landing page', () => first('[data-landing]'), 15000);
  }

  /**
   * Drops files and folders on the window the way the native side reports a drop: the
   * paths are admitted to the asset scope (what the native drop does) and the page gets
   * "morvane://drag-enter" and "morvane://drag-drop" through the bridge's event path.
   */
  async function drop(paths) {
    const r = await h.page(
      `const b = window.__MORVANE__;
       Promise.all(arguments[0].map((path) => b.invoke('allow_asset_scope', { path })))
         .then(() => {
           b.__emit('morvane://drag-enter', { paths: arguments[0], position: { x: 400, y: 300 } });
           done({ ok: true });
         }, (e) => done({ err: String(e) }));`,
      paths
    );
    expect(r && r.ok, `drop: ${JSON.stringify(r)}`);
    await waitFor('the drop box', () => first('[data-drop-box]'), 5000);
    await h.page(
      `window.__MORVANE__.__emit('morvane://drag-drop', { paths: arguments[0], position: { x: 400, y: 300 } }); done(true);`,
      paths
    );
  }

  /** The names in the task list, in order. */
  async function taskNames() {
    return h.page(`done([...document.querySelectorAll('[data-task-id] span[title]')].map((e) => e.textContent));`);
  }

  /** Clicks the delete button (`buttonCss`) of the list row (`rowCss`) whose name is `name`. */
  async function deleteRowNamed(rowCss, buttonCss, name) {
    const found = await h.page(
      `const row = [...document.querySelectorAll(arguments[0])].find((r) => r.querySelector('span[title]').textContent === arguments[2]);
       if (row) row.querySelector(arguments[1]).click();
       done(!!row);`,
      rowCss,
      buttonCss,
      name
    );
    expect(found, `no row ${name} in ${rowCss}`);
  }

  /** Deletes a task by its file name with the row's delete button. */
  const deleteTask = (name) => deleteRowNamed('[data-task-id]', '[data-delete-task]', name);

  async function waitTasks(count, timeoutMs = 30000) {
    return waitFor(`${count} tasks`, async () => {
      if (await first('#progress-dialog')) return null;
      const names = await taskNames();
      return names.length === count ? names : null;
    }, timeoutMs, 200);
  }

  async function setExportFolder(path) {
    mkdirSync(path, { recursive: true });
    const r = await h.page(
      `window.__morvaneAutomation.setExportFolder(arguments[0]).then(() => done({ ok: true }), (e) => done({ err: String(e) }));`,
      path
    );
    expect(r && r.ok, `export folder: ${JSON.stringify(r)}`);
  }

  /**
   * Opens the export dialog (on a variant page through the pairing dialog, with
   * `deliverMode`), picks the output mode and starts the export.
   */
  async function startExport(mode = 'flat', { deliverMode = 'all' } = {}) {
    await (await first('[data-export]')).click();
    const opened = await waitFor('the export dialog', async () => (await visible('#export-dialog')) || (await visible('#deliver-mode-dialog')), 5000);
    if ((await opened.getAttribute('id')) === 'deliver-mode-dialog') {
      await (await opened.findElement(by().css(`input[name="deliver-mode"][value="${deliverMode}"]`))).click();
      await (await opened.findElement(by().css('[data-next]'))).click();
    }
    const dialog = await waitFor('the export dialog', () => visible('#export-dialog'), 5000);
    await (await dialog.findElement(by().css(`input[name="output-mode"][value="${mode}"]`))).click();
    await (await dialog.findElement(by().css('[data-start-export]'))).click();
  }

  /**
   * Waits for the export-success dialog; answers its text and closes it (after a
   * screenshot as out/<screenshot>, when named). A batch runs media jobs whose time
   * follows the machine's load: the wait is at least EXPORT_WAIT_MS.
   */
  async function exportSuccess(timeoutMs = 60000, { screenshot: shot = '' } = {}) {
    const dialog = await waitFor('the export-success dialog', () => visible('#export-success'), Math.max(timeoutMs, EXPORT_WAIT_MS), 300);
    const text = await dialog.getText();
    if (shot) await screenshot(shot);
    await closeDialog('#export-success');
    return text;
  }

  async function closeDialog(css) {
    const d = await first(css);
    if (!d) return;
    const close = await d.findElement(by().xpath(".//button[normalize-space()='关闭']"));
    await close.click();
    await waitFor(`${css} to close`, async () => !(await first(css)), 5000);
  }

  /** The next open-file dialog of the page answers these paths at once, as a user's pick would. */
  async function answerOpenDialog(paths) {
    await waitFor('the automation hook', () => h.page(`done(!!window.__morvaneAutomation)`), 5000);
    await h.page(`window.__morvaneAutomation.answerOpenDialog(arguments[0]); done(true);`, paths);
  }

  // A screenshot of what a user sees once the page has settled: the window at its size,
  // fonts loaded, previews showing a frame (up to a few seconds), two frames drawn.
  async function screenshot(name) {
    await h
      .page(
        `const end = Date.now() + 5000;
        const videosReady = () => [...document.querySelectorAll('video')].every(
          (v) => !v.getAttribute('src') || v.readyState >= 2 || v.error || v.offsetParent === null);
        const settle = () => {
          if (!videosReady() && Date.now() < end) return setTimeout(settle, 100);
          requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
        };
        (document.fonts ? document.fonts.ready : Promise.resolve()).then(settle);`
      )
      .catch(() => {});
    await sleep(150);
    mkdirSync(outDir, { recursive: true });
    const file = join(outDir, name);
    const { writeFileSync } = await import('node:fs');
    writeFileSync(file, Buffer.from(await h.driver.takeScreenshot(), 'base64'));
    return file;
  }

  /**
   * What a preview shows of a marked video (makeMarkedVideo), read from a screenshot saved
   * as out/<name>: the pane (`pane`, the player's box) and the video element's drawn box
   * (`element`, turned) in CSS pixels, the box the picture's pixels cover (`drawn`) and the
   * colours at the drawn box's top-left, top-right, bottom-left and centre.
   */
  async function previewPicture(paneCss, name) {
    // The boxes once the layout has settled: the same in two reads a few frames apart.
    const read = () => h.page(
      `const pane = document.querySelector(arguments[0]);
       const v = pane && pane.querySelector('video');
       if (!v || v.readyState < 2 || v.seeking || getComputedStyle(v).visibility === 'hidden') return done(null);
       const r = (e) => { const b = e.getBoundingClientRect(); return { x: b.left, y: b.top, width: b.width, height: b.height }; };
       requestAnimationFrame(() => requestAnimationFrame(() => done({ pane: r(pane), element: r(v), dpr: window.devicePixelRatio || 1 })));`, paneCss);
    let last = null;
    const rects = await waitFor(`the preview in ${paneCss}`, async () => {
      const now = await read();
      const settled = now && last && JSON.stringify(now) === JSON.stringify(last);
      last = now;
      if (!settled) await sleep(150);
      return settled ? now : null;
    }, 20000, 50);
    const file = await screenshot(name);
    const r = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { env: h.env, timeout: 60000, maxBuffer: 1 << 27 });
    expect(r.status === 0, `reading ${file}: ${r.stderr}`);
    const probeOut = runSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file], h.env);
    const [W, H] = probeOut.stdout.trim().split(',').map(Number);
    const rgb = r.stdout;
    const d = rects.dpr;
    expect(JSON.stringify(await read()) === JSON.stringify(rects), `${name}: the preview moved while the screenshot was taken`);
    const colourAt = (x, y) => {
      const i = (Math.round(y * d) * W + Math.round(x * d)) * 3;
      return markColour(rgb[i], rgb[i + 1], rgb[i + 2]);
    };
    // The picture's pixels within the pane.
    const p = rects.pane;
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (let y = Math.max(0, Math.floor(p.y * d)); y < Math.min(H, Math.ceil((p.y + p.height) * d)); y++) {
      for (let x = Math.max(0, Math.floor(p.x * d)); x < Math.min(W, Math.ceil((p.x + p.width) * d)); x++) {
        const i = (y * W + x) * 3;
        if (markColour(rgb[i], rgb[i + 1], rgb[i + 2])) {
          if (x < x0) x0 = x;
          if (x > x1) x1 = x;
          if (y < y0) y0 = y;
          if (y > y1) y1 = y;
        }
      }
    }
    expect(Number.isFinite(x0), `${name}: no picture in the pane`);
    const drawn = { x: x0 / d, y: y0 / d, width: (x1 - x0 + 1) / d, height: (y1 - y0 + 1) / d };
    const at = (fx, fy) => colourAt(drawn.x + drawn.width * fx, drawn.y + drawn.height * fy);
    return { ...rects, drawn, topLeft: at(1 / 8, 1 / 8), topRight: at(7 / 8, 1 / 8), bottomLeft: at(1 / 8, 7 / 8), centre: at(1 / 2, 1 / 2) };
  }

  /**
   * Drops a portrait clip (180 × 320) and two phone clips stored 320 × 180 with a quarter
   * turn either way (all with sound) on the open tool page, then shows each in the preview
   * `paneCss` at two window sizes and checks that the whole picture shows upright in its
   * displayed shape. Screenshots: out/<page>-<portrait|turned-90|turned-270>-<width>.png.
   */
  async function checkPortraitPreviews(paneCss, page, { timeoutMs = 60000 } = {}) {
    const folder = join(h.home, 'media', `${page} 竖屏`);
    makeMarkedVideo(h.env, join(folder, 'portrait.mp4'), { size: '180x320', audio: true });
    makeMarkedVideo(h.env, join(folder, 'phone turned 90.mp4'), { size: '320x180', turn: 90, audio: true });
    makeMarkedVideo(h.env, join(folder, 'phone turned 270.mp4'), { size: '320x180', turn: 270, audio: true });
    const before = (await taskNames()).length;
    await drop([folder]);
    await waitTasks(before + 3, timeoutMs);
    for (const [w, hh] of [[1280, 720], [1920, 1080]]) {
      await h.driver.manage().window().setRect({ width: w, height: hh });
      await waitFor('the new window size', () => h.page(`done(window.innerWidth === ${w})`), 5000);
      for (const [file, shown] of [['portrait.mp4', 'portrait'], ['phone turned 90.mp4', 'turned-90'], ['phone turned 270.mp4', 'turned-270']]) {
        await h.page(`[...document.querySelectorAll('[data-task-id]')].find((r) => r.textContent.includes(arguments[0])).click(); done(true);`, file);
        await sleep(500);
        const shot = await previewPicture(paneCss, `${page}-${shown}-${w}.png`);
        console.log(`# ${page} ${file} at ${w}: element ${JSON.stringify(shot.element)} in ${JSON.stringify(shot.pane)}`);
        expectUprightPreview(shot, { width: 180, height: 320 }, `${file} at ${w} × ${hh}`);
      }
    }
    await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  }

  /** The text of the first element of `css` ("" while there is none) once it has settled (see waitForSettled). */
  function settledText(css, until = () => true, options = {}) {
    return waitForSettled(css, async () => {
      const e = await first(css);
      return e ? e.getText() : '';
    }, { until, ...options });
  }

  /** What a page exposed to the tests under `name`. */
  async function inspect(name) {
    return h.page(`done(window.__morvaneAutomation.inspect(arguments[0]))`, name);
  }

  /**
   * Keeps the page's alert texts (the global error handler's) instead of showing the native
   * dialog, which a WebDriver command would answer; `takeAlerts` answers and forgets them.
   */
  async function captureAlerts() {
    await h.page(`window.__nativeAlert = window.__nativeAlert || window.alert.bind(window);
      window.__alerts = []; window.alert = (t) => window.__alerts.push(String(t)); done(true);`);
  }

  /**
   * Keeps the alert texts as captureAlerts does and still shows the native dialog. While
   * it is open no WebDriver command may be sent (the driver would answer the dialog):
   * wait for it with `nativeDialog`, then close it with `closeNativeDialog`.
   */
  async function captureAndShowAlerts() {
    await h.page(`window.__nativeAlert = window.__nativeAlert || window.alert.bind(window);
      window.__alerts = []; window.alert = (t) => { window.__alerts.push(String(t)); window.__nativeAlert(t); }; done(true);`);
  }

  const nativeDialogs = () =>
    h.xdotool(['search', '--onlyvisible', '--name', '^Morvane$']).stdout.split(/\s+/).filter(Boolean);

  /** The window id of the application's open native dialog (titled with the product name). */
  function nativeDialog(timeoutMs = 10000) {
    return waitFor('the native dialog', () => nativeDialogs()[0] || null, timeoutMs, 200);
  }

  /** Answers the native dialog `id` with Return and waits until it has gone. */
  async function closeNativeDialog(id) {
    h.xdotool(['windowactivate', '--sync', id]);
    h.xdotool(['key', '--clearmodifiers', 'Return']);
    await waitFor('the dialog to close', () => nativeDialogs().length === 0, 5000);
  }

  /** The whole virtual screen, native dialogs included, as out/<name>. */
  function screenshotScreen(name) {
    mkdirSync(outDir, { recursive: true });
    const file = join(outDir, name);
    const r = runSync('import', ['-window', 'root', file], h.env, 15000);
    if (r.code !== 0) throw new Error(`no screenshot ${name}: ${r.stderr || r.error}`);
    return file;
  }

  async function takeAlerts() {
    return h.page(`const a = window.__alerts || []; window.__alerts = []; done(a);`);
  }

  async function webViewFeatures() {
    await waitFor('the automation hook', () => h.page(`done(!!window.__morvaneAutomation)`), 5000);
    return h.page(`done(window.__morvaneAutomation.webViewFeatures())`);
  }

  /** A drag that enters the window and leaves it again without a drop. */
  async function passingDrag(paths) {
    await h.page(`window.__MORVANE__.__emit('morvane://drag-enter', { paths: arguments[0], position: { x: 400, y: 300 } }); done(true);`, paths);
    await waitFor('the drop box', () => first('[data-drop-box]'), 5000);
    await h.page(`window.__MORVANE__.__emit('morvane://drag-leave', null); done(true);`);
    await waitFor('the drop box to go', async () => !(await first('[data-drop-box]')), 5000);
  }

  /**
   * Presses Tab `count` times (Shift+Tab with `back`) and answers, after each press, where
   * the focus is: the id of the dialog that holds it ("" outside every dialog) and the
   * focused element's text or tag.
   */
  async function tabPresses(count, { back = false } = {}) {
    const { Key } = h.selenium;
    const seen = [];
    for (let i = 0; i < count; i++) {
      const a = h.driver.actions();
      await (back ? a.keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT) : a.sendKeys(Key.TAB)).perform();
      seen.push(
        await h.page(`const e = document.activeElement; const d = e && e.closest('[role="dialog"]');
          done({ dialog: d ? d.id || 'dialog' : '', what: e ? (e.textContent || '').trim().slice(0, 20) || e.tagName : '' });`)
      );
    }
    return seen;
  }

  /**
   * A camera-style MPEG-TS clip (H.264 and AAC, timestamps starting at 10 s) that the web
   * view here cannot play: its pipeline has no demuxer for the format.
   */
  function makeCameraClip(file, { size = '160x90', seconds = 1 } = {}) {
    expect(/\.m?ts$/.test(file), `not a transport stream name: ${file}`);
    return makeVideo(h.env, file, { size, seconds });
  }

  return {
    first, visible, homeContent, openTool, toComposeLanding, drop, taskNames, deleteTask, deleteRowNamed, waitTasks, setExportFolder, startExport, exportSuccess,
    closeDialog, screenshot, previewPicture, settledText, checkPortraitPreviews, webViewFeatures, answerOpenDialog, inspect, captureAlerts, takeAlerts, captureAndShowAlerts, nativeDialog, closeNativeDialog, screenshotScreen, passingDrag, tabPresses, makeCameraClip
  };
}
