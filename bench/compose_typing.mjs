// Typing in the 章节混剪 workspace, in the real application: a working folder of 20 chapters ×
// 10 small videos is dropped on the landing page, the overview table is opened, and for
// three seconds a keystroke every 30 ms changes one chapter's pick count (each keystroke
// an input event, as the number field sends while the user types). Measured in the web view:
// - how many times the combinations were drawn, against the allowance of one run per 100 ms
//   (plus the first, which runs at once);
// - how long each keystroke waited for the next frame (the page's responsiveness), median,
//   95th percentile and worst;
// - how late the keystroke timer fired (the longest time the main thread was busy).
//
//   node bench/compose_typing.mjs --app <build>/Morvane
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../tests/e2e/app/harness.mjs';
import { createSuite, expect } from '../tests/e2e/app/suite.mjs';
import { makeVideo, toolkit } from '../tests/e2e/app/toolkit.mjs';

const CHAPTERS = 20;
const VIDEOS = 10;
const TYPING_MS = 3000;
const KEY_EVERY_MS = 30;
const { h, test, run } = createSuite();
const kit = toolkit(h);

test('typing in the workspace', async () => {
  const folder = join(h.home, 'bench-compose');
  // Ten distinct videos, copied into every chapter (the chapters read them as their own).
  const videos = Array.from({ length: VIDEOS }, (_, v) =>
    makeVideo(h.env, join(h.home, 'bench-videos', `v${v}.mp4`), { size: `${160 + 2 * v}x90`, seconds: 0.3, audio: false })
  );
  for (let c = 0; c < CHAPTERS; c++) {
    const dir = join(folder, `${String(c + 1).padStart(2, '0')} 章节`);
    mkdirSync(dir, { recursive: true });
    videos.forEach((v, i) => copyFileSync(v, join(dir, `v${i}.mp4`)));
  }
  await h.driver.manage().setTimeouts({ script: 120000 });
  await kit.openTool('concat_random', { tab: 0 });
  await kit.drop([folder]);
  await waitFor('the chapters', async () => {
    const n = await h.page(`done([...document.querySelectorAll('[data-chapter]')].filter((e) => /\\b${VIDEOS}\\b/.test(e.textContent)).length)`);
    return n === CHAPTERS ? true : null;
  }, 120000, 300);
  await (await kit.first('[data-overview-open]')).click();
  await waitFor('the overview table', () => kit.first('[data-overview-table] [data-pick]'), 5000);

  // The frame delay of the same page with nobody typing: what the web view takes anyway.
  const idle = await h.page(
    `const frames = [];
     const next = () => {
       if (frames.length === 30) return done(frames);
       const t0 = performance.now();
       requestAnimationFrame(() => { frames.push(performance.now() - t0); setTimeout(next, 30); });
     };
     next();`
  );
  const before = await h.page(`done(window.__morvaneAutomation.inspect('compose-chapter-dub:drawRuns'))`);
  const typed = await h.page(
    `const [typingMs, every] = [arguments[0], arguments[1]];
     const fields = [...document.querySelectorAll('[data-overview-table] [data-pick]')];
     const frames = [];
     const lateness = [];
     const start = performance.now();
     let keys = 0;
     let due = start;
     const key = () => {
       const now = performance.now();
       lateness.push(now - due);
       if (now - start >= typingMs) {
         // Let the last gathered run happen before counting.
         return setTimeout(() => done({ keys, elapsed: now - start, frames, lateness }), 250);
       }
       const field = fields[keys % fields.length];
       field.value = String(2 + (keys % 7));
       field.dispatchEvent(new Event('input', { bubbles: true }));
       keys++;
       const t0 = performance.now();
       requestAnimationFrame(() => frames.push(performance.now() - t0));
       due = now + every;
       setTimeout(key, every);
     };
     key();`,
    TYPING_MS,
    KEY_EVERY_MS
  );
  const after = await h.page(`done(window.__morvaneAutomation.inspect('compose-chapter-dub:drawRuns'))`);
  const runs = after - before;
  const allowed = Math.ceil(typed.elapsed / 100) + 1;
  const sorted = (a) => [...a].sort((x, y) => x - y);
  const at = (a, q) => sorted(a)[Math.min(a.length - 1, Math.floor(q * a.length))];
  const f = (ms) => ms.toFixed(1);
  console.log(`# ${CHAPTERS} chapters × ${VIDEOS} videos; ${typed.keys} keystrokes in ${f(typed.elapsed)} ms (one per ${KEY_EVERY_MS} ms)`);
  console.log(`# combinations drawn ${runs} times (allowed ${allowed}: one per 100 ms); one draw per keystroke would be ${typed.keys}`);
  console.log(`# keystroke to next frame: median ${f(at(typed.frames, 0.5))} ms, p95 ${f(at(typed.frames, 0.95))} ms, worst ${f(Math.max(...typed.frames))} ms`);
  console.log(`# idle page, request to next frame: median ${f(at(idle, 0.5))} ms, worst ${f(Math.max(...idle))} ms`);
  console.log(`# keystroke timer late: median ${f(at(typed.lateness, 0.5))} ms, worst ${f(Math.max(...typed.lateness))} ms`);
  expect(runs >= 1 && runs <= allowed, `drawn ${runs} times, allowed ${allowed}`);
}, { timeoutMs: 600000 });

await run();
