// The silence page with a two-hour recording, in the real application (WebKitGTK):
// - import: a dropped recording until its peaks are loaded, its clips detected and the
//   editor has drawn them, against the media service's own import and detection jobs for
//   the same file sent straight from the same web view (target: at most 1.15 times);
// - drawing while playing: the editor's work per display frame (the frame step and what it
//   draws; target: median at most 4 ms), and a full drawing of all layers for comparison;
// - zoom and scroll: the slider and the window marker moved on every display frame, each
//   step drawn at once; the frame intervals show whether 60 frames per second hold.
// - memory: the resident size of the web process (VmRSS, and the largest of its mappings
//   from smaps) idle on the home page, with the recording open on the silence page, after
//   playing it, and after the zoom and scroll sweeps (target: at most 600 MB).
// Each import side runs BENCH_ROUNDS times, alternating; the best time of each counts.
//
//   node bench/silence_page.mjs --app <build>/Morvane
// SILENCE_PAGE_MINUTES (default 120) sets the recording's length; SILENCE_PAGE_FORMAT
// (default "m4a": AAC at 64 kbit/s) may be "wav" (16-bit PCM at 48 kHz, as recorders write).
import { existsSync, mkdirSync, readFileSync, symlinkSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { runSync, sleep, waitFor } from '../tests/e2e/app/harness.mjs';
import { createSuite, expect } from '../tests/e2e/app/suite.mjs';
import { directJobScript, toolkit } from '../tests/e2e/app/toolkit.mjs';

const MINUTES = Number(process.env.SILENCE_PAGE_MINUTES || 120);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 2);
const FORMAT = process.env.SILENCE_PAGE_FORMAT === 'wav' ? 'wav' : 'm4a';
const { app, h, test, run } = createSuite();
const kit = toolkit(h);

// The media service finds the waveform program through the search path.
const tools = join(h.home, 'tools');
mkdirSync(tools, { recursive: true });
// SILENCE_PAGE_WAVEFORM=none leaves it out: the page then decodes the audio copy itself.
if (process.env.SILENCE_PAGE_WAVEFORM !== 'none' && existsSync(join(dirname(app), 'audiowaveform'))) symlinkSync(join(dirname(app), 'audiowaveform'), join(tools, 'audiowaveform'));
process.env.PATH = `${tools}:${process.env.PATH}`;

const ms = (v) => `${v.toFixed(2)} ms`;

/** The web processes' resident memory (MB) and their largest resident mappings. */
function webProcessMemory() {
  const mb = (kb) => kb / 1024;
  const out = { rss: 0, pids: [], top: [] };
  // The kernel keeps 15 characters of a program's name: "WebKitWebProces".
  const webProcesses = h.markedPids().filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').trim().startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  });
  for (const pid of webProcesses) {
    let status;
    try {
      status = readFileSync(`/proc/${pid}/status`, 'utf8');
    } catch {
      continue;
    }
    const rss = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] || 0);
    out.rss += mb(rss);
    out.pids.push(pid);
    try {
      // Resident size per mapping: where the memory is (heap, the JavaScript heap, media buffers).
      const maps = [];
      let current = null;
      for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
        const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
        if (head) {
          current = { name: head[1] || '[anon]', rss: 0 };
          maps.push(current);
        } else if (current && line.startsWith('Rss:')) current.rss = Number(line.split(/\s+/)[1]);
      }
      const byName = new Map();
      for (const m of maps) byName.set(m.name, (byName.get(m.name) || 0) + m.rss);
      out.top.push(...[...byName].sort((a, b) => b[1] - a[1]).slice(0, 4).map(([n, kb]) => `${n} ${mb(kb).toFixed(0)} MB`));
    } catch {
      // smaps unreadable: the total alone
    }
  }
  return out;
}
const memoryLog = [];
function noteMemory(when) {
  const m = webProcessMemory();
  memoryLog.push({ when, rss: m.rss });
  console.log(`# web process memory ${when}: ${m.rss.toFixed(0)} MB resident (${m.pids.length} process(es); largest: ${m.top.join(', ')})`);
  return m.rss;
}
function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.max(0, Math.ceil(p * s.length) - 1))];
  return { n: s.length, median: q(0.5), p95: q(0.95), max: s[s.length - 1] };
}
const describe = (st) => `median ${ms(st.median)}, 95th percentile ${ms(st.p95)}, max ${ms(st.max)} (${st.n} frames)`;

