// A task table of 9,999 items in the real application: a working folder of
// COMPOSE_TABLE_CHAPTERS (20) chapters × 10 small videos, 3 picked per chapter at the highest
// usage, is dropped on the 章节混剪 landing page and written as a task table; "现在导出" reads
// it back onto the task-table page. Measured: the table's size, the time from "导出任务表"
// until the page says it was written and from "现在导出" until its 9,999 rows are shown,
// the steps the pages time within them (drawing, JSON text, encipher, write; read, decipher,
// parse, media check), and the peak resident memory of the web view's process and of the
// application in each step (the peak is set back before each step).
//
//   node bench/compose_table.mjs --app <build>/Morvane
import { copyFileSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, waitFor } from '../tests/e2e/app/harness.mjs';
import { createSuite, expect } from '../tests/e2e/app/suite.mjs';
import { makeVideo, toolkit } from '../tests/e2e/app/toolkit.mjs';

const CHAPTERS = Number(process.env.COMPOSE_TABLE_CHAPTERS || 20);
const VIDEOS = 10;
const PICK = 3;
const { h, test, run } = createSuite();
const kit = toolkit(h);
const By = () => h.selenium.By;

function descendants(pid) {
  const parents = new Map();
  for (const n of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      parents.set(Number(n), Number(readFileSync(`/proc/${n}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')[1]));
    } catch {
      /* gone */
    }
  }
  const out = [];
  const walk = (p) => {
    for (const [c, parent] of parents) if (parent === p) (out.push(c), walk(c));
  };
  walk(pid);
  return out;
}
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};
function memory(pid) {
  const s = readFileSync(`/proc/${pid}/status`, 'utf8');
  const mb = (key) => Math.round(Number((new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(s) || [])[1]) / 1024);
  return `${mb('VmHWM')} MB peak, ${mb('VmRSS')} MB now`;
}
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');
// The steps the pages timed ("task table: …" in the performance timeline), then cleared.
async function steps() {
  const list = await h.page(`const m = performance.getEntriesByType('measure').filter((e) => e.name.startsWith('task table: '));
    performance.clearMeasures();
    done(m.map((e) => e.name.slice(12) + ' ' + (e.duration / 1000).toFixed(1) + ' s').join(', '));`);
  return list ? ` (${list})` : '';
}

test(`a task table of 9,999 items from ${CHAPTERS} chapters`, async () => {
  const folder = join(h.home, 'bench-table');
  const videos = Array.from({ length: VIDEOS }, (_, v) =>
    makeVideo(h.env, join(h.home, 'bench-videos', `v${v}.mp4`), { size: `${160 + 2 * v}x90`, seconds: 0.3, audio: false })
  );
  const names = Array.from({ length: CHAPTERS }, (_, c) => `第${c + 1}章 片段`);
  for (const name of names) {
    mkdirSync(join(folder, name), { recursive: true });
    videos.forEach((v, i) => copyFileSync(v, join(folder, name, `镜头 ${i + 1}.mp4`)));
  }
  const exportsDir = join(h.home, 'bench-exports');
  await h.driver.manage().setTimeouts({ script: 600000 });
  await kit.openTool('concat_random', { tab: 0 });
  await kit.setExportFolder(exportsDir);
  await kit.drop([folder]);
  await waitFor('the chapters', async () => {
    const n = await h.page(`done([...document.querySelectorAll('[data-chapter]')].filter((e) => /\\b${VIDEOS}\\b/.test(e.textContent)).length)`);
    return n === CHAPTERS ? true : null;
  }, 1500000, 1000);
  for (const name of names) {
    await h.page(`document.querySelector(arguments[0]).scrollIntoView(); done();`, `[data-chapter="${name}"]`);
    await (await kit.first(`[data-chapter="${name}"]`)).click();
    const field = await waitFor('the pick count', () => kit.first('#pick-count'), 5000);
    await field.clear();
    await field.sendKeys(String(PICK), h.selenium.Key.TAB);
    await (await kit.first('[data-usage-max]')).click();
  }
  await (await kit.first('[data-export]')).click();
  const dialog = await waitFor('the export dialog', () => kit.visible('#compose-export-dialog'), 20000);
  await waitFor('9999 estimated', async () => ((await (await dialog.findElement(By().css('[data-estimated-count]'))).getText()) === '9999' ? true : null), 20000);

  const [app] = h.pidsNamed('Morvane');
  const web = descendants(app).find((p) => comm(p) === 'WebKitWebProces');
  expect(web, 'no web process');
  console.log(`before writing: web view ${memory(web)}; application ${memory(app)}`);
  resetPeak(web);
  resetPeak(app);
  let t0 = Date.now();
  await (await dialog.findElement(By().css('[data-deliver-table]'))).click();
  const question = await waitFor('the table written', async () => {
    for (const d of await h.driver.findElements(By().css('#alert-confirm'))) if ((await d.getText()).includes('已成功导出任务表')) return d;
    return null;
  }, 600000, 200);
  const writeMs = Date.now() - t0;
  const table = join(exportsDir, readdirSync(exportsDir).find((f) => f.endsWith('.mrvtl')));
  console.log(`written: ${(statSync(table).size / 1e6).toFixed(1)} MB in ${(writeMs / 1000).toFixed(1)} s${await steps()}; web view ${memory(web)}; application ${memory(app)}`);

  await sleep(2000);
  resetPeak(web);
  resetPeak(app);
  t0 = Date.now();
  await (await question.findElement(By().xpath(".//button[normalize-space()='现在导出']"))).click();
  await waitFor('9,999 rows', async () => ((await h.page(`done(document.querySelectorAll('[data-row]').length)`)) === 9999 ? true : null), 600000, 300);
  const reopenMs = Date.now() - t0;
  console.log(`reopened: 9,999 rows in ${(reopenMs / 1000).toFixed(1)} s${await steps()}; web view ${memory(web)}; application ${memory(app)}`);
}, { timeoutMs: 3000000 });

await run();
