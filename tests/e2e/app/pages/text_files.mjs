// Text files read by the pages in the real application, whatever their bytes: a file of NULs, of
// other control characters or of bytes that are no UTF-8 is refused as no text file, at once and
// in the page's words where a task table is opened; text, lines and text in Chinese are read. What a
// read costs is measured in the application's process and in its web view's process (the peak
// resident memory above what each held before the read) and must stay within a small multiple
// of the file's size: a file of NULs used to cost 25 times its size.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../harness.mjs';
import { appProcesses, memory, resetPeak } from '../memory.mjs';
import { createSuite, expect } from '../suite.mjs';
import { toolkit } from '../toolkit.mjs';

const { h, test, run } = createSuite();
const kit = toolkit(h);
const show = (v) => JSON.stringify(v);

const toLanding = () => kit.toComposeLanding();

const MIB = 1024 * 1024;
const SIZE = 32 * MIB;

/** `lead` (bytes), then `unit` repeated up to `size` bytes in all. */
const bytes = (unit, size, lead = Buffer.alloc(0)) => Buffer.concat([lead, Buffer.alloc(size - lead.length, unit)]);

/** Every control character a text file does not hold (all but tab, line feed, form feed, carriage return). */
const controls = Buffer.from([...Array(32).keys()].filter((c) => ![9, 10, 12, 13].includes(c)));

// name, bytes, and what the page gets: the refusal's text, or the text's length and its first
// characters. `app` and `web`: the most each process may grow, in sizes of the file (a file of
// NULs used to cost 28 and 18 times its size; letters about 7 times in the application). Lines of
// quotes, tabs and line ends travel escaped: the web view holds the escaped answer, the buffer
// that grows by doubling while the escapes are read, and the text made from it, at once, which
// comes to about 4.1 times the file where letters take 2 (seen at 131 MB for 32 MiB); they are
// allowed 5.
const line = '\t{"key": "a line of text, as long as most, with a quote"}\r\n';
const notText = (why) => `not a text file: ${why}`;
const cases = [
  { name: 'nul.mrvtl', data: bytes(0, SIZE), refusal: notText('it holds control characters (the first, 0x00, at byte 0)'), app: 1.5, web: 1 },
  { name: 'control.mrvtl', data: bytes(controls, SIZE, Buffer.from('x'.repeat(1000))), refusal: notText('it holds control characters (the first, 0x00, at byte 1000)'), app: 1.5, web: 1 },
  { name: 'escape.mrvtl', data: bytes('\x1b[0m', SIZE), refusal: notText('it holds control characters (the first, 0x1B, at byte 0)'), app: 1.5, web: 1 },
  { name: 'not-utf8.mrvtl', data: bytes(0xff, SIZE), refusal: notText('it is not UTF-8 (the first byte that is no UTF-8, 0xFF, at byte 0)'), app: 1.5, web: 1 },
  { name: 'latin1.mrvtl', data: bytes('a', SIZE, Buffer.from('caf\xe9', 'latin1')), refusal: notText('it is not UTF-8 (the first byte that is no UTF-8, 0xE9, at byte 3)'), app: 1.5, web: 1 },
  { name: 'letters.mrvtl', data: bytes('a', SIZE), length: SIZE, head: 'aaaa', app: 8, web: 4 },
  { name: 'lines.mrvtl', data: bytes(line, SIZE - (SIZE % line.length)), length: SIZE - (SIZE % line.length), head: '\t{"k', app: 8, web: 5 },
  { name: 'chinese.mrvtl', data: bytes('任务表', SIZE - (SIZE % 9)), length: (SIZE - (SIZE % 9)) / 3, head: '任务表任', app: 8, web: 4 }
];

let folder;

test('files of NULs, control characters or bytes that are no UTF-8 are refused, text is read, each at a bounded cost', async () => {
  folder = join(h.home, 'texts');
  mkdirSync(folder, { recursive: true });
  for (const c of cases) writeFileSync(join(folder, c.name), c.data);
  await toLanding();
  // The folder is open to the pages' file access, as an export folder is.
  await kit.setExportFolder(folder);
  await h.driver.manage().setTimeouts({ script: 120000 });
  const { app, web } = appProcesses(h);
  expect(app && web, `processes: ${show({ app, web })}`);
  for (const c of cases) {
    // Settled first: what the last read left is given back before this one is measured.
    await h.page(`setTimeout(() => done(true), 300)`);
    const before = { app: memory(app).rss, web: memory(web).rss };
    expect(resetPeak(app) && resetPeak(web), 'the peak resident memory cannot be set back');
    const got = await h.page(
      `window.__MORVANE__.invoke('plugin:fs|read_text_file', { path: arguments[0] }).then(
         (t) => done({ ok: true, length: t.length, head: t.slice(0, 4) }),
         (e) => done({ ok: false, error: String(e) }));`,
      join(folder, c.name)
    );
    const grew = { app: memory(app).peak - before.app, web: memory(web).peak - before.web };
    const sizeMb = c.data.length / MIB;
    console.log(`#   ${c.name} ${sizeMb} MiB: ${got.ok ? 'read' : 'refused'}, application +${grew.app} MB, web view +${grew.web} MB`);
    if (c.refusal) {
      expect(!got.ok && got.error === `failed to read file ${join(folder, c.name)}: ${c.refusal}`,
        `${c.name}: ${show(got)}`);
    } else {
      expect(got.ok && got.length === c.length && got.head === c.head, `${c.name}: ${show({ ...got, want: c.length })}`);
    }
    expect(grew.app <= c.app * sizeMb && grew.web <= c.web * sizeMb,
      `${c.name}: the application grew ${grew.app} MB (at most ${c.app * sizeMb}), the web view ${grew.web} MB (at most ${c.web * sizeMb})`);
  }
}, { timeoutMs: 300000 });

// The task-table reader tells a file that is no text in its own words, at once.
test('a task table of NULs, control characters or bytes that are no UTF-8 cannot be read, in the page\'s words', async () => {
  await toLanding();
  await kit.captureAlerts();
  for (const name of ['nul.mrvtl', 'control.mrvtl', 'not-utf8.mrvtl']) {
    await kit.answerOpenDialog([join(folder, name)]);
    await (await kit.first('[data-open-table]')).click();
    const shown = await waitFor('the page\'s message', async () => {
      const a = await kit.takeAlerts();
      return a.length ? a : null;
    }, 30000, 100);
    expect(shown.length === 1 && shown[0].startsWith(`无法读取任务表「${name}」`), `${name}: ${show(shown)}`);
  }
}, { timeoutMs: 120000 });

await run();
