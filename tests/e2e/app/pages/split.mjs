// The split page ("/split/duration") in the real application with the real media service:
// a dropped folder (an MPEG-TS with a start offset, a Chinese, spaced name without sound, a
// long audio file, a turned phone clip with B-frames whose rate goes 30 → 15 → 60 → 24 fps),
// the interval dialog with its refusals (the 10,000-clip limit), a clip
// left out, playback that stops at a clip's end, and an export whose clip folders are
// checked with ffprobe; portrait and turned phone clips shown whole and upright in the player.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, waitFor } from '../harness.mjs';
import { createSuite, expect } from '../suite.mjs';
import { EXPORT_TEST_MS, makeAudio, makeVideo, probe, toolkit, waitForSettled } from '../toolkit.mjs';

const { h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);
// The turned phone clip's rates: [until seconds, fps], the last to its end at 12 s.
const phoneRates = [[2.9, 30], [6.1, 15], [8.95, 60], [Infinity, 24]];

let media;
let exportsDir;
const state = () => kit.inspect('split');

/** Types the interval into the dialog's three fields and presses "确定". */
async function enterInterval(min, sec, ms) {
  await waitFor('the interval dialog', () => kit.visible('#interval-dialog'), 5000);
  await h.page(
    `for (const [id, v] of arguments[0]) {
       const f = document.getElementById(id); f.value = String(v);
       f.dispatchEvent(new Event('change', { bubbles: true }));
     }
     document.querySelector('[data-interval-confirm]').click();
     done(true);`,
    [['interval-min', min], ['interval-sec', sec], ['interval-ms', ms]]
  );
}

/** Each file's clip count and kept count, by name in name order. */
const clipCounts = async () => Object.fromEntries((await state()).tasks.map((t) => [t.name, [t.clips, t.kept]]).sort(([a], [b]) => (a < b ? -1 : 1)));

test('the split page opens from home; a dropped folder becomes tasks and asks for the interval', async () => {
  media = join(h.home, 'media', '切分 素材');
  exportsDir = join(h.home, 'exports');
  makeVideo(h.env, join(media, 'a.mp4'), { seconds: 3 });
  makeVideo(h.env, join(media, 'late.mts'), { seconds: 2.3 });
  makeVideo(h.env, join(media, '中文 名字 视频.mp4'), { seconds: 1.7, size: '128x96', audio: false });
  makeAudio(h.env, join(media, 'long tone.wav'), { seconds: 10.3, rate: 8000 });
  makeVideo(h.env, join(media, 'turned phone.mp4'), { seconds: 12, size: '320x180', rate: 120, stretches: phoneRates, preset: 'medium', rotate: 90 });
  await kit.openTool('split_duration');
  const url = await h.driver.getCurrentUrl();
  expect(url.endsWith('/split/duration'), `url ${url}`);
  await kit.captureAlerts();
  await kit.drop([media]);
  const names = await kit.waitTasks(5);
  expect(show([...names].sort()) === show(['a.mp4', 'late.mts', 'long tone.wav', 'turned phone.mp4', '中文 名字 视频.mp4']), `tasks ${show(names)}`);
  // No interval yet: the dialog opens by itself.
  await waitFor('the interval dialog', () => kit.visible('#interval-dialog'), 5000);
});

test('the dialog refuses 0 and an interval that cuts a file into more than 10000 clips, then cuts every file', async () => {
  await enterInterval(0, 0, 0);
  await enterInterval(0, 0, 1);
  const alerts = await waitFor('the refusals', async () => {
    const a = await kit.takeAlerts();
    return a.length >= 2 ? a : null;
  }, 5000);
  expect(alerts[0] === '间隔时间不能为 0', `alerts ${show(alerts)}`);
  expect(alerts[1] === '切分间隔太短：素材「long tone.wav」、「turned phone.mp4」将被切成超过 10000 段，请加大间隔时间', `alerts ${show(alerts)}`);
  expect((await state()).intervalDuration === 0, 'a refused interval was applied');
  await enterInterval(0, 1, 0);
  await waitFor('the dialog to close', async () => !(await kit.first('#interval-dialog')), 5000);
  const counts = await waitForSettled('the clips', clipCounts, { until: (c) => Object.keys(c).length === 5 && Object.values(c).every(([n]) => n > 0) });
  expect(show(counts) === show({ 'a.mp4': [3, 3], 'late.mts': [2, 2], 'long tone.wav': [10, 10], 'turned phone.mp4': [12, 12], '中文 名字 视频.mp4': [2, 2] }), `clips ${show(counts)}`);
  const summary = await kit.settledText('[data-interval-summary]', (t) => t.includes('0:01:000'));
  expect(summary === '当前参数 每 0:01:000 切分一段，共 3 段', `summary ${summary}`);
});

