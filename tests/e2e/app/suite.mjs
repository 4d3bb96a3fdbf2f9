// The runner of an end-to-end test file: the options, the web service's stand-in, the
// environment (harness.mjs), the tests in order with a screenshot of each failure, and the
// clean-up, also when the run is interrupted.
//
//   node <file>.mjs --app <build>/Morvane [--out <folder for failure screenshots>]
//
// Exit status: 0 all passed, 1 a test failed, 77 skipped (application not built or a
// tool missing on this machine).
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { Harness, Skip, SKIP, sleep } from './harness.mjs';
import { startStandin } from '../../standin/server.mjs';
import { DEFAULT_ACCOUNT_TOKEN } from '../../standin/subtitle.mjs';

export class Fail extends Error {}

export function expect(cond, message) {
  if (!cond) throw new Fail(message);
}

function option(name) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

/** A suite: `test(name, fn, { timeoutMs })` adds a test; `run()` runs them all and exits. */
export function createSuite() {
  const app = resolve(option('--app') || 'Morvane');
  const out = option('--out');
  const h = new Harness({ app });
  const tests = [];
  const test = (name, fn, { timeoutMs = 45000 } = {}) => tests.push({ name, fn, timeoutMs });

  let stopping = false;
  const interrupted = (sig) => {
    if (stopping) return;
    stopping = true;
    console.log(`# interrupted (${sig}): cleaning up`);
    h.killNow();
    process.exit(1);
  };

  async function screenshot(name) {
    if (!out || !h.driver) return;
    try {
      mkdirSync(out, { recursive: true });
      const file = join(out, `e2e-app-${name.replace(/[^a-z0-9]+/gi, '-').slice(0, 60)}.png`);
      writeFileSync(file, Buffer.from(await h.driver.takeScreenshot(), 'base64'));
      console.log(`#   screenshot: ${file}`);
    } catch (e) {
      console.log(`#   no screenshot: ${e.message}`);
    }
  }

  async function run() {
    process.on('SIGINT', () => interrupted('SIGINT'));
    process.on('SIGTERM', () => interrupted('SIGTERM'));
    process.on('exit', () => {
      if (!stopping) h.killNow();
    });
    let code = 0;
    // The maker's web service is stood in for by a local server (updates: none; no announcements).
    const standin = await startStandin();
    process.env.MORVANE_UPDATE_ENDPOINT = `http://127.0.0.1:${standin.port}/api/update/{{target}}/{{arch}}/{{current_version}}`;
    process.env.MORVANE_WEB_SERVICE_BASE = standin.base;
    process.env.MORVANE_PREVIEW_WEB_SERVICE_BASE = standin.base;
    process.env.fontStoreURL = `http://127.0.0.1:${standin.port}/api`;
    process.env.MORVANE_OBJECT_STORAGE_HOST = `http://127.0.0.1:${standin.port}`;
    process.env.MORVANE_ACCOUNT_TOKEN = DEFAULT_ACCOUNT_TOKEN;
    try {
      try {
        await h.start();
      } catch (e) {
        if (e instanceof Skip) {
          console.log(`SKIP: ${e.message}`);
          code = SKIP;
        } else {
          console.log(`FAIL: the environment did not start: ${e.stack || e}`);
          for (const c of h.children) if (c.output()) console.log(`# ${c.spawnfile}:\n${c.output().slice(-2000)}`);
          code = 1;
        }
      }
      if (code === 0) {
        let failed = 0;
        for (const t of tests) {
          const started = Date.now();
          try {
            await Promise.race([
              t.fn(),
              sleep(t.timeoutMs).then(() => {
                throw new Error('test timed out');
              })
            ]);
            console.log(`ok - ${t.name} (${Date.now() - started} ms)`);
          } catch (e) {
            if (e instanceof Skip) {
              console.log(`skip - ${t.name}: ${e.message}`);
            } else {
              failed++;
              console.log(`FAIL - ${t.name}: ${e instanceof Fail ? e.message : e.stack || e}`);
              await screenshot(t.name);
            }
          }
        }
        code = failed ? 1 : 0;
        if (failed) {
          const output = h.driverProcess?.output() || '';
          if (output) console.log(`# driver and application output (last part):\n${output.slice(-3000)}`);
        }
      }
    } finally {
      stopping = true;
      await h.stop();
      await standin.close();
    }
    process.exit(code);
  }

  return { app, out, h, test, run };
}
