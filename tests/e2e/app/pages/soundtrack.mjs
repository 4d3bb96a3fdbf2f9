// The soundtrack page ("/mux/soundtrack") in the real application with the real media
// service: videos imported by drop (one MPEG-TS with a start offset, one with a Chinese,
// spaced name and no sound), the audio list through "添加", the joined preview decoded,
// resampled and played by WebKitGTK's Web Audio, then exports that replace, mix and remove
// the sound, checked with ffprobe; portrait and turned phone clips shown whole and upright.
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, waitFor } from '../harness.mjs';
import { createSuite, expect } from '../suite.mjs';
import { EXPORT_TEST_MS, makeAudio, makeVideo, probe, toolkit, waitForSettled } from '../toolkit.mjs';

const { h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);

let videos;
let audio;
let exportsDir;
// The videos, how long each lasts and whether it has sound (the silent one gains sound when
// sound is added). The first one is the preview's: it lasts long enough to play on through
// the volume and pause checks on a loaded machine, where each driver round trip can take
// a second or more.
const VIDEOS = [
  ['clip.mp4', 30, true],
  ['late.mts', 1.5, true],
  ['中文 名字 视频.mp4', 1, false]
];
// The audio list: every format the preview must decode, at three sample rates.
const AUDIO = [
  ['tone.m4a', { seconds: 0.6, rate: 44100, channels: 1 }],
  ['音乐 片段.mp3', { seconds: 0.5, rate: 48000, channels: 2 }],
  ['voice.wav', { seconds: 0.4, rate: 22050, channels: 1 }],
  ['aac only.mp4', { seconds: 0.5, rate: 48000, channels: 1 }]
];

const state = () => kit.inspect('soundtrack');
/** Some fields of the state, read without the audio clock (which runs on while nothing plays). */
const stateOf = (...keys) => async () => {
  const st = await state();
  return Object.fromEntries(keys.map((k) => [k, st[k]]));
};

/** Deletes an audio file of the list by its name and waits for the preview's rebuild. */
async function deleteAudio(name) {
  await kit.deleteRowNamed('[data-audio-id]', '[data-delete-audio]', name);
  await waitFor(`${name} gone`, async () => !(await state()).audioAssets.includes(name) && !(await kit.first('#progress-dialog')), 10000);
}
const click = async (css) => (await waitFor(css, () => kit.visible(css), 5000)).click();

/** Exports every video into exports/<name> and checks the delivered files (with sound or without). */
async function exportInto(name, mode, audio) {
  const dir = join(exportsDir, name);
  await kit.setExportFolder(dir);
  await kit.startExport(mode);
  const text = await kit.exportSuccess(90000);
  expect(!text.includes('失败'), `success dialog: ${text}`);
  checkDelivered(dir, audio);
}

/** The delivered files of one export, checked: duration near the source's, sound as expected. */
function checkDelivered(dir, audio) {
  const files = readdirSync(dir).sort();
  expect(files.length === VIDEOS.length, `delivered into ${dir}: ${show(files)}`);
  for (const [name, seconds] of VIDEOS) {
    const file = join(dir, 'mrv_' + name.replace(/\.[^.]+$/, '') + '.mp4');
    expect(existsSync(file), `missing ${file}: ${show(files)}`);
    const p = probe(h.env, file);
    expect(Math.abs(p.duration - seconds) < 0.25, `${file}: ${p.duration} s, expected ${seconds}`);
    expect(p.video, `${file}: no picture`);
    expect(p.audio === audio, `${file}: audio ${p.audio}`);
  }
}

test('the soundtrack page opens from home; a dropped folder becomes tasks', async () => {
  videos = join(h.home, 'media', '视频 素材');
  audio = join(h.home, 'media', '音频');
  exportsDir = join(h.home, 'exports');
  for (const [name, seconds, withAudio] of VIDEOS) makeVideo(h.env, join(videos, name), { seconds, audio: withAudio });
  for (const [name, options] of AUDIO) makeAudio(h.env, join(audio, name), options);
  await kit.openTool('mux_soundtrack');
  const url = await h.driver.getCurrentUrl();
  expect(url.endsWith('/mux/soundtrack'), `url ${url}`);
  await kit.drop([videos]);
  const names = await kit.waitTasks(3);
  expect(show([...names].sort()) === show(VIDEOS.map(([n]) => n).sort()), `tasks ${show(names)}`);
  await waitFor('the preview', () => kit.first('[data-soundtrack-preview] video'), 10000);
});