test('without "自动连播" playback stops at the end of the clip; a cleared clip is left out', async () => {
  await (await kit.first('[data-auto-play-next]')).click();
  await (await kit.first('[data-clip-index="0"]')).click();
  await (await kit.first('[data-split-preview] [data-play-pause]')).click();
  const stopped = await waitFor('the stop at the clip end', async () => {
    const s = await state();
    return s.paused && s.currentTime > 0.5 ? s : null;
  }, 10000, 100);
  // Paused inside the second clip (the element stops a little after the page asks, more so
  // on a busy machine), long before the file's end at 3 s.
  console.log(`# stopped at ${stopped.currentTime} s`);
  expect(stopped.currentTime >= 1 && stopped.currentTime < 2, `stopped at ${stopped.currentTime}`);
  const current = await kit.first('[data-clip-index="1"][aria-current="true"]');
  expect(current, 'the highlight did not follow to the next clip');
  // Clear the second clip of a.mp4.
  await (await kit.first('[data-clip-index="1"] input[type="checkbox"]')).click();
  const cleared = await waitForSettled('the cleared clip', async () => (await clipCounts())['a.mp4'], { until: (c) => c[1] === 2 });
  expect(show(cleared) === show([3, 2]), `a.mp4 ${show(cleared)}`);
  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  // A busy machine repaints late after a resize: wait for the new size, then a moment.
  await waitFor('the new window size', () => h.page(`done(window.innerWidth === 1280)`), 5000);
  await sleep(1500);
  await kit.screenshot('split.png');
});

test('the kept clips are delivered as numbered files in one folder per source', async () => {
  await kit.setExportFolder(exportsDir);
  await kit.startExport('hierarchy');
  const text = await kit.exportSuccess(150000, { screenshot: 'split-export-success.png' });
  expect(!text.includes('失败'), `success dialog: ${text}`);
  const expected = [
    ['a', [1, 1], true],
    ['late', [1, 1.3], true],
    ['中文 名字 视频', [1, 0.7], false],
    ['long tone', [1, 1, 1, 1, 1, 1, 1, 1, 1, 1.3], true],
    ['turned phone', Array(12).fill(1), true]
  ];
  const folders = readdirSync(exportsDir).sort();
  expect(show(folders) === show(expected.map(([n]) => n).sort()), `folders ${show(folders)}`);
  for (const [folder, durations, audio] of expected) {
    const files = readdirSync(join(exportsDir, folder)).sort((x, y) => parseInt(x) - parseInt(y));
    expect(files.length === durations.length, `${folder}: ${show(files)}`);
    files.forEach((f, i) => {
      expect(f.startsWith(`${i + 1}.`), `${folder}: ${show(files)}`);
      const p = probe(h.env, join(exportsDir, folder, f));
      expect(Math.abs(p.duration - durations[i]) < 0.2, `${folder}/${f}: ${p.duration} s, expected ${durations[i]}`);
      expect(p.audio === audio, `${folder}/${f}: audio ${p.audio}`);
      expect(p.video === (folder !== 'long tone'), `${folder}/${f}: video ${p.video}`);
      if (folder !== 'turned phone') return;
      // Each stream lasts its second within a frame of the rate the piece ends in (the
      // sound, copied in packets of 1024 samples, within a packet where that is longer),
      // and the piece shows the phone's picture upright (turned, or with its turn kept).
      const frame = 1 / phoneRates.find(([until]) => i + 1 <= until + 1e-9)[1];
      const packet = Math.max(frame, 1024 / 44100);
      console.log(`# ${folder}/${f}: video ${p.videoDuration} s, audio ${p.audioDuration} s, ${p.width}x${p.height} turned ${p.rotation}`);
      expect(Math.abs(p.videoDuration - 1) <= frame + 0.002, `${folder}/${f}: video ${p.videoDuration} s, one frame ${frame.toFixed(4)} s`);
      expect(Math.abs(p.audioDuration - 1) <= packet + 0.002, `${folder}/${f}: audio ${p.audioDuration} s, allowed ${packet.toFixed(4)} s`);
      expect((p.width < p.height) === (Math.abs(p.rotation) % 180 === 0), `${folder}/${f}: ${p.width}x${p.height} turned ${p.rotation}`);
    });
  }
}, { timeoutMs: EXPORT_TEST_MS });

