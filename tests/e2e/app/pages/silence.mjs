// The silence page ("/remove/silence") in the real application with the real media service:
// a spoken recording with pauses (Chinese, spaced name) and an MPEG-TS camera video (.mts)
// with a start offset are imported with the service's waveform data; their kept and dropped clips are
// drawn; a clip is flipped and one split; the cut media, a clip folder, media notations
// (read back through the cipher) and a Premiere project (from the web service's stand-in)
// are exported and checked; Jianying answers its Linux message; a phone clip changed on disk
// after it was added is refused by the project exports and brought up to date when dropped
// again. Then the application runs again without the waveform program: the page decodes the
// audio itself and the same import gives the same clips; last, portrait and turned phone
// clips show whole and upright.
import { spawnSync } from 'node:child_process';
import { webcrypto } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { runSync, sleep, waitFor, which } from '../harness.mjs';
import { createSuite, expect } from '../suite.mjs';
import { EXPORT_TEST_MS, directJobScript, probe, toolkit, waitForSettled } from '../toolkit.mjs';

const { app, h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);

// The notations' pass phrase for this run (Chinese and ASCII, as the configured one is).
const PASS_PHRASE = '静音测试e2e-pass';
process.env.MORVANE_CIPHER_PASS_PHRASE = PASS_PHRASE;

// The waveform program is found through the search path: a folder of the test home holds a
// link to the built one, removed again for the run without it.
const tools = join(h.home, 'tools');
const waveformLink = join(tools, 'audiowaveform');
mkdirSync(tools, { recursive: true });
if (existsSync(join(dirname(app), 'audiowaveform'))) symlinkSync(join(dirname(app), 'audiowaveform'), waveformLink);
process.env.PATH = `${tools}:${process.env.PATH}`;

const media = join(h.home, 'media', '课程 录音');
const audioName = '第一讲 录音.m4a';
const videoName = '片头 视频.mts';
const exportsDir = join(h.home, 'exports');

function ffmpeg(args, what) {
  const r = runSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', ...args], h.env, 120000);
  expect(r.code === 0, `ffmpeg ${what}: ${r.stderr}`);
}

/**
 * A spoken recording: the phrases (espeak-ng, Mandarin; tones where espeak-ng is missing)
 * with 1.3 s of silence before, between and after them, as 44.1 kHz mono WAV.
 */
