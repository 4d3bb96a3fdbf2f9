// Helpers of the tool pages' end-to-end tests: media made with ffmpeg, the home page and a
// tool's page, imports through the window's drop path, the export folder and output mode,
// the export and its success dialog, and ffprobe of the delivered files.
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
 * rotation), `format` by the file's ending (MPEG-TS with a start offset for ".ts" and ".mts").
 */
export function makeVideo(env, file, { size = '160x90', seconds = 1, audio = true, pixFmt = 'yuv420p', rotate = 0, rate = 25 } = {}) {
  mkdirSync(dirname(file), { recursive: true });
  const plain = rotate ? file + '.plain.mp4' : file;
  const args = ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=${rate}`];
  if (audio) args.push('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100');
  args.push('-t', String(seconds), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', pixFmt);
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

/** ffprobe facts of a delivered file: {width, height, duration, audio, video, rotation}. */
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
    video: !!v,
    audio: j.streams.some((s) => s.codec_type === 'audio')
  };
}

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

  /** Waits for the export-success dialog; answers its text and closes it. */
  async function exportSuccess(timeoutMs = 60000) {
    const dialog = await waitFor('the export-success dialog', () => visible('#export-success'), timeoutMs, 300);
    const text = await dialog.getText();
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

  /** What a page exposed to the tests under `name`. */
  async function inspect(name) {
    return h.page(`done(window.__morvaneAutomation.inspect(arguments[0]))`, name);
  }

  /**
   * Keeps the page's alert texts (the global error handler's) instead of showing the native
   * dialog, which a WebDriver command would answer; `takeAlerts` answers and forgets them.
   */
  async function captureAlerts() {
    await h.page(`window.__alerts = []; window.alert = (t) => window.__alerts.push(String(t)); done(true);`);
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
    first, visible, homeContent, openTool, drop, taskNames, deleteTask, deleteRowNamed, waitTasks, setExportFolder, startExport, exportSuccess,
    closeDialog, screenshot, webViewFeatures, answerOpenDialog, inspect, captureAlerts, takeAlerts, passingDrag, tabPresses, makeCameraClip
  };
}
