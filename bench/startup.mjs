// Start of the real application (WebKitGTK under Xvfb) to the home page drawn, and where
// the time goes: the program's own start until the web view begins to load the page, the
// page's load, the update check until the media service is spawned, the service's start
// until the home content is in the page, and the frames until it is on screen. Each start
// is a fresh program (a new WebDriver session); the update check is answered by the local
// stand-in ("no update").
// The first start meets a new home folder: no caches yet (WebKit's, and the graphics
// driver's shader cache, which under Xvfb's software GL costs a second or more), which it
// builds as a user's very first start does. Every later start finds them, as a user's
// every other start does. Both are reported; the target is about the later ones: median
// start to home page drawn at most 1.5 s.
//
//   node bench/startup.mjs --app <build>/Morvane
// STARTUP_ROUNDS (default 7) sets the number of starts after the first.
import { readFileSync } from 'node:fs';
import { os } from './startup_os.mjs';
import { sleep } from '../tests/e2e/app/harness.mjs';
import { createSuite, expect } from '../tests/e2e/app/suite.mjs';

const ROUNDS = Number(process.env.STARTUP_ROUNDS || 7);
const { h, test, run } = createSuite();

/** When the process started, in milliseconds since the epoch (10 ms steps). */
function startedAt(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return os.bootTimeMs + (Number(fields[19]) * 1000) / os.clockTicks;
}

// Waits in the page for the home content and the frame that shows it; answers the page's
// own times (milliseconds since the epoch).
const HOME_DRAWN = `
  const wait = () => {
    if (document.getElementById('home-content')) {
      const shown = performance.timeOrigin + performance.now();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const origin = performance.timeOrigin;
        done({ origin, domReady: origin + (nav ? nav.domContentLoadedEventEnd : 0),
               loaded: origin + (nav ? nav.loadEventEnd : 0), shown, drawn: origin + performance.now() });
      }));
    } else {
      setTimeout(wait, 5);
    }
  };
  wait();`;

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

test(`a first start and ${ROUNDS} later starts to the home page drawn`, async () => {
  const rows = [];
  for (let round = 0; round <= ROUNDS; round++) {
    if (round > 0) await h.restartApp();
    await h.driver.manage().setTimeouts({ script: 60000 });
    const page = await h.page(HOME_DRAWN);
    const [app] = h.pidsNamed('Morvane');
    const [service] = h.pidsNamed('vellmark');
    expect(app && service, 'no application or media service process');
    const t0 = startedAt(app);
    const spawned = startedAt(service);
    rows.push({
      total: page.drawn - t0,
      program: page.origin - t0,
      page: page.loaded - page.origin,
      check: spawned - page.loaded,
      service: page.shown - spawned,
      draw: page.drawn - page.shown
    });
    await sleep(300);
  }
  const show = (v) => `${v.toFixed(0).padStart(6)}`;
  console.log('#  round   total  program→page  page load  check→spawn  service→shown  shown→drawn   (ms)');
  const line = (label, r) =>
    console.log(`#  ${label.padStart(6)} ${show(r.total)} ${show(r.program)}       ${show(r.page)}    ${show(r.check)}      ${show(r.service)}       ${show(r.draw)}`);
  rows.forEach((r, i) => line(i === 0 ? 'first' : String(i), r));
  const later = rows.slice(1);
  const m = (k) => median(later.map((r) => r[k]));
  line('median', { total: m('total'), program: m('program'), page: m('page'), check: m('check'), service: m('service'), draw: m('draw') });
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`# first start (no caches) to home page drawn: ${rows[0].total.toFixed(0)} ms`);
  console.log(`# start to home page drawn: median ${m('total').toFixed(0)} ms over ${ROUNDS} later starts (target 1500 ms); load average ${load}`);
}, { timeoutMs: 60000 * (ROUNDS + 1) });

run();
