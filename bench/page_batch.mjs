// Page overhead of a batch: 20 small videos delivered through the frame-size page (import
// by drop, export into a folder, until the export-success dialog opens) against the same
// 20 jobs sent straight over WebSocket from the same web view, one after another. Each
// side runs BENCH_ROUNDS times, alternating, and the best time of each counts.
//
//   node bench/page_batch.mjs --app <build>/Morvane
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../tests/e2e/app/harness.mjs';
import { createSuite, expect } from '../tests/e2e/app/suite.mjs';
import { makeVideo, toolkit } from '../tests/e2e/app/toolkit.mjs';

const FILES = 20;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 2);
const { h, test, run } = createSuite();
const kit = toolkit(h);

test('page batch against direct jobs', async () => {
  const media = join(h.home, 'bench-media');
  for (let i = 0; i < FILES; i++) makeVideo(h.env, join(media, `clip ${String(i).padStart(2, '0')}.mp4`), { size: `${160 + 2 * i}x90`, seconds: 0.4 }); // distinct: no duplicates
  await h.driver.manage().setTimeouts({ script: 600000 });
  await kit.openTool('modify_dimension');
  await kit.drop([media]);
  await kit.waitTasks(FILES, 60000);
  await (await kit.first('[data-size="960x540"] input')).click();
  await (await kit.first('[data-radio-value="black"] input')).click();

  // The records for the direct jobs: one import on the same route (the page's records are
  // not held by it, so no duplicate check meets them).
  const origin = await h.page(`done(window.__morvaneAutomation.mediaServiceOrigin())`);
  expect(origin, 'no media service origin');
  const job = `
    const job = (route, request) => new Promise((resolve, reject) => {
      const ws = new WebSocket(arguments[0] + route);
      ws.onopen = () => ws.send(JSON.stringify(request));
      ws.onerror = () => reject(new Error('socket error'));
      ws.onmessage = (m) => {
        const e = JSON.parse(m.data);
        if (e.event === 'success') { ws.close(); resolve(e.payload); }
        else if (e.event === 'error') { ws.close(); reject(new Error(JSON.stringify(e.payload))); }
      };
    });`;
  const ids = await h.page(
    `${job}
     job('/modify/dimension/create-assets', { paths: [arguments[1]], importedAssetIds: [] })
       .then((p) => done(p.assets.map((a) => a.id)), (e) => done({ err: String(e) }));`,
    origin,
    media
  );
  expect(Array.isArray(ids) && ids.length === FILES, `direct import: ${JSON.stringify(ids)}`);

  const pageRun = async (out) => {
    mkdirSync(out, { recursive: true });
    await kit.setExportFolder(out);
    await (await kit.first('[data-export]')).click();
    await waitFor('the export dialog', () => kit.visible('#export-dialog'), 5000);
    await (await kit.first('#export-dialog input[name="output-mode"][value="flat"]')).click();
    const ms = await h.page(`
      const start = performance.now();
      const seen = () => document.getElementById('export-success');
      const obs = new MutationObserver(() => { if (seen()) { obs.disconnect(); done(performance.now() - start); } });
      obs.observe(document.body, { childList: true, subtree: true });
      document.querySelector('#export-dialog [data-start-export]').click();`);
    const text = await kit.exportSuccess(5000);
    expect(!text.includes('失败'), `page batch: ${text}`);
    return ms;
  };
  const directRun = async (out) => {
    mkdirSync(out, { recursive: true });
    const ms = await h.page(
      `${job}
       (async () => {
         const start = performance.now();
         for (const assetId of arguments[1])
           await job('/modify/dimension/deliver-media', { outputDirPath: arguments[2], assetId, width: 960, height: 540, blur: false, crop: false });
         return performance.now() - start;
       })().then(done, (e) => done({ err: String(e) }));`,
      origin,
      ids,
      out
    );
    expect(typeof ms === 'number', `direct jobs: ${JSON.stringify(ms)}`);
    return ms;
  };

  const page = [];
  const direct = [];
  for (let r = 0; r < ROUNDS; r++) {
    page.push(await pageRun(join(h.home, `out-page-${r}`)));
    direct.push(await directRun(join(h.home, `out-direct-${r}`)));
  }
  const bestPage = Math.min(...page);
  const bestDirect = Math.min(...direct);
  const ratio = bestPage / bestDirect;
  console.log(`# ${FILES} files, ${ROUNDS} rounds; page ${page.map((m) => m.toFixed(0)).join(', ')} ms; direct ${direct.map((m) => m.toFixed(0)).join(', ')} ms`);
  console.log(`# best: page ${bestPage.toFixed(0)} ms, direct ${bestDirect.toFixed(0)} ms, ratio ${ratio.toFixed(3)} (target ≤ 1.05)`);
  expect(ratio <= 1.05, `ratio ${ratio.toFixed(3)} above 1.05`);
}, { timeoutMs: 1200000 });

await run();