test('a video picked for the audio list is refused with the page’s hint', async () => {
  await kit.answerOpenDialog([join(videos, 'clip.mp4')]);
  await click('[data-add-audio]');
  const dialog = await waitFor('the media-type dialog', () => kit.visible('#error-media-type'), 20000);
  const text = await dialog.getText();
  expect(text.includes('如果需要添加背景音乐，请在“音频素材”处点击“添加”按钮。') && text.includes('clip.mp4'), `dialog: ${text}`);
  await kit.closeDialog('#error-media-type');
  const kept = await waitForSettled('the audio list', async () => (await state()).audioAssets, { stableMs: 1000 });
  expect(kept.length === 0, `the audio list changed: ${show(kept)}`);
});

test('WebKitGTK decodes AAC (.m4a, .mp4), MP3 and WAV, resamples to the lowest rate and joins them', async () => {
  await kit.answerOpenDialog(AUDIO.map(([name]) => join(audio, name)));
  await click('[data-add-audio]');
  const s = await waitFor('the preview buffer', async () => {
    const st = await state();
    return st.audioAssets.length === AUDIO.length && st.length > 0 ? st : null;
  }, 30000, 200);
  console.log(`# preview buffer: ${show(s)}`);
  const rows = await h.page(`done([...document.querySelectorAll('[data-audio-id] span[title]')].map((e) => e.textContent))`);
  expect(show(rows) === show(AUDIO.map(([n]) => n)), `audio rows ${show(rows)}`);
  expect(s.sampleRate === 22050, `rate ${s.sampleRate}`);
  expect(s.numberOfChannels === 2, `channels ${s.numberOfChannels}`);
  // Lossy decoders add a little padding; the sum of the sources' own durations is the floor.
  const sources = AUDIO.map(([name]) => probe(h.env, join(audio, name)).duration).reduce((a, b) => a + b, 0);
  expect(s.duration > sources - 0.05 && s.duration < sources + 0.3, `buffer ${s.duration} s for ${sources} s of sources`);
});

test('the preview sounds with the video at the volume’s gain and keeps its place on pause', async () => {
  // The list loops here: played once it lasts 2 s, less than a few driver round trips take
  // on a loaded machine, and a list that has ended sounds no more (gain 0, not playing).
  await click('[data-play-mode] [data-radio-value="loop"] input');
  await click('[data-soundtrack-preview] [data-play-pause]');
  const playing = await waitFor('the preview sound', async () => {
    const st = await state();
    return st.playing && st.contextState === 'running' && st.currentTime > 0.2 ? st : null;
  }, 10000, 100);
  expect(playing.gain === 1 && playing.looping, `gain ${playing.gain}, looping ${playing.looping}`);
  // A committed volume applies at once while playing.
  await h.page(`const f = document.getElementById('soundtrack-volume'); f.value = '50';
    f.dispatchEvent(new Event('change', { bubbles: true })); done(true);`);
  const quieter = await waitFor('the new gain', async () => {
    const st = await state();
    return st.gain === 0.5 ? st : null;
  }, 10000).catch(async (err) => {
    throw new Error(`${err.message}: ${show(await state())}`);
  });
  expect(quieter.playing, 'the volume change stopped the preview');
  await sleep(300);
  const later = await state();
  expect(later.contextTime > playing.contextTime + 0.1, `the audio clock stood: ${playing.contextTime} → ${later.contextTime}`);
  expect(!later.paused, `the video ended before the checks: ${show(later)}`);
  await click('[data-soundtrack-preview] [data-play-pause]');
  const paused = await waitFor('the pause', async () => {
    const st = await state();
    return !st.playing && st.paused ? st : null;
  }, 5000);
  const expected = paused.currentTime % paused.duration;
  expect(Math.abs(paused.startTime - expected) < 0.05, `resume point ${paused.startTime} for position ${paused.currentTime}`);
  await h.driver.manage().window().setRect({ width: 1280, height: 720 });
  // A busy machine repaints late after a resize: wait for the new size, then a moment.
  await waitFor('the new window size', () => h.page(`done(window.innerWidth === 1280)`), 5000);
  await sleep(1500);
  await kit.screenshot('soundtrack.png');
  await click('[data-play-mode] [data-radio-value="sequence"] input');
});

