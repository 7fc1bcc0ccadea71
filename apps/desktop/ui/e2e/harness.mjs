// The end-to-end tests' peers: the real zephlin with its loopback host in a temporary XDG
// home, and Debian's Chromium driven by playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import dns from 'node:dns';
import { chmodSync, closeSync, copyFileSync, existsSync, linkSync, mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { modelCatalogue } from './models.mjs';

const here = new URL('.', import.meta.url).pathname;
export const outDir = join(here, 'out');
mkdirSync(outDir, { recursive: true });

// Zephlin serves the page at a fresh name under "localhost" each run, which browsers resolve
// to loopback themselves; this system's resolver does not, so the tests' own requests are
// told the same.
const lookup = dns.lookup;
dns.lookup = (host, options, callback) => {
  if (typeof options === 'function') [callback, options] = [options, {}];
  if (typeof options === 'number') options = { family: options };
  if (!/(^|\.)localhost$/i.test(String(host))) return lookup(host, options, callback);
  return options?.all ? callback(null, [{ address: '127.0.0.1', family: 4 }]) : callback(null, '127.0.0.1', 4);
};

export function zephlinPath() {
  const candidates = [
    process.env.ZL_ZEPHLIN,
    resolve(here, '../../../../build/debug/bin/zephlin'),
    resolve(here, '../../../../build/release/bin/zephlin'),
  ].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`zephlin is not built (looked at ${candidates.join(', ')})`);
  return found;
}

// The environment of a zephlin of the tests in the home: its own folders, the test's others.
export function homeEnv(home) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
    ZL_RESOURCE_DIR: join(home, 'resources'),
    ASAN_OPTIONS: 'detect_leaks=0',
  };
}

// Starts zephlin --loopback; answers {url, origin, openFile, port, token, home, pid, stop, restart}:
// the opening address, the page's origin in this run ("http://<name>.localhost:<port>") and
// the file that holds the address that opens the page now.
// restart() ends the program and starts it again on the same home, as a user who quits
// and opens it again the next day; it answers the new peer (its own url and token).
// With `nobody`, the program runs as that unprivileged account (the tests run as root, who may
// read everything), its home handed to it; whatever a test puts there later it hands over too.
export async function startZephlin(env = {}, reuse = null, { nobody = false } = {}) {
  const home = reuse ?? mkdtempSync(join(tmpdir(), 'zl-e2e-'));
  const info = join(home, 'loopback.json');
  rmSync(info, { force: true });
  for (const d of ['data', 'cache', 'config', 'runtime']) mkdirSync(join(home, d), { recursive: true, mode: 0o700 });
  const childEnv = {
    ...homeEnv(home),
    ...env,
    // The generated models' digests, with a test's own catalogue laid over them.
    ZL_MODEL_CATALOGUE: modelCatalogue(home, env.ZL_MODEL_CATALOGUE),
  };
  if (nobody) handToNobody(home);
  const [cmd, args] = nobody ? ['setpriv', [...NOBODY, programForNobody()]] : [zephlinPath(), []];
  const child = spawn(cmd, [...args, '--loopback', `--loopback-info=${info}`], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const deadline = Date.now() + LIMIT;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`zephlin ended with ${child.exitCode}: ${log}`);
    if (existsSync(info)) {
      const text = readFileSync(info, 'utf8');
      if (text.endsWith('\n')) {
        const { port, token, url, open_file: openFile } = JSON.parse(text);
        const stop = async () => {
          // A child that a signal ended has no exit code either; a stopped one is woken to end.
          if (child.exitCode === null && child.signalCode === null) {
            child.kill('SIGTERM');
            child.kill('SIGCONT');
          }
          await exited;
          rmSync(home, { recursive: true, force: true });
        };
        const signal = (sig) => child.kill(sig);
        const restart = async () => {
          if (child.exitCode === null) {
            child.kill('SIGTERM');
            await exited;
          }
          return startZephlin(env, home, { nobody });
        };
        return { url, origin: new URL(url).origin, openFile, port, token, home, pid: child.pid, stop, restart, signal, exited, log: () => log };
      }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill('SIGKILL');
  throw new Error(`zephlin did not start: ${log}`);
}

const chromiumOptions = { executablePath: process.env.ZL_CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] };