test('a file whose clips are all cleared stops the export with its name', async () => {
  await (await kit.first('[data-toggle-all]')).click();
  await (await kit.first('[data-toggle-all]')).click();
  const twice = await waitForSettled('the choice', async () => (await clipCounts())['a.mp4'], { stableMs: 1000 });
  expect(show(twice) === show([3, 2]), `toggling twice changed the choice: ${show(twice)}`);
  await (await kit.first('[data-select-all-files]')).click();
  await (await kit.first('[data-toggle-all-files]')).click();
  const counts = await waitForSettled('the cleared files', clipCounts, { until: (c) => Object.values(c).every(([, kept]) => kept === 0) });
  expect(Object.values(counts).every(([, kept]) => kept === 0), `kept ${show(counts)}`);
  await (await kit.first('[data-export]')).click();
  const alerts = await waitFor('the refusal', async () => {
    const a = await kit.takeAlerts();
    return a.length ? a : null;
  }, 5000);
  expect(alerts[0].startsWith('素材') && alerts[0].endsWith('没有选中任何切片'), `alerts ${show(alerts)}`);
});

test('the camera MPEG-TS clip shows the notice in place of the video', async () => {
  await h.page(`[...document.querySelectorAll('[data-task-id]')].find((r) => r.textContent.includes('late.mts')).click(); done(true);`);
  const notice = await waitFor('the notice', () => kit.visible('[data-unable-to-preview]'), 20000);
  expect((await notice.getText()).includes('无法预览本视频'), 'the notice text');
  for (const [w, hh] of [[1920, 1080], [1280, 720]]) {
    await h.driver.manage().window().setRect({ width: w, height: hh });
    await sleep(600);
    await kit.screenshot(`split-unable-to-preview-${w}.png`);
  }
});

test('a long import shows each file as the media service checks it, before any file is added', async () => {
  const n = 30;
  const folder = join(h.home, 'media', '很多 文件');
  for (let i = 0; i < n; i++) makeAudio(h.env, join(folder, `声音 ${String(i).padStart(2, '0')}.wav`), { seconds: 0.1 + i * 0.01, rate: 8000, frequency: 300 + i * 20 });
  const before = (await kit.taskNames()).length;
  // What the progress dialog shows, recorded on every change.
  await h.page(`window.__seen = [];
    new MutationObserver(() => {
      const d = document.querySelector('#progress-dialog');
      if (!d) return;
      const bar = d.querySelector('progress');
      const rec = [d.querySelector('[data-progress-name]').textContent, d.querySelector('[data-progress-count]').textContent, bar ? Number(bar.value) : -1];
      const last = window.__seen[window.__seen.length - 1];
      if (!last || last.join('|') !== rec.join('|')) window.__seen.push(rec);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    done(true);`);
  await kit.drop([folder]);
  let shot = false;
  await waitFor(`${n} more tasks`, async () => {
    if (!shot) {
      const seen = await h.page('done(window.__seen)');
      if (seen.some(([, count]) => /^([5-9]|\d\d) \/ 30$/.test(count))) {
        shot = true;
        await kit.screenshot('split-import-progress-1280.png');
        await h.driver.manage().window().setRect({ width: 1920, height: 1080 });
        await sleep(300);
        await kit.screenshot('split-import-progress-1920.png');
        await h.driver.manage().window().setRect({ width: 1280, height: 720 });
      }
    }
    return (await kit.taskNames()).length === before + n ? true : null;
  }, 150000, 200);
  const seen = await h.page('done(window.__seen)');
  // While the files are checked the step bar stands at 0 and the count moves file by file,
  // each naming the file being checked.
  const checking = seen.filter(([name, , bar]) => bar === 0 && name.includes('声音 '));
  const counts = new Set(checking.map(([, count]) => count));
  const names = new Set(checking.map(([name]) => name));
  expect(counts.size >= 5 && names.size >= 5, `progress while checking: ${JSON.stringify(seen.slice(0, 40))}`);
  for (const [name, count] of checking) {
    const k = Number(count.split(' / ')[0]);
    expect(count.endsWith(' / 30') && name === join(folder, `声音 ${String(k - 1).padStart(2, '0')}.wav`), `shown ${name} at ${count}`);
  }
}, { timeoutMs: 200000 });

test('a portrait clip and phone clips stored sideways with a quarter turn either way show whole and upright in the preview', async () => {
  await kit.checkPortraitPreviews('[data-split-preview] [data-media-player]', 'split');
}, { timeoutMs: 150000 });

await run();
