// Benchmark of the compose engine in Node: a working folder of 30 chapters × 20 videos,
// combinations drawn per chapter and variants built up to the cap of 9999.
//   node bench/compose_bench.mjs [rounds]      (target: drawing ≤ 300 ms)
// Reports the median wall and CPU time of each case; most of it is the garbage collector
// moving the many thousands of combinations that stay alive, so a busy machine shows
// much higher figures than an idle one (the load average is printed with them).
// The engine is the pages' TypeScript, loaded through Vite's module runner.
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const pages = join(root, 'pages');
const { runnerImport } = await import(pathToFileURL(join(pages, 'node_modules/vite/dist/node/index.js')).href);
const load = async (file) => (await runnerImport(join(pages, file), { root: pages, configFile: false, logLevel: 'error' })).module;
const engine = await load('src/lib/tools/compose/engine.ts');

const CHAPTERS = 30;
const VIDEOS = 20;
const ROUNDS = Number(process.argv[2] || 7);
const random = Math.random;

let id = 0;
function asset(path, duration, type = 'video') {
  const clip = {
    info: {
      audioStreams: [{ codecName: 'aac', duration, bitRate: 128000, sampleFmt: 'fltp', sampleRate: 48000, channels: 2, channelLayout: 'stereo', bitsPerSample: 0 }],
      videoStreams: type === 'video' ? [{ codecName: 'h264', duration, bitRate: 4e6, fps: 30, width: 1080, height: 1920, pixFmt: 'yuv420p', rawRotation: 0 }] : [],
      format: { startTime: 0, duration, bitRate: 4e6, minDuration: duration, startTimeCode: '00:00:00:00' }
    },
    infoSum: 'x',
    original: { path, base: path.split('/').pop(), ext: '.mp4', name: 'v', size: 1 },
    audioCount: 1,
    videoCount: type === 'video' ? 1 : 0,
    type,
    start: 0,
    end: duration,
    speed: 1, muted: false, volume: 1, flipX: false, flipY: false, rotate: 0, zoom: 1
  };
  return { id: `a${++id}`, type, isNotation: false, clips: [clip], duration };
}

const folder = Array.from({ length: CHAPTERS }, (_, c) =>
  Array.from({ length: VIDEOS }, (_, v) => asset(`/work/folder/chapter ${c + 1}/video ${v + 1}.mp4`, 2 + ((c + v) % 5)))
);
const music = [asset('/work/folder/bgm/a.mp3', 120, 'audio'), asset('/work/folder/bgm/b.mp3', 90, 'audio')];
const dubs = [asset('/work/folder/voice 1.m4a', 40, 'audio'), asset('/work/folder/voice 2.m4a', 55, 'audio')];
const dubConfig = { handleVideoMode: 'trim', trimVideoMode: 'trim-both', startChapter: 1, usageCount: 1000 };
const musicConfig = { mode: 'pick-next', volume: 70, startChapter: 1 };
const variant = engine.defaultVariantConfig();

function chapterInput(videos, mode, pick, usage) {
  return { mode, videoAssets: videos, videoUsageCount: usage, pickVideoCount: pick, minDuration: 10, dub: { assets: [], config: dubConfig }, subChapters: [], storyLoopConfig: { mode: 'change-speed', round: 1 }, muteVideo: false, transition: engine.defaultTransition() };
}

// What the workspace does whenever a setting changes: every chapter's combinations anew.
function drawAll(mode, pick, usage) {
  return folder.map((videos) => {
    const c = chapterInput(videos, mode, pick, usage);
    return { ...c, combos: engine.chapterCombos(random, c) };
  });
}
const most = (chapters) => Math.max(...chapters.map((c) => c.combos.length));

function wholeDubChapters() {
  return folder.map((videos, k) => {
    const c = { mode: 'filler', videoAssets: videos, videoUsageCount: 1000, pickVideoCount: 1, minDuration: 10, beforeDub: false };
    return { mode: 'filler', name: `chapter ${k + 1}`, assets: videos, videoUsageCount: 1000, combos: engine.fullDubChapterCombos(random, c), pickVideoCount: 1, minDuration: 10, muteVideo: false, transition: engine.defaultTransition() };
  });
}

// Wall time and the process's CPU time (the latter stays meaningful on a busy machine).
function measure(name, fn) {
  fn(); // warm-up
  const wall = [];
  const cpu = [];
  let count = 0;
  for (let i = 0; i < ROUNDS; i++) {
    const c0 = process.cpuUsage();
    const t0 = performance.now();
    count = fn();
    wall.push(performance.now() - t0);
    const c = process.cpuUsage(c0);
    cpu.push((c.user + c.system) / 1000);
  }
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const w = median(wall);
  const c = median(cpu);
  console.log(`${name}: ${count}, median ${w.toFixed(1)} ms wall, ${c.toFixed(1)} ms CPU over ${ROUNDS} rounds${w <= 300 ? '' : '  (wall above 300 ms)'}`);
  return w;
}

console.log(`compose engine, ${CHAPTERS} chapters × ${VIDEOS} videos, Node ${process.version}`);
console.log('drawing the combinations of every chapter (target ≤ 300 ms):');
const worst = Math.max(
  measure('  fixed count, pick 1, usage 1000 (9999 per chapter)', () => most(drawAll('fixed-count', 1, 1000))),
  measure('  fixed count, pick 3, usage 1000 (9999 per chapter)', () => most(drawAll('fixed-count', 3, 1000))),
  measure('  fixed count, pick 2, usage 250 (random drawing)', () => most(drawAll('fixed-count', 2, 250))),
  measure('  minimum duration 10 s, usage 1000', () => most(drawAll('min-duration', 1, 1000)))
);
console.log('building the task-table items from them (the export, for information):');
const fixed = drawAll('fixed-count', 1, 1000);
measure('  per-chapter, 9999 sequences', () => engine.buildChapterSequences(random, music, fixed, musicConfig, variant).length);
const fillers = wholeDubChapters();
measure('  whole-dub, 30 filler chapters', () => engine.buildFullDubSequences(random, dubs, music, fillers, 'trim-both', musicConfig, variant, 1).length);
console.log(`slowest drawing: ${worst.toFixed(1)} ms (${worst <= 300 ? 'within' : 'above'} 300 ms); load average ${(await import('node:os')).loadavg()[0].toFixed(1)}`);