// The last resort of every wait for a state (the harness's waitFor and every wait and action
// of the browser's pages): the tests wait for what they expect to see, and a wait that runs
// this long has found a fault, not a busy machine (2 x nproc busy loops make the debug build
// several times slower than it is at rest).
export const LIMIT = 180_000;
// The last resort of a whole test case that waits on programs it stops and starts.
export const CASE_LIMIT = 30 * 60_000;

function patient(context) {
  context.setDefaultTimeout(LIMIT);
  context.setDefaultNavigationTimeout(LIMIT);
  return context;
}

export async function launchBrowser() {
  const browser = await chromium.launch(chromiumOptions);
  // browser.newPage() makes its context through this too.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...options) => patient(await newContext(...options));
  return browser;
}

// A browser that keeps its profile (history included) in the folder, as a user's does.
export async function launchProfile(dir, options = {}) {
  return patient(await chromium.launchPersistentContext(dir, { ...chromiumOptions, ...options }));
}

// Tests call commands straight from the page with fetch('/invoke/...'): the page's session
// key (kept in its tab by the bridge) goes with them, as the host asks of every call. A test
// may call as soon as the page has loaded, before the page has traded its opening code for
// the key, so a call waits for the key a while instead of going out without it.
function sessionFetch(limit) {
  const plain = window.fetch.bind(window);
  const keptKey = () => {
    try {
      return JSON.parse(sessionStorage.getItem('zl.session') ?? 'null')?.key ?? null;
    } catch {
      return null;
    }
  };
  window.fetch = async (input, init = {}) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    if (new URL(url, location.href).origin !== location.origin || !new URL(url, location.href).pathname.startsWith('/invoke/')) {
      return plain(input, init);
    }
    let key = keptKey();
    for (const deadline = Date.now() + limit; !key && Date.now() < deadline; key = keptKey()) {
      await new Promise((r) => setTimeout(r, 50));
    }
    if (!key) return plain(input, init);
    const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
    if (!headers.has('X-Zephlin-Session')) headers.set('X-Zephlin-Session', key);
    return plain(input, { ...init, headers });
  };
}

// Opens the opening file in a new tab of the context, as a user double-clicks it, and waits
// for the page it leads to.
export async function openFromFile(context, z) {
  const page = await context.newPage();
  await page.goto(`file://${z.openFile}`);
  await page.waitForURL((u) => u.protocol === 'http:' && !u.searchParams.has('open'), { waitUntil: 'load' });
  return page;
}

// Opens the page in a fresh context and records the commands it sends, in order.
// prepare(context) runs before the page opens (to route its WebSocket, for one).
export async function openPage(browser, url, { locale = 'en-US', colorScheme = 'light', viewport = { width: 1280, height: 800 }, prepare } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport });
  await context.addInitScript(sessionFetch, LIMIT);
  await prepare?.(context);
  const page = await context.newPage();
  const sent = [];
  const received = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      try {
        sent.push(JSON.parse(String(f.payload)));
      } catch {
        /* not a call */
      }
    });
    ws.on('framereceived', (f) => {
      try {
        received.push(JSON.parse(String(f.payload)));
      } catch {
        /* not a message */
      }
    });
  });
  await page.goto(url);
  // The opening address answers a small page that moves itself on to the page proper:
  // nothing may run in the tab before that second load.
  if (new URL(url).searchParams.has('open')) {
    await page.waitForURL((u) => !u.searchParams.has('open'), { waitUntil: 'load' });
  }
  return { context, page, sent, received, errors };
}

const NOBODY = ['--reuid=65534', '--regid=65534', '--clear-groups'];