function speech(file, phrases) {
  mkdirSync(dirname(file), { recursive: true });
  const parts = phrases.map((text, i) => {
    const part = `${file}.${i}.wav`;
    if (which('espeak-ng')) {
      const r = runSync('espeak-ng', ['-v', 'cmn', '-s', '230', '-g', '0', '-w', part, text], h.env, 30000);
      expect(r.code === 0, `espeak-ng: ${r.stderr}`);
    } else {
      ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=${300 + 100 * i}:duration=${1 + 0.5 * i}`, '-y', part], 'tone');
    }
    return part;
  });
  const inputs = parts.flatMap((p) => ['-i', p]);
  const n = parts.length;
  const silence = (k) => `aevalsrc=0:d=1.3:s=44100[z${k}]`;
  const chain = [...Array(n + 1).keys()].map(silence);
  parts.forEach((_, i) => chain.push(`[${i}:a]aresample=44100,aformat=channel_layouts=mono[p${i}]`));
  const order = parts.map((_, i) => `[z${i}][p${i}]`).join('') + `[z${n}]`;
  chain.push(`${order}concat=n=${2 * n + 1}:v=0:a=1[out]`);
  ffmpeg([...inputs, '-filter_complex', chain.join(';'), '-map', '[out]', '-y', file], 'speech');
  for (const p of parts) unlinkSync(p);
  return file;
}

let kept0; // the clips of the first import, before any edit

/** What the page holds (tasks with clips, the editor's window). */
const state = () => h.page(`done(window.__morvaneSilenceEditor.state())`);

/** The task of a file name in the page's state. */
async function task(name) {
  const s = await state();
  const t = s.tasks.find((x) => x.name === name);
  expect(t, `no task ${name}: ${show(s.tasks.map((x) => x.name))}`);
  return t;
}

const keptTotal = (clips) => clips.filter((c) => c.keep).reduce((sum, c) => sum + c.duration, 0);

/** Opens the export dialog, picks the format (and the output mode) and starts. */
async function exportAs(format, mode) {
  await (await kit.first('[data-export]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#export-dialog'), 5000);
  await (await dialog.findElement(h.selenium.By.css(`[data-radio-value="${format}"] input`))).click();
  await waitFor('the format options', () => kit.first(`[data-export-options="${format}"]`), 3000);
  if (mode) await (await dialog.findElement(h.selenium.By.css(`input[name="output-mode"][value="${mode}"]`))).click();
  await (await dialog.findElement(h.selenium.By.css('[data-start-export]'))).click();
}

/** Clicks the editor's canvas at (x, y) pixels of its top-left corner. */
async function clickCanvas(x, y) {
  const box = await kit.first('[data-editor-canvas]');
  const rect = await box.getRect();
  await h.driver.actions().move({ origin: box, x: Math.round(x - rect.width / 2), y: Math.round(y - rect.height / 2) }).click().perform();
}

/** Opens an enciphered file's envelope with the pass phrase (PBKDF2-SHA-256, AES-256-GCM). */
async function decipher(text, passPhrase) {
  const { st, iv, ct } = JSON.parse(text);
  const subtle = webcrypto.subtle;
  const base = await subtle.importKey('raw', new TextEncoder().encode(passPhrase), 'PBKDF2', false, ['deriveKey']);
  const key = await subtle.deriveKey(
    { name: 'PBKDF2', salt: Buffer.from(st, 'base64'), iterations: 150000, hash: 'SHA-256' },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    ['decrypt']
  );
  const plain = await subtle.decrypt({ name: 'AES-GCM', iv: Buffer.from(iv, 'base64') }, key, Buffer.from(ct, 'base64'));
  return new TextDecoder().decode(plain);
}

function filesBelow(dir) {
  return readdirSync(dir, { recursive: true }).map(String).sort();
}

test('a spoken recording and an MPEG-TS video are imported with their waveform data and detected', async () => {
  expect(existsSync(waveformLink), 'the waveform program was not built');
  speech(join(media, audioName), ['大家好今天讲剪辑', '先录一段口播', '然后去掉停顿']);
  const voice = speech(join(h.home, 'voice.wav'), ['这是片头视频', '欢迎收看']);
  const video = join(media, 'sub', videoName);
  mkdirSync(dirname(video), { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=25', '-i', voice, '-shortest', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '12',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-output_ts_offset', '10', '-f', 'mpegts', '-y', video], 'video');

  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  await kit.openTool('remove_silence', { tab: 0 });
  await kit.drop([media]);
  // The service walks the folder depth first in byte order: "sub" comes before "第一讲".
  const names = await kit.waitTasks(2, 60000);
  expect(show(names) === show([videoName, audioName]), `tasks ${show(names)}`);
  const s = await waitFor('the editor', async () => {
    const st = await state();
    return st.view && st.tasks.every((t) => t.clips.length > 0) ? st : null;
  }, 20000);
  expect(s.current === s.tasks[0].id, 'the first file is not current');
  for (const t of s.tasks) {
    const kinds = new Set(t.clips.map((c) => c.keep));
    expect(kinds.size === 2, `${t.name}: clips ${show(t.clips)}`);
    const end = t.clips.at(-1).start + t.clips.at(-1).duration;
    expect(t.clips[0].start === 0 && end > 5, `${t.name}: clips cover ${end} s`);
    expect(t.samplesPerPixel === 256, `${t.name}: peaks of ${t.samplesPerPixel} samples per pixel (not the service's)`);
    expect(existsSync(t.audioCopy.replace(/\.\w+$/, '.dat')), `${t.name}: no waveform data beside ${t.audioCopy}`);
    expect(t.autoLevel < 0 && t.lastArgs.level === t.autoLevel, `${t.name}: level ${t.autoLevel}, sent ${show(t.lastArgs)}`);
  }
  kept0 = s.tasks.map((t) => ({ clips: t.clips, autoLevel: t.autoLevel }));
  const shown = await (await kit.first('[data-duration]')).getText();
  const whole = Math.round(s.tasks[0].clips.reduce((sum, c) => sum + c.duration, 0));
  expect(shown === `00:${String(whole).padStart(2, '0')}`, `the duration text ${shown} for ${whole} s`);
  await sleep(600);
  await kit.screenshot('silence.png');

  // The canvas shows green (kept) and red (dropped) clip rectangles over the waveform.
  const colours = await h.page(`
    const canvases = document.querySelectorAll('[data-editor-canvas] canvas');
    const c = canvases[0], ctx = c.getContext('2d');
    const v = window.__morvaneSilenceEditor.state().view;
    const y = Math.round(v.waveTop + v.waveHeight * 0.1);
    let green = 0, red = 0;
    const row = ctx.getImageData(0, y, v.width, 1).data;
    for (let i = 0; i < row.length; i += 4) {
      if (row[i + 1] > row[i] + 40) green++;
      if (row[i] > row[i + 1] + 40) red++;
    }
    done({ green, red });`);
  expect(colours.green > 50 && colours.red > 50, `clip colours on the canvas: ${show(colours)}`);
}, { timeoutMs: 120000 });

test('a click seeks, the flip button keeps a dropped clip and "G" splits the clip under the playhead', async () => {
  const found = await h.page(
    `const row = [...document.querySelectorAll('[data-task-id]')].find((r) => r.querySelector('span[title]').textContent === arguments[0]);
     if (row) row.click();
     done(!!row);`,
    audioName
  );
  expect(found, 'no row of the recording');
  await waitFor('the recording to be current', async () => (await state()).current === (await task(audioName)).id, 3000);
  const before = await task(audioName);
  const s = await state();
  const v = s.view;
  // The middle of the first dropped clip after the start.
  const i = before.clips.findIndex((c, k) => k > 0 && !c.keep);
  const c = before.clips[i];
  const x = ((c.start + c.duration / 2 - v.timeIn) / v.range) * v.width;
  await clickCanvas(x, v.waveTop + v.waveHeight / 2);
  const moved = await waitFor('the seek', async () => {
    const t = (await state()).currentTime;
    return t > c.start && t < c.start + c.duration ? t : null;
  }, 3000);
  expect(moved > 0, 'no seek');
  const keptBefore = await (await kit.first('[data-kept]')).getText();
  await (await kit.first('[data-reverse-clip]')).click();
  const flipped = await waitForSettled('the flip', () => task(audioName), { until: (t) => t.clips[i].keep === true });
  expect(flipped.clips[i].keep === true, `clip ${i} not flipped: ${show(flipped.clips[i])}`);
  expect(Math.abs(flipped.filteredDuration - before.filteredDuration - c.duration) < 1e-6, 'the kept total did not grow by the clip');
  await waitFor('the kept text', async () => (await (await kit.first('[data-kept]')).getText()) !== keptBefore || c.duration < 0.5, 3000);

  // "G" on the page (not in a field) splits the flipped clip at the playhead.
  await h.page(`document.activeElement && document.activeElement.blur(); done()`);
  await h.driver.actions().sendKeys('g').perform();
  const split = await waitFor('the split', async () => {
    const t = await task(audioName);
    return t.clips.length === flipped.clips.length + 1 ? t : null;
  }, 3000);
  const [a, b] = [split.clips[i], split.clips[i + 1]];
  expect(a.start === c.start && Math.abs(a.duration + b.duration - c.duration) < 2e-6 && a.keep && b.keep, `split: ${show([a, b])}`);
}, { timeoutMs: 30000 });

test('playing follows the position and jumps over dropped clips', async () => {
  const t = await task(audioName);
  // Start a little before the first dropped clip that follows a kept one.
  const i = t.clips.findIndex((c, k) => k > 0 && !c.keep && t.clips[k - 1].keep && c.duration > 0.3);
  const dropped = t.clips[i];
  const start = Math.max(0, dropped.start - 0.4);
  const v = (await state()).view;
  await clickCanvas(((start - v.timeIn) / v.range) * v.width, v.waveTop + 5);
  await waitFor('the seek', async () => Math.abs((await state()).currentTime - start) < 0.05, 10000);
  await (await kit.first('[data-waveform-editor] [data-play-pause]')).click();
  // Every display frame's position, read in the page, until playback has gone a few frames
  // past the dropped clip: a loaded machine may take seconds to start playing (15 s at most).
  const seen = await h.page(`
    const p = window.__morvaneSilenceEditor, out = [], past = arguments[0], end = performance.now() + 15000;
    let after = 0;
    requestAnimationFrame(function f() {
      const t = p.state().currentTime;
      out.push(t);
      if (t > past) after++;
      if (after < 5 && performance.now() < end) requestAnimationFrame(f); else done(out);
    });`, dropped.start + dropped.duration);
  await (await kit.first('[data-waveform-editor] [data-play-pause]')).click();
  const inside = seen.filter((x) => x > dropped.start + 0.05 && x < dropped.start + dropped.duration - 0.05);
  expect(seen.at(-1) > dropped.start + dropped.duration, `playback did not pass the dropped clip ${show(dropped)}: ${seen.at(-1)}`);
  expect(inside.length <= 2, `${inside.length} frames inside the dropped clip ${show(dropped)}: ${show(inside)}`);
}, { timeoutMs: 45000 });

test('custom values: typed, emptied (kept and said), picked at the playhead, then "重新过滤" after its question', async () => {
  const before = await task(audioName);
  await (await kit.first('[data-presets] [data-radio-value="custom"] input')).click();
  const field = await waitFor('the level field', () => kit.first('[data-level-field] input'), 3000);
  const type = async (text) => {
    await field.click();
    await h.page(`arguments[0].select(); done()`, field);
    await field.sendKeys(h.selenium.Key.BACK_SPACE, text, h.selenium.Key.TAB);
  };
  await type('-28');
  await waitFor('the typed level', async () => (await state()).settings.level === -28, 3000);
  expect((await h.page(`done(localStorage.getItem('rsLevel'))`)) === '-28', 'the level was not stored');
  await type('');
  const notice = await waitFor('the kept-value notice', async () => {
    const t = await kit.first('[data-toast="error"]');
    return t ? t.getText() : null;
  }, 3000);
  expect(notice.includes('请输入有效的数字，已保留原值 -28'), `notice: ${notice}`);
  expect((await state()).settings.level === -28 && (await field.getAttribute('value')) !== '', 'the emptied field lost the value');

  // The level under the playhead, in the middle of the first kept stretch of speech.
  const k = before.clips.find((c) => c.keep && c.duration > 0.5);
  const v = (await state()).view;
  await clickCanvas(((k.start + k.duration / 2 - v.timeIn) / v.range) * v.width, v.waveTop + 5);
  await waitFor('the seek', async () => {
    const t = (await state()).currentTime;
    return t > k.start && t < k.start + k.duration;
  }, 10000);
  await (await kit.first('[data-pick-threshold]')).click();
  const picked = await waitFor('the pick notice', async () => {
    const t = await kit.first('[data-toast="success"]');
    return t ? t.getText() : null;
  }, 3000);
  const level = (await state()).settings.level;
  expect(level > -70 && level < 0 && picked.includes(`已将过滤阈值设为 ${level} dB`), `picked ${level}: ${picked}`);
  await kit.screenshot('silence-custom.png');

  await type('-28');
  await (await kit.first('[data-redetect]')).click();
  const question = await waitFor('the question', () => kit.visible('#alert-confirm'), 3000);
  expect((await question.getText()).includes('重新过滤将重置对波形图的手动修改'), 'the question');
  await (await question.findElement(h.selenium.By.xpath(".//button[normalize-space()='确定']"))).click();
  // The new clip list replaces the edited one (its split is gone).
  const after = await waitFor('the new detection', async () => {
    if (await kit.first('#progress-dialog')) return null;
    const t = await task(audioName);
    return show(t.clips) !== show(before.clips) ? t : null;
  }, 30000);
  expect(after.presetId === 'custom' && after.lastArgs.level === -28 && after.lastArgs.paddingLeft === 0.1, `sent ${show(after.lastArgs)}`);
  const lastArgs = await kit.settledText('[data-last-args]', (t) => t.includes('-28 dB') && t.includes('0.1 秒'));
  expect(lastArgs.includes('-28 dB') && lastArgs.includes('0.1 秒'), `上次参数: ${lastArgs}`);
}, { timeoutMs: 60000 });

test('the export dialog shows each format\'s own options', async () => {
  await (await kit.first('[data-export]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#export-dialog'), 5000);
  await (await dialog.findElement(h.selenium.By.css('[data-radio-value="premiere"] input'))).click();
  const options = await waitFor('the Premiere options', () => kit.first('[data-export-options="premiere"]'), 3000);
  const text = await options.getText();
  for (const t of ['导出位置', '只切不删', '在工程文件中保留静音片段', '启用静音片段', '查看图示'])
    expect(text.includes(t), `Premiere options lack ${t}: ${text}`);
  expect(!(await (await kit.first('[data-enable-silent-clips]')).isEnabled()), '"启用静音片段" is usable without "只切不删"');
  await sleep(300);
  await kit.screenshot('silence-export.png');
  await (await dialog.findElement(h.selenium.By.css('[data-radio-value="jianying"] input'))).click();
  const jianying = await waitFor('the Jianying texts', () => kit.first('[data-jianying-location]'), 3000);
  expect((await jianying.getText()).includes('~/Movies/JianyingPro/User Data/Projects/com.lveditor.draft'), 'the Jianying location');
  await (await dialog.findElement(h.selenium.By.css('[data-radio-value="media"] input'))).click();
  await kit.closeDialog('#export-dialog');
});

test('cut media: one file per source whose length is the kept total, checked with ffprobe', async () => {
  await kit.setExportFolder(exportsDir);
  await exportAs('media', 'flat');
  const text = await kit.exportSuccess(90000);
  expect(text.includes('可继续选择其他格式导出。'), `success dialog: ${text}`);
  const files = readdirSync(exportsDir).sort();
  expect(files.length === 2 && files.every((f) => f.startsWith('mrv_')), `delivered ${show(files)}`);
  for (const name of [audioName, videoName]) {
    const t = await task(name);
    const stem = name.replace(/\.[^.]+$/, '');
    const file = files.find((f) => f.startsWith(`mrv_${stem}.`));
    expect(file, `no result for ${name}: ${show(files)}`);
    const p = probe(h.env, join(exportsDir, file));
    expect(Math.abs(p.duration - keptTotal(t.clips)) < 0.3, `${file}: ${p.duration} s, kept ${keptTotal(t.clips)} s`);
    expect(p.audio && p.video === name.endsWith('.mts'), `${file}: ${show(p)}`);
  }
}, { timeoutMs: EXPORT_TEST_MS });

test('a clip folder per source, keeping the folder structure: one file per kept clip', async () => {
  rmSync(exportsDir, { recursive: true, force: true });
  mkdirSync(exportsDir);
  await exportAs('clips', 'hierarchy');
  await kit.exportSuccess(90000);
  for (const [name, folder] of [[audioName, '第一讲 录音'], [videoName, join('sub', '片头 视频')]]) {
    const t = await task(name);
    const kept = t.clips.filter((c) => c.keep && c.duration > 0);
    const dir = join(exportsDir, folder);
    expect(existsSync(dir), `no clip folder ${folder}: ${show(filesBelow(exportsDir))}`);
    const files = readdirSync(dir).sort((x, y) => parseInt(x) - parseInt(y));
    expect(files.length === kept.length, `${folder}: ${show(files)} for ${kept.length} kept clips`);
    const total = files.reduce((sum, f) => sum + probe(h.env, join(dir, f)).duration, 0);
    expect(Math.abs(total - keptTotal(t.clips)) < 0.2 * kept.length + 0.2, `${folder}: clips last ${total} s, kept ${keptTotal(t.clips)} s`);
  }
}, { timeoutMs: EXPORT_TEST_MS });

test('media notations are enciphered with the pass phrase and hold the kept clips', async () => {
  rmSync(exportsDir, { recursive: true, force: true });
  mkdirSync(exportsDir);
  await exportAs('notation', 'hierarchy');
  await kit.exportSuccess(30000);
  for (const [name, path] of [[audioName, `${audioName}.mrvmn`], [videoName, join('sub', `${videoName}.mrvmn`)]]) {
    const file = join(exportsDir, path);
    expect(existsSync(file), `no notation ${path}: ${show(filesBelow(exportsDir))}`);
    const text = readFileSync(file, 'utf8');
    expect(/^\{"st":"[^"]+","iv":"[^"]+","ct":"[^"]+"\}$/.test(text), `not an envelope: ${text.slice(0, 80)}`);
    const n = JSON.parse(await decipher(text, PASS_PHRASE));
    const t = await task(name);
    const kept = t.clips.filter((c) => c.keep);
    expect(n.isNotation === true && n.type === (name.endsWith('.mts') ? 'video' : 'audio'), `${path}: ${show({ ...n, clips: n.clips.length })}`);
    expect(show(n.clips.map((c) => [c.start, c.end])) === show(kept.map((c) => [c.start, c.start + c.duration])), `${path}: clips differ`);
    expect(Math.abs(n.duration - keptTotal(t.clips)) < 1e-9 && n.clips[0].original.base === name, `${path}: ${n.duration}`);
  }
}, { timeoutMs: 60000 });

test('a Premiere project from the web service; Jianying answers that the system has none', async () => {
  rmSync(exportsDir, { recursive: true, force: true });
  mkdirSync(exportsDir);
  await exportAs('premiere', 'flat');
  await kit.exportSuccess(30000);
  for (const name of [audioName, videoName]) {
    const file = join(exportsDir, `${name}.xml`);
    expect(existsSync(file), `no project for ${name}: ${show(filesBelow(exportsDir))}`);
    const xml = readFileSync(file, 'utf8');
    expect(xml.includes('<xmeml') && xml.includes(encodeURIComponent(name)), `${name}.xml: ${xml.slice(0, 200)}`);
  }
  // The failure reaches the page-wide handler, which shows it in the web view's alert.
  await h.page(`window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m)); done()`);
  await exportAs('jianying');
  const alerts = await waitFor('the Jianying message', async () => {
    const a = await h.page(`done(window.__alerts)`);
    return a.length ? a : null;
  }, 10000);
  expect(show(alerts) === show(['系统不支持剪映']), `alerts ${show(alerts)}`);
  expect(!(await kit.first('#brief-progress-dialog')), 'the brief progress dialog stayed open');
}, { timeoutMs: 60000 });

// A video whose streams start after zero (picture at 2.0 s, sound at 1.978 s, as an MP4
// with an edit list), 29.97 frames per second, with its frame number drawn into every
// picture as a row of 16 black or white blocks (bit k in block k, 20 px each) and a tone
// every 3 s with pauses of noise at -50 dBFS (finer than one 8-bit step of the peaks).
const offsetName = '起始偏移 样片.mp4';
const BLOCKS = 16;
const FRAME_W = 320;
const FRAME_H = 48;
const FPS = 30000 / 1001;

/** The frame number of a gray picture (row-major bytes, `width` wide) whose frame box is at (x, y) scaled by `scale`. */
function frameNumberOf(gray, width, { x, y, scale }) {
  let n = 0;
  for (let k = 0; k < BLOCKS; k++) {
    const px = Math.round(x + (k * 20 + 10) * scale);
    const py = Math.round(y + (FRAME_H / 2) * scale);
    if (gray[py * width + px] > 128) n |= 1 << k;
  }
  return n;
}

/** The raw gray bytes ffmpeg writes for `args` (its output is "-"). */
function grayBytes(args, what) {
  const r = spawnSync('ffmpeg', ['-v', 'error', ...args], { env: h.env, timeout: 60000, maxBuffer: 1 << 28 });
  expect(r.status === 0, `ffmpeg ${what}: ${r.stderr}`);
  return r.stdout;
}

/** The frame the delivered file shows at `at` seconds: the last picture that starts at or before it. */
function deliveredFrameAt(file, at) {
  const out = grayBytes(['-i', file, '-an', '-vf', `trim=end=${(at + 0.0005).toFixed(6)},scale=${FRAME_W}:${FRAME_H}`,
    '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], `reading ${file}`);
  const size = FRAME_W * FRAME_H;
  expect(out.length >= size, `no picture before ${at} s in ${file}`);
  return frameNumberOf(out.subarray(out.length - size), FRAME_W, { x: 0, y: 0, scale: 1 });
}

/** The frame number the page's player shows now, read from a screenshot of the window. */
async function shownFrame() {
  const box = await h.page(`
    const v = document.querySelector('[data-silence-preview] video');
    if (!v || !v.videoWidth) return done(null);
    const r = v.getBoundingClientRect();
    const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const d = window.devicePixelRatio || 1;
    done({ x: (r.left + (r.width - v.videoWidth * scale) / 2) * d, y: (r.top + (r.height - v.videoHeight * scale) / 2) * d,
      scale: (scale * d * v.videoWidth) / ${FRAME_W}, currentTime: v.currentTime, seeking: v.seeking });`);
  expect(box, 'the player shows no picture');
  const png = Buffer.from(await h.driver.takeScreenshot(), 'base64');
  const width = png.readUInt32BE(16);
  const file = join(h.home, 'shot.png');
  writeFileSync(file, png);
  const gray = grayBytes(['-i', file, '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], 'reading the screenshot');
  return { frame: frameNumberOf(gray, width, box), elementTime: box.currentTime };
}

test('a source starting after zero: a seek shows the frame that the delivery puts at that time', async () => {
  const file = join(h.home, 'offset', offsetName);
  mkdirSync(dirname(file), { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', `color=black:s=${FRAME_W}x${FRAME_H}:r=30000/1001:d=12,geq=lum='255*mod(floor(N/pow(2\\,floor(X/20)))\\,2)':cb=128:cr=128`,
    '-f', 'lavfi', '-i', "aevalsrc='0.5*sin(2*PI*440*t)*lt(mod(t\\,3)\\,1.5)+0.0032*(2*random(0)-1)':s=48000:d=12",
    '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '10', '-g', '15', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-output_ts_offset', '2', '-y', file], 'start-offset video');
  const p = probe(h.env, file);
  expect(p.duration > 11, `the source: ${show(p)}`);

  await kit.drop([file]);
  await kit.waitTasks(3, 60000);
  await h.page(
    `const row = [...document.querySelectorAll('[data-task-id]')].find((r) => r.querySelector('span[title]').textContent === arguments[0]);
     row.click(); done();`,
    offsetName
  );
  const t = await waitFor('the offset source in the editor', async () => {
    const s = await state();
    const x = s.tasks.find((k) => k.name === offsetName);
    return x && s.current === x.id && s.view && x.clips.length > 1 ? x : null;
  }, 30000);
  expect(t.clips.some((c) => !c.keep), `no dropped clip: ${show(t.clips)}`);

  // Times in the middle of a picture's span (container time 2.0 + (n + 0.5) / fps), inside
  // kept clips, counted from the container's start (1.978 s) as the clip list counts.
  const start = 1.978;
  const kept = t.clips.filter((c) => c.keep && c.duration > 0.5);
  const times = kept.slice(0, 3).map((c) => {
    const n = Math.floor((2.0 + c.start + c.duration / 2 - 2.0) * FPS);
    return 2.0 + (n + 0.5) / FPS - start;
  });
  const shown = [];
  for (const at of times) {
    await h.page(`window.__morvaneSilenceEditor.seek(arguments[0]); done()`, at);
    await sleep(300);
    await waitFor('the player to settle', () => h.page(`
      const v = document.querySelector('[data-silence-preview] video');
      done(!!v && !v.seeking && v.readyState >= 2);`), 10000);
    // The element reaches its time before the picture of that time is painted (on a loaded
    // machine a few hundred milliseconds later): the frame is read until it is the source's
    // own frame of that time and stays so, or until the wait gives up and the check tells.
    const own = Math.floor((at + start - 2.0) * FPS);
    const seen = await waitForSettled('the frame shown', () => shownFrame(),
      { until: (f) => f.frame === own, stableMs: 400, stepMs: 200, timeoutMs: 15000 });
    shown.push({ at, ...seen });
  }
  await kit.screenshot('silence-start-offset.png');

  // The delivery of the same clip list (the cut media route with exact seeking), read back.
  const origin = await h.page(`done(window.__morvaneAutomation.mediaServiceOrigin())`);
  const out = join(h.home, 'offset-out');
  const delivered = await h.page(
    `${directJobScript}
     job('/remove/silence/deliver-media', { outputDirPath: arguments[1], assetId: arguments[2], clips: arguments[3], accurate: true })
       .then((r) => done(r), (e) => done({ err: String(e) }));`,
    origin, out, t.id, t.clips
  );
  expect(delivered && delivered.outputPath, `delivery: ${show(delivered)}`);
  for (const s of shown) {
    // Where the delivery puts clip-list time `at`: the kept time before it.
    let u = 0;
    for (const c of t.clips) {
      if (!c.keep) continue;
      if (s.at >= c.start + c.duration) u += c.duration;
      else if (s.at >= c.start) u += s.at - c.start;
    }
    // The player shows the source's own picture of that time, exactly.
    const own = Math.floor((s.at + start - 2.0) * FPS);
    expect(s.frame === own, `at ${s.at.toFixed(3)} s the player shows frame ${s.frame} (element time ${s.elementTime}), the source has frame ${own} there`);
    const want = deliveredFrameAt(delivered.outputPath, u);
    expect(Math.abs(s.frame - want) <= 1, `at ${s.at.toFixed(3)} s the player shows frame ${s.frame} (element time ${s.elementTime}), the delivery frame ${want} at ${u.toFixed(3)} s`);
    console.log(`# at ${s.at.toFixed(3)} s: player frame ${s.frame}, delivered frame ${want}`);
  }
}, { timeoutMs: 120000 });

test('a threshold pick in a quiet pause (-50 dBFS noise) gives a level at which "重新过滤" removes the pause', async () => {
  const t = await task(offsetName);
  // The middle of the second pause: the tone sounds for 1.5 s of every 3 s of the sound.
  const at = 1.5 + 3 + 0.75;
  await h.page(`window.__morvaneSilenceEditor.seek(arguments[0]); done()`, at);
  await waitFor('the seek', async () => Math.abs((await state()).currentTime - at) < 0.01, 10000);
  await (await kit.first('[data-pick-threshold]')).click();
  const level = await waitFor('the picked level', async () => {
    const s = await state();
    return s.settings.level !== -28 ? s.settings.level : null;
  }, 10000);
  expect(level > -40 && level < -30, `picked ${level} dB in the pause (one 8-bit step at 48 kHz is -35.447 dB)`);
  await (await kit.first('[data-redetect]')).click();
  const question = await waitFor('the question', () => kit.visible('#alert-confirm'), 3000);
  await (await question.findElement(h.selenium.By.xpath(".//button[normalize-space()='确定']"))).click();
  const after = await waitFor('the new detection', async () => {
    if (await kit.first('#progress-dialog')) return null;
    const x = await task(offsetName);
    return x.lastArgs.level === level ? x : null;
  }, 30000);
  const under = after.clips.find((c) => c.start <= at && at < c.start + c.duration);
  expect(under && !under.keep, `the pause at ${at} s is kept at ${level} dB: ${show(after.clips)}`);
  expect(after.clips.filter((c) => !c.keep).length >= 3, `pauses dropped: ${show(after.clips)} (before ${show(t.clips)})`);
}, { timeoutMs: 60000 });

// A phone clip (x264 with B-frames, AAC; tones with pauses) added, then replaced on disk by
// its first 6 s: the project exports are refused before anything is written, naming the
// file; dropped again, its task is brought up to date in its place and the export is made
// of the file as it is now.
const phoneName = '手机 片段.mp4';

test('a file changed after it was added: project exports refused, naming it; added again, its task is up to date', async () => {
  const file = join(h.home, 'phone', phoneName);
  mkdirSync(dirname(file), { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=30', '-f', 'lavfi', '-i',
    "aevalsrc='0.5*sin(2*PI*523*t)*lt(mod(t\\,3)\\,1.5)':s=48000:d=12", '-t', '12', '-c:v', 'libx264', '-preset', 'faster',
    '-bf', '3', '-g', '30', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-y', file], 'phone clip');
  const before = (await state()).tasks.length;
  await kit.drop([file]);
  await kit.waitTasks(before + 1, 60000);
  const end = (t) => t.clips.at(-1).start + t.clips.at(-1).duration;
  const first = await waitFor('the phone clip detected', async () => {
    if (await kit.first('#progress-dialog')) return null;
    const t = (await state()).tasks.find((x) => x.name === phoneName);
    return t && t.clips.length > 1 ? t : null;
  }, 30000);
  expect(Math.abs(end(first) - 12) < 0.1, `the phone clip's clips cover ${end(first)} s`);

  // Replaced by its first 6 s, as an editor saves over a file.
  const cut = join(h.home, 'phone', 'cut.mp4');
  ffmpeg(['-i', file, '-t', '6', '-c', 'copy', '-y', cut], 'first 6 s');
  renameSync(cut, file);
  const now = probe(h.env, file);
  expect(Math.abs(now.duration - 6) < 0.2, `the changed file lasts ${now.duration} s`);

  rmSync(exportsDir, { recursive: true, force: true });
  mkdirSync(exportsDir);
  for (const format of ['premiere', 'fcp', 'resolve', 'notation']) {
    await exportAs(format, 'flat');
    const dialog = await waitFor(`the refusal of ${format}`, () => kit.visible('#error-simple'), 20000);
    const text = await dialog.getText();
    expect(text.includes(file) && text.includes('has changed since it was imported'), `${format}: ${text}`);
    await kit.closeDialog('#error-simple');
    expect(!(await kit.first('#brief-progress-dialog')), `${format}: the brief progress dialog stayed open`);
    expect(filesBelow(exportsDir).length === 0, `${format} wrote ${show(filesBelow(exportsDir))}`);
  }

  // Dropped again: the same task list, the phone clip's task in its place with the new record.
  const places = (await state()).tasks.map((t) => t.name);
  await kit.drop([file]);
  const updated = await waitFor('the phone clip brought up to date', async () => {
    if (await kit.first('#progress-dialog')) return null;
    const s = await state();
    const t = s.tasks.find((x) => x.name === phoneName);
    return t && t.id !== first.id && t.clips.length > 0 ? s : null;
  }, 60000);
  expect(show(updated.tasks.map((t) => t.name)) === show(places), `tasks ${show(updated.tasks.map((t) => t.name))}, were ${show(places)}`);
  const t = updated.tasks.find((x) => x.name === phoneName);
  expect(Math.abs(end(t) - now.duration) < 0.1, `the task's clips cover ${end(t)} s of the ${now.duration} s file`);

  // The timeline is made of the file as it is now: its length, and clips within it.
  await exportAs('resolve', 'flat');
  await kit.exportSuccess(30000);
  const otio = JSON.parse(readFileSync(join(exportsDir, `${phoneName}.otio`), 'utf8'));
  const clips = otio.tracks.children[0].children;
  const available = clips[0].media_references.DEFAULT_MEDIA.available_range.duration;
  expect(Math.abs(available.value / available.rate - now.duration) < 0.1, `available range ${show(available)} for ${now.duration} s`);
  for (const c of clips) {
    const r = c.source_range;
    const until = (r.start_time.value + r.duration.value) / r.duration.rate;
    expect(until <= now.duration + 0.05, `a clip runs to ${until} s of the ${now.duration} s file`);
  }
}, { timeoutMs: 180000 });

test('without the waveform program the page decodes the audio itself and gets the same clips', async () => {
  unlinkSync(waveformLink);
  await h.restartApp();
  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  await kit.openTool('remove_silence', { tab: 0 });
  await kit.drop([media]);
  await kit.waitTasks(2, 60000);
  const s = await waitFor('the editor', async () => {
    const st = await state();
    return st.view && st.tasks.every((t) => t.clips.length > 0) ? st : null;
  }, 20000);
  // The automatic level comes from other peaks (512 samples per pixel, decoded here): the
  // detection may place a bound a few tenths of a millisecond away, nothing more.
  const near = (a, b) => a.length === b.length && a.every((c, k) => c.keep === b[k].keep && Math.abs(c.start - b[k].start) < 0.005 && Math.abs(c.duration - b[k].duration) < 0.005);
  for (const [i, t] of s.tasks.entries()) {
    expect(t.samplesPerPixel === 512, `${t.name}: peaks of ${t.samplesPerPixel} samples per pixel`);
    expect(!existsSync(t.audioCopy.replace(/\.\w+$/, '.dat')), `${t.name}: waveform data exists`);
    expect(near(t.clips, kept0[i].clips), `${t.name}: clips ${show(t.clips)} against ${show(kept0[i].clips)}`);
    console.log(`# ${t.name}: automatic level ${t.autoLevel} dB decoded, ${kept0[i].autoLevel} dB from the waveform data`);
  }
  await kit.screenshot('silence-decoded.png');
}, { timeoutMs: 120000 });

test('a portrait clip and phone clips stored sideways with a quarter turn either way show whole and upright in the preview', async () => {
  await kit.checkPortraitPreviews('[data-silence-preview] [data-media-player]', 'silence');
}, { timeoutMs: 150000 });

// Two files of one name, a WebM (VP9 and Opus, as a screen recorder or a browser saves it)
// and a phone's MP4 (x264 with B-frames, AAC), in a fresh run of the page: their cut media
// and their clips exported into one flat folder keep every result, each from its own file
// (a red picture for the WebM, a blue one for the MP4), and the summary counts no failure.
test('cut media and clips of a WebM and an MP4 of one name exported into one flat folder keep both', async () => {
  const dir = join(h.home, 'media', '同名素材');
  mkdirSync(dir, { recursive: true });
  const sources = [
    { name: 'a.webm', colour: 'red', seconds: 9, on: 1.5, every: 3, codecs: ['-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '200k', '-c:a', 'libopus'] },
    { name: 'a.mp4', colour: 'blue', seconds: 12, on: 2, every: 4, codecs: ['-c:v', 'libx264', '-preset', 'medium', '-pix_fmt', 'yuv420p', '-c:a', 'aac'] }
  ];
  for (const x of sources) {
    ffmpeg(['-f', 'lavfi', '-i', `color=c=${x.colour}:s=160x90:r=25:d=${x.seconds}`,
      '-f', 'lavfi', '-i', `aevalsrc='0.5*sin(2*PI*440*t)*lt(mod(t\\,${x.every})\\,${x.on})':s=48000:d=${x.seconds}`,
      ...x.codecs, '-y', join(dir, x.name)], x.name);
  }
  await h.restartApp();
  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  await kit.openTool('remove_silence', { tab: 0 });
  await kit.drop([dir]);
  const names = await kit.waitTasks(2, 60000);
  expect(show([...names].sort()) === show(['a.mp4', 'a.webm']), `tasks ${show(names)}`);
  const tasks = await waitFor('both files detected', async () => {
    const st = await state();
    return st.tasks.length === 2 && st.tasks.every((t) => t.clips.some((c) => !c.keep)) ? st.tasks : null;
  }, 30000);

  // The colour of a delivered picture: red, green and blue of its first frame, shrunk to one pixel.
  const colourOf = (file) => [...grayBytes(['-i', file, '-frames:v', '1', '-vf', 'scale=1:1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], `the colour of ${file}`)];
  const isColour = (rgb, colour) => (colour === 'red' ? rgb[0] > 150 && rgb[2] < 90 : rgb[2] > 150 && rgb[0] < 90);
  const out = join(h.home, 'same-name-out');
  for (const round of [1, 2]) {
    // The second export replaces the first one's files: still one result per file.
    mkdirSync(out, { recursive: true });
    await kit.setExportFolder(out);
    await exportAs('media', 'flat');
    const text = await kit.exportSuccess(90000);
    expect(!text.includes('导出失败'), `round ${round}: the summary counts a failure: ${text}`);
    const files = readdirSync(out).filter((f) => f !== 'clips').sort();
    expect(files.length === 2 && files.every((f) => f.startsWith('mrv_a')), `round ${round}: ${show(files)}`);
    console.log(`# round ${round}: ${show(files)}`);
    for (const x of sources) {
      const t = tasks.find((k) => k.name === x.name);
      const file = files.find((f) => isColour(colourOf(join(out, f)), x.colour));
      expect(file, `round ${round}: no result of ${x.name} (${x.colour}) among ${show(files.map((f) => [f, colourOf(join(out, f))]))}`);
      const p = probe(h.env, join(out, file));
      expect(p.video && p.audio && Math.abs(p.duration - keptTotal(t.clips)) < 0.3, `${file} of ${x.name}: ${show(p)}, kept ${keptTotal(t.clips)} s`);
    }
  }

  // Their clips, flat in one folder: one file per kept clip of each, each of its own colour.
  const clipsDir = join(out, 'clips');
  mkdirSync(clipsDir, { recursive: true });
  await kit.setExportFolder(clipsDir);
  await exportAs('clips', 'flat');
  await kit.exportSuccess(90000);
  const clips = readdirSync(clipsDir).sort();
  for (const x of sources) {
    const kept = tasks.find((k) => k.name === x.name).clips.filter((c) => c.keep && c.duration > 0);
    const own = clips.filter((f) => isColour(colourOf(join(clipsDir, f)), x.colour));
    expect(own.length === kept.length, `${x.name}: ${kept.length} kept clips, its clip files ${show(own)} of ${show(clips)}`);
  }
  expect(clips.length === sources.reduce((n, x) => n + tasks.find((k) => k.name === x.name).clips.filter((c) => c.keep && c.duration > 0).length, 0),
    `clip files ${show(clips)}`);
}, { timeoutMs: 180000 });

await run();
