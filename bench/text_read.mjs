// Reading text files through the pages' read_text_file in the real application: a file of
// letters, of text lines, of Chinese text and of NULs, TEXT_READ_MIB (default 100) MiB each.
// Measured for each: the time from the page's call until it holds the text (or the refusal),
// best of BENCH_ROUNDS (default 2), and the peak resident memory of the application and of its
// web view's process during the read (the peak is set back before each read), with what each
// held before it. TEXT_READ_ONLY (e.g. "letters,nul") reads only those.
//
//   node bench/text_read.mjs --app <build>/Morvane
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../tests/e2e/app/harness.mjs';
import { appProcesses, memory, resetPeak } from '../tests/e2e/app/memory.mjs';
import { createSuite, expect } from '../tests/e2e/app/suite.mjs';
import { toolkit } from '../tests/e2e/app/toolkit.mjs';

const MIB = 1024 * 1024;
const SIZE = Number(process.env.TEXT_READ_MIB || 100) * MIB;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 2);
const { h, test, run } = createSuite();
const kit = toolkit(h);

const fill = (unit) => {
  const n = Buffer.byteLength(unit);
  return Buffer.alloc(SIZE - (SIZE % n), unit);
};
const only = process.env.TEXT_READ_ONLY ? process.env.TEXT_READ_ONLY.split(',') : null;
const files = [
  ['letters', () => fill('a')],
  ['lines', () => fill('\t{"key": "a line of text, as long as most, with a quote"}\r\n')],
  ['chinese', () => fill('任务表')],
  ['nul', () => Buffer.alloc(SIZE)]
].filter(([name]) => !only || only.includes(name));

test(`reading ${SIZE / MIB} MiB text files`, async () => {
  const folder = join(h.home, 'bench-texts');
  mkdirSync(folder, { recursive: true });
  for (const [name, data] of files) writeFileSync(join(folder, `${name}.mrvtl`), data());
  await kit.openTool('concat_random', { tab: 0 });
  await waitFor('the landing page', () => kit.first('[data-landing]'), 15000);
  await kit.setExportFolder(folder);
  await h.driver.manage().setTimeouts({ script: 600000 });
  const { app, web } = appProcesses(h);
  expect(app && web, 'no application processes');
  for (const [name] of files) {
    let best = Infinity;
    let line = '';
    let result = '';
    for (let round = 0; round < ROUNDS; round++) {
      await h.page(`setTimeout(() => done(true), 500)`);
      const before = { app: memory(app).rss, web: memory(web).rss };
      resetPeak(app);
      resetPeak(web);
      const got = await h.page(
        `const t0 = performance.now();
         window.__MORVANE__.invoke('plugin:fs|read_text_file', { path: arguments[0] }).then(
           (t) => done({ ok: true, ms: performance.now() - t0, length: t.length }),
           (e) => done({ ok: false, ms: performance.now() - t0, error: String(e).slice(0, 120) }));`,
        join(folder, `${name}.mrvtl`)
      );
      const after = { app: memory(app).peak, web: memory(web).peak };
      // The time of the best round; the memory of the first (later rounds reuse what it left).
      if (round === 0)
        line = `application peak ${after.app} MB (held ${before.app} MB before), web view peak ${after.web} MB (held ${before.web} MB before)`;
      if (got.ms < best) {
        best = got.ms;
        result = got.ok ? `read ${got.length} characters` : `refused (${got.error})`;
      }
    }
    console.log(`# ${name}: ${result} in ${(best / 1000).toFixed(2)} s; ${line}`);
  }
}, { timeoutMs: 1800000 });

await run();
