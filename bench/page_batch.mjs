// Page overhead of the tool pages, in the real application:
// - a batch: 20 small videos delivered through the frame-size page (export into a folder,
//   until the export-success dialog opens) against the same 20 jobs sent straight over
//   WebSocket from the same web view, one after another;
// - an import: a dropped folder of 200 small videos until the 200 tasks are listed, against
//   the import route's own time for the same folder.
// Each side runs BENCH_ROUNDS times, alternating, and the best time of each counts.
//
//   node bench/page_batch.mjs --app <build>/Morvane
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../tests/e2e/app/harness.mjs';
import { createSuite, expect } from '../tests/e2e/app/suite.mjs';
import { directJobScript, makeVideo, toolkit } from '../tests/e2e/app/toolkit.mjs';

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
  const ids = await h.page(
    `${directJobScript}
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
      `${directJobScript}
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

test('import of a dropped folder of 200 files against the import route', async () => {
  const COUNT = 200;
  const media = join(h.home, 'bench-import');
  // Distinct files (no duplicates): the frame size differs from file to file.
  for (let i = 0; i < COUNT; i++)
    makeVideo(h.env, join(media, `v${String(i).padStart(3, '0')}.mp4`), { size: `${64 + 2 * (i % 100)}x${36 + 2 * Math.floor(i / 100)}`, seconds: 0.2, audio: false });
  await h.driver.manage().setTimeouts({ script: 600000 });
  const origin = await h.page(`done(window.__morvaneAutomation.mediaServiceOrigin())`);
  const pageRun = async () => {
    // Leave with the tasks (the page empties) and come back.
    if ((await kit.taskNames()).length > 0) {
      await (await kit.first('#header-return')).click();
      const confirm = await waitFor('the leave question', async () => {
        for (const d of await h.driver.findElements(h.selenium.By.css('[role="dialog"]')))
          if ((await d.getText()).includes('确定返回？')) return d;
        return null;
      }, 5000);
      await (await confirm.findElement(h.selenium.By.xpath(".//button[normalize-space()='确定']"))).click();
      await kit.openTool('modify_dimension');
    }
    await h.page(`window.__MORVANE__.invoke('allow_asset_scope', { path: arguments[0] }).then(() => done(1))`, media);
    return h.page(
      `const start = performance.now();
       const count = () => document.querySelectorAll('[data-task-id]').length;
       const obs = new MutationObserver(() => { if (count() === arguments[1]) { obs.disconnect(); done(performance.now() - start); } });
       obs.observe(document.body, { childList: true, subtree: true });
       window.__MORVANE__.__emit('morvane://drag-drop', { paths: [arguments[0]], position: { x: 400, y: 300 } });`,
      media,
      COUNT
    );
  };
  const directRun = () =>
    h.page(
      `const start = performance.now();
       const ws = new WebSocket(arguments[0] + '/modify/dimension/create-assets', window.__morvaneAutomation.mediaServiceProtocols());
       ws.onopen = () => ws.send(JSON.stringify({ paths: [arguments[1]], importedAssetIds: [] }));
       ws.onmessage = (m) => {
         const e = JSON.parse(m.data);
         if (e.event === 'success') { ws.close(); done(e.payload.assets.length === arguments[2] ? performance.now() - start : { err: 'count' }); }
         else if (e.event === 'error') { ws.close(); done({ err: m.data }); }
       };`,
      origin,
      media,
      COUNT
    );
  const page = [];
  const direct = [];
  for (let r = 0; r < ROUNDS; r++) {
    const d = await directRun();
    expect(typeof d === 'number', `direct import: ${JSON.stringify(d)}`);
    direct.push(d);
    page.push(await pageRun());
  }
  const ratio = Math.min(...page) / Math.min(...direct);
  console.log(`# ${COUNT} files, ${ROUNDS} rounds; page ${page.map((m) => m.toFixed(0)).join(', ')} ms; route ${direct.map((m) => m.toFixed(0)).join(', ')} ms`);
  console.log(`# best: page ${Math.min(...page).toFixed(0)} ms, route ${Math.min(...direct).toFixed(0)} ms, ratio ${ratio.toFixed(3)} (target ≤ 1.1)`);
  expect(ratio <= 1.1, `ratio ${ratio.toFixed(3)} above 1.1`);
}, { timeoutMs: 1200000 });

await run();
