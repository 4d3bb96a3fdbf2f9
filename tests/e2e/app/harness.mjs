// The end-to-end environment: a virtual display (Xvfb) with a window manager (openbox),
// WebKitWebDriver on a loopback port, and a WebDriver session that starts the real
// Morvane with "--automation". Everything started here is ended again, also when a
// test fails or the run is interrupted.
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  symlinkSync
} from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const pagesDir = join(here, '..', '..', '..', 'pages');

// The exit code that CTest reads as "skipped".
export const SKIP = 77;

export class Skip extends Error {}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function which(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (dir && existsSync(join(dir, name))) return join(dir, name);
  }
  return null;
}

export function loadSelenium() {
  const require = createRequire(join(pagesDir, 'package.json'));
  try {
    return require('selenium-webdriver');
  } catch {
    return null;
  }
}

// The least time any wait for the page or a process is given. A wait ends as soon as its
// value is there, so this costs a passing run nothing; it leaves room for a small machine
// (two cores) running media jobs beside the test, where one WebDriver round trip or a
// repaint can take a second or more and a wait of two or three seconds ran out.
export const LEAST_WAIT_MS = 10000;

export async function waitFor(what, fn, timeoutMs = 10000, stepMs = 100) {
  const end = Date.now() + Math.max(timeoutMs, LEAST_WAIT_MS);
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(stepMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Runs a program (argument vector, no shell) and collects its output; never throws.
// Whether a process has ended (or is a zombie), as /proc tells.
export function processGone(pid) {
  try {
    const state = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.[0];
    return state === 'Z' || state === 'X';
  } catch {
    return true;
  }
}

export function runSync(cmd, args, env, timeoutMs = 10000) {
  const r = spawnSync(cmd, args, { env, encoding: 'utf8', timeout: timeoutMs });
  return { code: r.status, signal: r.signal, stdout: r.stdout || '', stderr: r.stderr || '', error: r.error };
}

export class Harness {
  constructor({ app, log = console.log }) {
    this.app = app;
    this.log = log;
    this.marker = randomUUID(); // set in the environment of everything we start
    this.children = [];
    this.home = mkdtempSync(join(tmpdir(), 'morvane-e2e-'));
    this.env = null;
    this.driver = null;
    this.appCopy = null;
  }

  // Starts a child in its own process group so that it and its descendants can be ended.
  spawn(cmd, args, opts = {}) {
    const child = spawn(cmd, args, {
      env: opts.env || this.env || process.env,
      stdio: opts.stdio || ['ignore', 'pipe', 'pipe'],
      detached: true
    });
    child.on('error', (e) => this.log(`# ${cmd}: ${e.message}`));
    const name = opts.name || cmd;
    const keep = [];
    for (const s of [child.stdout, child.stderr]) {
      s?.setEncoding('utf8');
      s?.on('data', (d) => {
        keep.push(d);
        if (keep.length > 200) keep.shift();
        if (process.env.MORVANE_E2E_VERBOSE) process.stderr.write(`[${name}] ${d}`);
      });
    }
    child.output = () => keep.join('');
    child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    this.children.push(child);
    return child;
  }

  async start() {
    const xvfb = which('Xvfb');
    const driverBin = which('WebKitWebDriver');
    if (!existsSync(this.app)) throw new Skip(`no application at ${this.app} (not built)`);
    if (!xvfb) throw new Skip('Xvfb is not installed');
    if (!driverBin) throw new Skip('WebKitWebDriver is not installed (webkit2gtk-driver)');
    this.selenium = loadSelenium();
    if (!this.selenium) throw new Skip('selenium-webdriver is not installed (npm ci in pages/)');

    // Virtual display: Xvfb picks a free display number and writes it to fd 3.
    const x = (this.xvfb = this.spawn(xvfb, ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
      env: process.env,
      name: 'Xvfb'
    }));
    const display = await new Promise((resolve, reject) => {
      let buf = '';
      const t = setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
      x.stdio[3].setEncoding('utf8');
      x.stdio[3].on('data', (d) => {
        buf += d;
        if (buf.includes('\n')) {
          clearTimeout(t);
          resolve(':' + buf.trim());
        }
      });
      x.on('exit', () => reject(new Error(`Xvfb ended: ${x.output()}`)));
    });

    const xdg = (n) => join(this.home, n);
    // A runtime folder of its own (the single-instance socket) and a temporary folder of
    // its own (the media service's lock and address files): runs side by side on one
    // machine never meet each other's application or service.
    mkdirSync(xdg('runtime'), { mode: 0o700 });
    mkdirSync(xdg('tmp'));
    this.env = {
      ...process.env,
      DISPLAY: display,
      HOME: this.home,
      XDG_DATA_HOME: xdg('data'),
      XDG_CONFIG_HOME: xdg('config'),
      XDG_CACHE_HOME: xdg('cache'),
      XDG_RUNTIME_DIR: xdg('runtime'),
      TMPDIR: xdg('tmp'),
      NO_AT_BRIDGE: '1',
      GTK_A11Y: 'none',
      no_proxy: '127.0.0.1,localhost,::1',
      NO_PROXY: '127.0.0.1,localhost,::1',
      MORVANE_E2E_RUN: this.marker
    };

    // A window manager: focus, activation and maximising need one.
    const openbox = which('openbox');
    if (openbox) {
      this.spawn(openbox, ['--sm-disable'], { name: 'openbox' });
      await waitFor('the window manager', () => this.xdotool(['getactivewindow']).code !== null, 5000).catch(() => {});
    }

    this.appCopy = this.prepareAppFolder();

    const port = await freePort();
    this.driverProcess = this.spawn(driverBin, [`--port=${port}`, '--host=127.0.0.1'], { name: 'WebKitWebDriver' });
    const url = `http://127.0.0.1:${port}`;
    await waitFor('WebKitWebDriver', async () => (await fetch(`${url}/status`)).ok, 10000);

    this.driverUrl = url;
    return this.session();
  }

  // The application takes its side programs and resources from its own folder: the media
  // service ("vellmark"), the prober ("ffprobe") and the DaVinci Resolve helper script
  // ("utils.lua"). The sessions start a copy of the built program in a folder of the test
  // home, with the built media service and the system's ffprobe linked beside it and the
  // script copied there; the build folder stays as it was built.
  prepareAppFolder() {
    const dir = join(this.home, 'app');
    mkdirSync(dir, { recursive: true });
    const copy = join(dir, basename(this.app));
    copyFileSync(this.app, copy);
    chmodSync(copy, 0o755);
    const service = join(dirname(this.app), 'vellmark');
    if (existsSync(service)) symlinkSync(service, join(dir, 'vellmark'));
    const script = join(dirname(this.app), 'utils.lua');
    // Copied: the file scope follows links, and the link's target lies outside the folder.
    if (existsSync(script)) copyFileSync(script, join(dir, 'utils.lua'));
    const ffprobe = which('ffprobe');
    if (ffprobe) symlinkSync(ffprobe, join(dir, 'ffprobe'));
    return copy;
  }

  // A WebDriver session, which starts the application.
  async session() {
    const { Builder, Capabilities } = this.selenium;
    const caps = new Capabilities({
      browserName: 'Morvane',
      'webkitgtk:browserOptions': { binary: this.appCopy || this.app, args: ['--automation'] }
    });
    // The session starts the application; a program that never shows its view would
    // leave the request pending forever.
    this.driver = await Promise.race([
      new Builder().usingServer(this.driverUrl).withCapabilities(caps).build(),
      sleep(60000).then(() => {
        throw new Error(`no WebDriver session within 60 s: ${this.driverProcess.output().slice(-2000)}`);
      })
    ]);
    await this.driver.manage().setTimeouts({ script: 20000 });
    return this.driver;
  }

  // Ends the application (with its session) and starts it again in a new session, with the
  // same home folder, display and driver.
  async restartApp() {
    if (this.driver) await Promise.race([this.driver.quit().catch(() => {}), sleep(8000)]);
    this.driver = null;
    const ours = new Set(this.children.map((c) => c.pid));
    const appPids = () => this.markedPids().filter((p) => !ours.has(p));
    await waitFor('the application to end', () => appPids().length === 0, 15000).catch(() => {
      for (const pid of appPids()) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
    });
    return this.session();
  }

  xdotool(args) {
    return runSync('xdotool', args, this.env, 5000);
  }

  // Runs a script in the page and waits for it: `body` gets `done` as its last argument.
  async page(body, ...args) {
    return this.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];\n${body}`, ...args);
  }

  // The marked processes whose program name is `name` ("Morvane", "vellmark").
  pidsNamed(name) {
    return this.markedPids().filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === name;
      } catch {
        return false;
      }
    });
  }

  // Every process that carries our marker: the ones we started and all they started.
  markedPids() {
    const pids = [];
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
      try {
        const env = readFileSync(`/proc/${name}/environ`, 'latin1');
        if (env.includes(`MORVANE_E2E_RUN=${this.marker}\0`)) pids.push(Number(name));
      } catch {
        // gone, or not ours to read
      }
    }
    return pids;
  }

  async stop() {
    if (this.driver) {
      await Promise.race([this.driver.quit().catch(() => {}), sleep(8000)]);
      this.driver = null;
    }
    const signalAll = (sig, withDisplay) => {
      for (const c of this.children) {
        if (c === this.xvfb && !withDisplay) continue;
        if (c.exitCode === null && c.signalCode === null && c.pid) {
          try {
            process.kill(-c.pid, sig);
          } catch {
            // already gone
          }
        }
      }
      for (const pid of this.markedPids()) {
        try {
          process.kill(pid, sig);
        } catch {
          // already gone
        }
      }
    };
    // Application processes first (so they do not see the display vanish), then the rest.
    const ended = (c) => c.exitCode !== null || c.signalCode !== null;
    signalAll('SIGTERM', false);
    await waitFor('processes to end', () => this.children.every((c) => c === this.xvfb || ended(c)) && this.markedPids().length === 0, 5000).catch(() => {});
    signalAll('SIGKILL', false);
    signalAll('SIGTERM', true);
    await waitFor('the display to end', () => !this.xvfb || ended(this.xvfb), 3000).catch(() => {});
    signalAll('SIGKILL', true);
    rmSync(this.home, { recursive: true, force: true });
  }

  // Synchronous last resort for an interrupted run.
  killNow() {
    for (const c of this.children) {
      try {
        if (c.pid) process.kill(-c.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    for (const pid of this.markedPids()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    try {
      rmSync(this.home, { recursive: true, force: true });
    } catch {
      // best effort
    }
  }
}