/** A spoken-like recording: a minute of modulated tone bursts with pauses, repeated. */
function recording(file) {
  mkdirSync(dirname(file), { recursive: true });
  const minute = file + '.minute.m4a';
  const ff = (args) => {
    const r = runSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', ...args], h.env, 600000);
    expect(r.code === 0, `ffmpeg: ${r.stderr}`);
  };
  ff(['-f', 'lavfi', '-i', 'aevalsrc=0.6*sin(2*PI*180*t)*(0.3+0.7*sin(2*PI*2.3*t)^2)*lt(mod(t\\,4.7)\\,3.1):s=48000:d=60',
    '-c:a', 'aac', '-b:a', '64k', '-y', minute]);
  ff(['-stream_loop', String(MINUTES - 1), '-i', minute, ...(file.endsWith('.wav') ? ['-c:a', 'pcm_s16le'] : ['-c', 'copy']), '-y', file]);
  return file;
}

test(`a ${MINUTES}-minute recording: import, drawing while playing, zoom and scroll`, async () => {
  const file = recording(join(h.home, 'bench', `两小时 录音.${FORMAT}`));
  await h.driver.manage().setTimeouts({ script: 1800000 });
  await h.driver.manage().window().setRect({ width: 1600, height: 900 });
  await kit.homeContent();
  await sleep(2000);
  noteMemory('idle on the home page');
  await kit.openTool('remove_silence', { tab: 0 });
  const origin = await h.page(`done(window.__morvaneAutomation.mediaServiceOrigin())`);
  expect(origin, 'no media service origin');
  await h.page(`window.__MORVANE__.invoke('allow_asset_scope', { path: arguments[0] }).then(() => done(1))`, dirname(file));

  const directRun = () =>
    h.page(
      `${directJobScript}
       (async () => {
         const start = performance.now();
         const { assets } = await job('/remove/silence/create-assets', { paths: [arguments[1]], importedAssetIds: [] });
         const args = { level: -30, paddingLeft: 0.25, paddingRight: 0.25, minSilenceDuration: 0.1, onlyTrimEnds: false };
         const imported = performance.now() - start;
         const { clips } = await job('/remove/silence/detect-silence', { assetId: assets[0].id, soundtrackIndex: 0, args });
         return { ms: performance.now() - start, imported, clips: clips.length };
       })().then(done, (e) => done({ err: String(e) }));`,
      origin,
      file
    );

  const pageRun = async () => {
    if ((await kit.taskNames()).length > 0) {
      await (await kit.first('#header-return')).click();
      const confirm = await waitFor('the leave question', () => kit.visible('#alert-confirm'), 5000);
      await (await confirm.findElement(h.selenium.By.xpath(".//button[normalize-space()='确定']"))).click();
      await kit.openTool('remove_silence', { tab: 0 });
    }
    // From the drop until the import has ended (peaks, detection) and the editor has drawn
    // the detected clips.
    return h.page(
      `const start = performance.now();
       requestAnimationFrame(function check() {
         const p = window.__morvaneSilenceEditor;
         if (p && !document.getElementById('progress-dialog') && p.currentClipCount() > 0 && p.framesDrawn() > 0)
           requestAnimationFrame(() => done({ ms: performance.now() - start, clips: p.currentClipCount() }));
         else requestAnimationFrame(check);
       });
       window.__MORVANE__.__emit('morvane://drag-drop', { paths: [arguments[0]], position: { x: 400, y: 300 } });`,
      file
    );
  };

  const page = [];
  const direct = [];
  for (let r = 0; r < ROUNDS; r++) {
    const d = await directRun();
    expect(d && typeof d.ms === 'number', `direct jobs: ${JSON.stringify(d)}`);
    direct.push(d.ms);
    const p = await pageRun();
    expect(p && typeof p.ms === 'number', `page: ${JSON.stringify(p)}`);
    page.push(p.ms);
    console.log(`# round ${r + 1}: service alone ${d.ms.toFixed(0)} ms (import ${d.imported.toFixed(0)}) (${d.clips} clips), page ${p.ms.toFixed(0)} ms (${p.clips} clips)`);
  }
  const ratio = Math.min(...page) / Math.min(...direct);
  console.log(`# import + peaks + first drawing: best page ${Math.min(...page).toFixed(0)} ms, best service alone ${Math.min(...direct).toFixed(0)} ms, ratio ${ratio.toFixed(3)} (target ≤ 1.15)`);

  await sleep(3000);
  noteMemory('with the recording open on the silence page');
  await sleep(20000);
  noteMemory('20 s later, idle');

  // Drawing while playing, from the middle of the recording.
  const view = (await h.page(`done(window.__morvaneSilenceEditor.state().view)`));
  await h.page(`window.__morvaneSilenceEditor.seek(arguments[0]); done()`, (MINUTES * 60) / 2);
  await (await kit.first('[data-waveform-editor] [data-play-pause]')).click();
  await sleep(1000);
  await h.page(`window.__morvaneSilenceEditor.clearFrameTimes(); done()`);
  await sleep(5000);
  const playing = stats(await h.page(`done(window.__morvaneSilenceEditor.frameTimes())`));
  const full = stats(await h.page(`
    const p = window.__morvaneSilenceEditor, out = [];
    requestAnimationFrame(function f() {
      out.push(p.fullRedraw());
      if (out.length < 240) requestAnimationFrame(f); else done(out);
    });`));
  await (await kit.first('[data-waveform-editor] [data-play-pause]')).click();
  noteMemory('after playing');
  console.log(`# one frame while playing (frame step + what changed): ${describe(playing)} (target: median ≤ 4 ms)`);
  console.log(`# one full drawing of all layers while playing: ${describe(full)}`);

  // Zoom and scroll on every display frame for three seconds each.
  const sweep = (kind) =>
    h.page(
      `const p = window.__morvaneSilenceEditor, kind = arguments[0], v = arguments[1];
       const work = [], gaps = [];
       let last = null, i = 0;
       const frames = 180;
       requestAnimationFrame(function f(now) {
         if (last !== null) gaps.push(now - last);
         last = now;
         const k = i / (frames - 1);
         const wave = k < 0.5 ? 2 * k : 2 - 2 * k;
         work.push(kind === 'zoom'
           ? p.zoomAndDraw(v.minRange + wave * (v.maxRange - v.minRange))
           : p.scrollAndDraw(wave * v.width));
         if (++i < frames) requestAnimationFrame(f); else done({ work, gaps });
       });`,
      kind,
      view
    );
  const zoom = await sweep('zoom');
  await h.page(`window.__morvaneSilenceEditor.zoomAndDraw(${view.maxRange}); done()`);
  const scroll = await sweep('scroll');
  for (const [name, r] of [['zoom', zoom], ['scroll', scroll]]) {
    const work = stats(r.work);
    const gaps = stats(r.gaps);
    const late = r.gaps.filter((g) => g > 25).length;
    noteMemory(`after the ${name} sweep`);
    console.log(`# ${name} on every frame: work ${describe(work)}; frame interval median ${ms(gaps.median)}, 95th percentile ${ms(gaps.p95)}, ${late} of ${gaps.n} intervals over 25 ms`);
  }
  const peak = Math.max(...memoryLog.filter((m) => !m.when.includes('home')).map((m) => m.rss));
  console.log(`# web process memory: largest ${peak.toFixed(0)} MB resident on the silence page (target ≤ 600 MB)`);
  expect(ratio <= 1.15, `import ratio ${ratio.toFixed(3)} above 1.15`);
  expect(playing.median <= 4, `frame median while playing ${ms(playing.median)} above 4 ms`);
}, { timeoutMs: 3600000 });

await run();