test('"替换声音": every video carries the audio list, padded to its own duration', async () => {
  // Two files are enough from here on (each job converts every file of the list first).
  const before = (await state()).duration;
  await deleteAudio('voice.wav');
  await deleteAudio('aac only.mp4');
  const after = await waitForSettled('the rebuilt preview', stateOf('audioAssets', 'duration'), { until: (x) => x.audioAssets.length === 2 && x.duration > 0 });
  expect(show(after.audioAssets) === show(['tone.m4a', '音乐 片段.mp3']), `audio ${show(after.audioAssets)}`);
  expect(after.duration > 0.9 && after.duration < before - 0.8, `rebuilt buffer ${after.duration} s (was ${before} s)`);
  await click('[data-processing-mode] [data-radio-value="replace"] input');
  await exportInto('replace', 'flat', true);
}, { timeoutMs: EXPORT_TEST_MS });

test('"叠加声音" with "列表循环": the video’s own sound mixed with the looped list', async () => {
  await click('[data-processing-mode] [data-radio-value="overlay"] input');
  await click('[data-play-mode] [data-radio-value="loop"] input');
  const st = await waitForSettled('the settings', stateOf('mode', 'loop', 'volume'), { until: (x) => x.mode === 'overlay' && x.loop });
  expect(st.mode === 'overlay' && st.loop && st.volume === 50, `settings ${show(st)}`);
  await exportInto('mix', 'hierarchy', true);
}, { timeoutMs: EXPORT_TEST_MS });

test('"去除声音" needs no audio list and delivers silent videos', async () => {
  await click('[data-processing-mode] [data-radio-value="remove"] input');
  const list = await waitForSettled('the audio list to go', async () => !!(await kit.first('[data-audio-list]')), { until: (shown) => !shown });
  expect(!list, 'the audio list is shown while sound is removed');
  await exportInto('remove', 'flat', false);
}, { timeoutMs: EXPORT_TEST_MS });

test('deleting the last audio files clears the preview and the export asks for audio', async () => {
  await click('[data-processing-mode] [data-radio-value="replace"] input');
  await deleteAudio('tone.m4a');
  await deleteAudio('音乐 片段.mp3');
  const st = await waitForSettled('the cleared preview', stateOf('length', 'duration', 'playing'), { until: (x) => x.length === 0 && x.duration === 0 && !x.playing });
  expect(st.length === 0 && st.duration === 0 && !st.playing, `buffer ${show(st)}`);
  await kit.captureAlerts();
  await (await kit.first('[data-export]')).click();
  const alerts = await waitFor('the refusal', async () => {
    const a = await kit.takeAlerts();
    return a.length ? a : null;
  }, 5000);
  expect(show(alerts) === show(['尚未导入音频素材']), `alerts ${show(alerts)}`);
  expect(!(await kit.visible('#export-dialog')), 'the export dialog opened');
});

test('a camera MPEG-TS clip the web view cannot play shows the notice in place of the video', async () => {
  const clip = kit.makeCameraClip(join(h.home, 'camera', '相机 片段.mts'), { seconds: 0.6 });
  await kit.drop([clip]);
  await kit.waitTasks(VIDEOS.length + 1, 60000);
  await h.page(`[...document.querySelectorAll('[data-task-id]')].find((r) => r.textContent.includes('相机 片段.mts')).click(); done(true);`);
  const notice = await waitFor('the notice', () => kit.visible('[data-soundtrack-preview] [data-unable-to-preview]'), 20000);
  expect((await notice.getText()).includes('无法预览本视频'), 'the notice text');
  for (const [w, hh] of [[1920, 1080], [1280, 720]]) {
    await h.driver.manage().window().setRect({ width: w, height: hh });
    await sleep(600);
    await kit.screenshot(`soundtrack-unable-to-preview-${w}.png`);
  }
}, { timeoutMs: 90000 });

test('a portrait clip and phone clips stored sideways with a quarter turn either way show whole and upright in the preview', async () => {
  await kit.checkPortraitPreviews('[data-soundtrack-preview] [data-media-player]', 'soundtrack');
}, { timeoutMs: 150000 });

await run();
