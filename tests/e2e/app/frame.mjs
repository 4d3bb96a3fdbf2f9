// End-to-end tests of the page frame: the announcements dialog, the progress dialogs, the
// stacking of dialogs and the paths the router shows. Screenshots go to out/ at the top of
// the working copy, to be looked at.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { sleep, waitFor } from './harness.mjs';

const shots = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'out');

/** Runs `fn` while the web service's stand-in lists current announcements of these names. */
export async function withAnnouncements(names, fn) {
  const base = process.env.MORVANE_WEB_SERVICE_BASE;
  const dir = mkdtempSync(join(tmpdir(), 'morvane-news-'));
  const day = 86400000;
  const list = names.map((name) => ({
    permalink: `${base}/news/${name}`,
    publishDate: new Date(Date.now() - day).toISOString(),
    expiryDate: new Date(Date.now() + day).toISOString()
  }));
  writeFileSync(join(dir, 'news.json'), JSON.stringify(list));
  process.env.STANDIN_NEWS_FILE = join(dir, 'news.json');
  try {
    return await fn();
  } finally {
    delete process.env.STANDIN_NEWS_FILE;
    rmSync(dir, { recursive: true, force: true });
  }
}

/** The id of the dialog panel on top at the centre of the element `selector` finds. */
export function dialogOnTopAt(h, selector) {
  return h.page(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
     done(hit && hit.closest('[role="dialog"]') ? hit.closest('[role="dialog"]').id : null);`,
    selector
  );
}

/** Registers the frame's tests with `test`; `expect(cond, message)` fails a test. */
export function frameTests({ h, test, expect, homeContent }) {
  const byId = async (id, what = id, timeoutMs = 10000) => {
    const { By } = h.selenium;
    return waitFor(what, async () => (await h.driver.findElements(By.id(id)))[0] || null, timeoutMs, 100);
  };
  const rect = (selector) =>
    h.page(
      `const e = document.querySelector(arguments[0]);
       if (!e) return done(null);
       const r = e.getBoundingClientRect();
       done({ x: r.x, y: r.y, width: r.width, height: r.height, vw: innerWidth, vh: innerHeight });`,
      selector
    );
  const shot = async (name) => {
    mkdirSync(shots, { recursive: true });
    await sleep(300); // transitions and fonts settle
    writeFileSync(join(shots, `${name}.png`), Buffer.from(await h.driver.takeScreenshot(), 'base64'));
  };
  const hook = (body, ...args) =>
    h.page(
      `const args = arguments[0];
       waitHook();
       function waitHook(n = 0) {
         if (window.__morvaneAutomation) return run();
         if (n > 100) return done({ error: 'no automation hook' });
         setTimeout(() => waitHook(n + 1), 50);
       }
       function run() { try { const v = (${body})(window.__morvaneAutomation, ...args); done({ ok: v ?? null }); } catch (e) { done({ error: String(e) }); } }`,
      args
    );

  test('the announcements dialog shows each page in its frame at 80% of the window; 下一条公告 follows the frames', async () => {
    const { By } = h.selenium;
    await withAnnouncements(['first', 'second'], async () => {
      await h.driver.get('app://localhost/');
      await homeContent();
      await byId('news-dialog', 'the announcements dialog');
      const next = await byId('news-next', '下一条公告');
      await waitFor('the first announcement to load', () => next.isEnabled(), 10000);

      const panel = await rect('#news-dialog');
      const frame = await rect('#news-dialog iframe');
      expect(Math.abs(panel.height - 0.8 * panel.vh) <= 2, `dialog ${panel.height} px high in a window of ${panel.vh}`);
      expect(panel.width > 800 && panel.width <= 1024, `dialog ${panel.width} px wide`);
      expect(frame.width === 768, `frame ${frame.width} px wide`);
      expect(frame.height >= 0.5 * panel.vh, `frame ${frame.height} px high in a window of ${panel.vh}`);
      const title = await h.page(
        `done(document.querySelector('#news-dialog iframe').contentDocument?.title ?? null)`
      );
      expect(title === null || title === '公告 first', `frame shows ${title}`);
      await shot('announcements');

      await next.click();
      await waitFor('the second announcement', async () => {
        const src = await h.driver.findElement(By.css('#news-dialog iframe')).getAttribute('src');
        return src.endsWith('/news/second');
      });
      // The last one has no "下一条公告".
      expect((await h.driver.findElements(By.id('news-next'))).length === 0, '下一条公告 on the last announcement');
      await h.driver.findElement(By.id('news-close')).click();
      await waitFor('the dialog to close', async () => (await h.driver.findElements(By.id('news-dialog'))).length === 0, 5000);
    });
  });

  test('both progress dialogs are 448 px wide, centred', async () => {
    await h.driver.get('app://localhost/');
    await homeContent();
    const progress = { name: '正在处理 示例视频.mp4', count: 2, progress: 0.45, totalCount: 3, totalProgress: 0.48 };
    expect(!(await hook((a, p) => a.progress(p), progress)).error, 'the automation hook');
    await byId('progress-dialog');
    const p = await rect('#progress-dialog');
    expect(p.width === 448, `progress dialog ${p.width} px wide in a window of ${p.vw}`);
    expect(Math.abs(p.x + p.width / 2 - p.vw / 2) <= 1, `progress dialog at x ${p.x}`);
    await shot('progress-dialog');
    await hook((a) => a.progress(null));

    await hook((a, b) => a.briefProgress(b), { name: '正在处理', count: 1, totalCount: 4 });
    await byId('brief-progress-dialog');
    const b = await rect('#brief-progress-dialog');
    expect(b.width === 448, `brief progress dialog ${b.width} px wide in a window of ${b.vw}`);
    await shot('brief-progress-dialog');
    await hook((a) => a.briefProgress(null));
  });

  test('a dialog that opens later lies above one that opened before it', async () => {
    await h.driver.get('app://localhost/clone-browsers');
    await byId('header-help', 'the clones page');
    // The progress dialog comes later in the document than the page's help dialog.
    await hook((a, p) => a.progress(p), { name: '正在处理', count: 1, progress: 0.5, totalCount: 2, totalProgress: 0.25 });
    await byId('progress-dialog');
    await h.page(`document.getElementById('header-help').click(); done();`);
    await byId('header-help-dialog', 'the help dialog');
    const top = await dialogOnTopAt(h, '#header-help-dialog');
    await shot('dialog-stacking');
    expect(top === 'header-help-dialog', `on top: ${top}`);
    await hook((a) => a.progress(null));
    await h.driver.get('app://localhost/');
    await homeContent();
  });

  test('a language segment is dropped before a path is matched; other unknown paths are 404', async () => {
    const { By } = h.selenium;
    for (const path of ['/zh', '/en']) {
      await h.driver.get(`app://localhost${path}`);
      await homeContent().catch(async (e) => {
        const status = await h.driver.findElements(By.id('error-status'));
        throw new Error(`${path}: ${status.length ? await status[0].getText() : e.message}`);
      });
    }
    await h.driver.get('app://localhost/en/clone-browsers');
    await byId('clone-list', '/en/clone-browsers: the clones page');

    for (const path of ['/foo/clone-browsers', '/en/foo']) {
      await h.driver.get(`app://localhost${path}`);
      const status = await (await byId('error-status', `${path}: the error page`)).getText();
      expect(status === '错误 404', `${path}: ${status}`);
      expect((await h.driver.findElements(By.id('clone-list'))).length === 0, `${path} shows the clones page`);
    }
    // The error page's emoji is drawn in colour (a colour emoji font is installed).
    const coloured = await h.page(`
      const c = document.createElement('canvas');
      c.width = c.height = 64;
      const g = c.getContext('2d');
      g.font = '48px sans-serif';
      g.textBaseline = 'top';
      g.fillStyle = '#000';
      g.fillText(arguments[0], 4, 4);
      const d = g.getImageData(0, 0, 64, 64).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) {
        if (d[i + 3] > 128 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) n++;
      }
      done(n);`, '📄');
    await shot('error-404');
    expect(coloured > 50, `the emoji has ${coloured} coloured pixels`);
    await h.driver.findElement(By.id('error-primary')).click();
    await homeContent();
  });
}