// The program where nobody may start it: where it was built, unless a folder on the way there
// is closed to other accounts (a checkout in root's home); then a link to it, or a copy, in the
// temporary folder, made once per run. The page is built into it, so nothing else is needed.
let nobodysProgram = null;
function programForNobody() {
  const built = zephlinPath();
  if (spawnSync('setpriv', [...NOBODY, 'test', '-x', built]).status === 0) return built;
  if (nobodysProgram && existsSync(nobodysProgram)) return nobodysProgram;
  const dir = mkdtempSync(join(tmpdir(), 'zl-e2e-program-'));
  chmodSync(dir, 0o755);
  const at = join(dir, 'zephlin');
  try {
    linkSync(built, at);
  } catch {
    copyFileSync(built, at);
    chmodSync(at, 0o755);
  }
  process.once('exit', () => rmSync(dir, { recursive: true, force: true }));
  nobodysProgram = at;
  return at;
}

// Gives the folder and all it holds to the account nobody.
export function handToNobody(path) {
  const r = spawnSync('chown', ['-R', '65534:65534', path]);
  if (r.status !== 0) throw new Error(`cannot hand ${path} to nobody: ${r.stderr}`);
}

// As another account (nobody): python3 running the script with the arguments.
export const asNobody = (script, args) => spawn('setpriv', [...NOBODY, '/usr/bin/python3', '-c', script, ...args.map(String)], { stdio: ['pipe', 'pipe', 'pipe'] });

// A server of another account: the script prints each thing it tells as a line of JSON, first
// {"listening": true, "port": N}. Answers {child, seen (every line so far), port, stop}.
export async function otherAccountServer(script, args) {
  const child = asNobody(script, args);
  const seen = [];
  let buffer = '';
  let errors = '';
  child.stdout.on('data', (d) => {
    buffer += d;
    for (let at = buffer.indexOf('\n'); at >= 0; at = buffer.indexOf('\n')) {
      seen.push(JSON.parse(buffer.slice(0, at)));
      buffer = buffer.slice(at + 1);
    }
  });
  child.stderr.on('data', (d) => (errors += d));
  await waitFor(() => seen.some((s) => s.listening) || child.exitCode !== null, 'the other account to listen');
  if (child.exitCode !== null) throw new Error(`the other account's server ended: ${errors}`);
  const exited = new Promise((r) => child.once('exit', r));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  };
  return { child, seen, port: seen.find((s) => s.listening).port, stop };
}

// Waits until the page has drawn all it was given so far: two frames (React commits what a key,
// a click or an answer changed before the next frame is drawn), its fonts, and the end of every
// transition or animation of a finite length that runs then (an endless one, a spinner, never
// ends; one that a running analysis starts anew at each step is not waited for again).
export async function settled(page) {
  await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    await frame();
    await frame();
    await document.fonts.ready;
    const running = document.getAnimations().filter((a) => a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity));
    await Promise.all(running.map((a) => a.finished.catch(() => undefined)));
    await frame();
  });
}

// Waits until every timer that the page had set to run within `ms` from now has run (a save
// that begins a while after a change, a confirmation that times out): the page's own timer,
// set now for `ms`, runs after them however busy the machine is, since timers run in the order
// they fall due.
export async function pageTimersRun(page, ms) {
  await page.evaluate((delay) => new Promise((r) => setTimeout(r, delay)), ms);
}

export async function waitFor(check, what, ms = LIMIT) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Takes every page a small file system (a tmpfs of the test's) has left at `folder`, in a file
// "filler" there, which the test removes to make room again.
export function fillVolume(folder) {
  const fd = openSync(join(folder, 'filler'), 'w');
  const block = Buffer.alloc(64 << 10, 120);
  try {
    for (const size of [block.length, 4096]) {
      try {
        for (;;) writeSync(fd, block, 0, size);
      } catch (e) {
        if (e.code !== 'ENOSPC') throw e;
      }
    }
  } finally {
    closeSync(fd);
  }
}
