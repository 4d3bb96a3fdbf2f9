// Answers that reach the page long after its previous message, in the real application
// (the tests' own build, which has the command "e2e_answer_later"): the web view drops the
// JavaScript context it keeps for the pages' messages after some ten seconds without use,
// and an answer made in the dropped one broke the allocator (a crash at the next equal
// answer). Each answer must arrive exactly as the command wrote it, and the application
// must live on.
//
//   node late_answers.mjs --app <build>/tests/e2e/app/testbuild/Morvane [--out <folder>]
import { sleep, waitFor } from './harness.mjs';
import { createSuite, expect } from './suite.mjs';

const { h, test, run } = createSuite();
const show = (v) => JSON.stringify(v);

const homeContent = (timeoutMs = 40000) =>
  waitFor('the home page', async () => {
    const found = await h.driver.findElements(h.selenium.By.id('home-content'));
    return found.length ? found[0] : null;
  }, timeoutMs, 200);

// The application's process is still there (not ended, not a zombie).
function alive() {
  const [pid] = h.pidsNamed('Morvane');
  return pid !== undefined;
}

// One call of the test command in the page: { ok: JSON text of the value } or { err }.
// `check` compares the value with `value.repeat(repeat)` in the page (large texts do not
// go through WebDriver).
const answerLater = (value, delayMs, repeat) =>
  h.page(
    `const [value, delayMs, repeat] = arguments;
     const args = repeat ? { value, delayMs, repeat } : { value, delayMs };
     window.__MORVANE__.invoke('e2e_answer_later', args).then(
       (v) => done(repeat ? { same: v === value.repeat(repeat), length: typeof v === 'string' ? v.length : -1 } : { ok: JSON.stringify(v) }),
       (e) => done({ err: typeof e === 'string' ? e : 'not a text: ' + String(e) }));`,
    value,
    delayMs,
    repeat || 0
  );

// The web service's stand-in holds the first update request back for 20 s: the page's first
// attempt gives up after 15 s and its second one, answered at once, lets the start go on;
// the first answer comes to a page that has moved on.
test('a start whose update check is answered 20 s late reaches the home page and lives on', async () => {
  process.env.STANDIN_UPDATE_DELAY_MS = '20000';
  const started = Date.now();
  try {
    await h.restartApp();
    await homeContent(90000);
  } finally {
    delete process.env.STANDIN_UPDATE_DELAY_MS;
  }
  // Past the late answer, a few plain answers more.
  await sleep(Math.max(0, started + 26000 - Date.now()));
  for (let i = 0; i < 3; i++) {
    const r = await answerLater('null', 0);
    expect(r.ok === 'null', `answer ${i} after the late one: ${show(r)}`);
  }
  expect(alive(), 'the application ended');
  await homeContent();
}, { timeoutMs: 150000 });

// What the commands answer: the most common answer (null), objects whose keys keep their
// order, Chinese, the line separators, a NUL written as an escape, a text that looks like
// an answer's own envelope, and a large text. Each is answered after 12 s of silence and
// then again at once.
const ROUNDS = [
  { value: 'null' },
  { value: '{"z":1,"a":"章节 一\u2028二\u2029三","m":[true,null,-0.5],"é":{"b":2,"a":1}}' },
  { value: '"\u2028"' },
  { value: '{"ok":false,"error":"not the answer\'s own"}' },
  { value: '"\\u0000 a NUL as an escape"' },
  { value: '[]' },
  { value: 'null' },
  { value: '"第一行\\n\\"quoted\\" \\\\ line"' },
  { value: '{"ok":true,"value":null}' },
  // 16 M characters with Chinese and U+2028 all through.
  { value: '章节 一\u2028 "q" \\ x', repeat: 1 << 20 }
];

test('ten answers after 12 s of silence, each again at once with the same text: all intact, the application lives', async () => {
  await homeContent();
  await h.driver.manage().setTimeouts({ script: 180000 });
  const wrong = [];
  for (const [i, round] of ROUNDS.entries()) {
    const late = await answerLater(round.value, 12000, round.repeat);
    const again = await answerLater(round.value, 0, round.repeat);
    const good = (r) => (round.repeat ? r.same === true : r.ok === round.value);
    if (!good(late) || !good(again)) wrong.push(`round ${i}: late ${show(late)}, again ${show(again)}`);
    expect(alive(), `the application ended in round ${i} (${wrong.join('; ')})`);
    console.log(`#   round ${i}: ${good(late) && good(again) ? 'intact' : 'WRONG'}`);
  }
  expect(wrong.length === 0, wrong.join('; '));
  await h.driver.manage().setTimeouts({ script: 20000 });
}, { timeoutMs: 420000 });

test('answers that are not JSON are refused with one text; a command\'s failure text arrives as it is', async () => {
  for (const [value, expected] of [
    ['"x\u0000y"', 'the command answered invalid JSON'],
    ['{"a":', 'the command answered invalid JSON'],
    ['', null] // an empty answer is null
  ]) {
    const r = await answerLater(value, 0);
    if (expected === null) expect(r.ok === 'null', `${show(value)}: ${show(r)}`);
    else expect(r.err === expected, `${show(value)}: ${show(r)}`);
  }
  const refused = await h.page(
    `window.__MORVANE__.invoke('e2e_answer_later', { value: 1 }).then((v) => done({ ok: v }), (e) => done({ err: e }));`
  );
  expect(refused.err === 'e2e_answer_later: expected {value: text, delayMs: number, repeat?: count} or {fail: text, delayMs: number}',
    `failure: ${show(refused)}`);
  // Failure texts as the command wrote them, also late and with what JSON must escape.
  for (const [text, delayMs] of [['章节\u2028一 "q" \\ 失败', 0], ['章节\u2028一 "q" \\ 失败', 12000], ['', 0]]) {
    const r = await h.page(
      `window.__MORVANE__.invoke('e2e_answer_later', { fail: arguments[0], delayMs: arguments[1] })
         .then((v) => done({ ok: v }), (e) => done({ err: e, type: typeof e }));`,
      text,
      delayMs
    );
    expect(r.type === 'string' && r.err === text, `failure ${show(text)} after ${delayMs} ms: ${show(r)}`);
  }
  expect(alive(), 'the application ended');
});

await run();
