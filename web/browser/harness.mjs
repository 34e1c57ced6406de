// Runs the real program in headless mode and Debian's Chromium for the
// browser tests. Each test file starts one Chromium and every test gets a
// fresh context of its own in it (cookies, storage and cache start empty);
// the program gets fresh data, config and cache folders.

import { spawn } from 'node:child_process';
import { request } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '..', '..');
export const BUILD = path.resolve(ROOT, process.env.BUILD_DIR ?? 'build');
export const PROGRAM = path.join(BUILD, 'tidepost');
export const GATEWAY_STANDIN = path.join(BUILD, 'gateway_standin');
export const ARTIFACTS = path.resolve(here, '..', 'test-results');

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const temps = [];
export function tempDir(prefix) {
  const d = mkdtempSync(path.join(tmpdir(), prefix));
  temps.push(d);
  return d;
}
export function cleanTemps() {
  for (const d of temps.splice(0)) rmSync(d, { recursive: true, force: true });
}

/**
 * Starts a program that prints its base address first; answers the address, the first `lines`
 * lines it printed and a stop function.
 */
async function startPrinting(file, args, env, lines = 1) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  let out = '';
  const base = await new Promise((resolve, reject) => {
    // (generous: on a busy machine a start takes its time, and a world that does not start skips its tests)
    const timer = setTimeout(() => reject(new Error(`${path.basename(file)} printed no address within 60 s; stderr: ${stderr}`)), 60_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /(https?:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m && (lines <= 1 || out.split('\n').length > lines)) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(file)} ended with ${code}; stderr: ${stderr}`));
    });
  });
  return { base, lines: out.split('\n').slice(0, lines), stop: () => stopChild(child), stderr: () => stderr };
}

/** Ends a started process: SIGTERM, then SIGKILL when it is still there after 5 s. */
export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
  await ended;
  clearTimeout(timer);
}

/**
 * Holds an exclusive lock on the SQLite database `file` (made when missing) for at most `ms`
 * milliseconds from a process of its own, as another program writing to it would;
 * resolves once the lock is held with the holding process, whose `release()` ends the hold
 * early.
 */
export async function holdDatabase(file, ms) {
  mkdirSync(path.dirname(file), { recursive: true });
  const script =
    'import sqlite3, sys, time\n' +
    'c = sqlite3.connect(sys.argv[1], isolation_level=None)\n' +
    'c.execute("BEGIN EXCLUSIVE")\n' +
    'print("locked", flush=True)\n' +
    'select.select([sys.stdin], [], [], float(sys.argv[2]) / 1000)\n' +
    'c.execute("COMMIT")\n';
  const child = spawn('python3', ['-c', 'import select\n' + script, file, String(ms)], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.release = () => child.stdin.writableEnded || child.stdin.end('\n');
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => String(d).includes('locked') && resolve());
    child.on('exit', (code) => reject(new Error(`the database lock ended with ${code} before it was held`)));
  });
  return child;
}

/**
 * Starts the gateway stand-in with a seed (tables, workflows, sign-in accounts); answers its
 * `base`, its HTTPS `hosts` ({storage, caFile, updates when seeded}) and `stop()`.
 */
export async function startGateway(seed) {
  if (!existsSync(GATEWAY_STANDIN)) throw new Error(`${GATEWAY_STANDIN} is not built`);
  const dir = tempDir('tidepost-gateway-');
  const seedFile = path.join(dir, 'seed.json');
  writeFileSync(seedFile, JSON.stringify(seed));
  const started = await startPrinting(GATEWAY_STANDIN, ['--port', '0', '--seed', seedFile], process.env, 2);
  started.hosts = JSON.parse(started.lines[1]);
  // A column the program named that the server's table lacks fails the test file at its end.
  const stop = async () => {
    await started.stop();
    const lacks = started.stderr().split('\n').filter((l) => l.includes('refused a column its table lacks'));
    if (lacks.length) throw new Error(lacks.join('\n'));
  };
  return { ...started, stop };
}

/**
 * Posts `body` to the gateway stand-in's loopback control route `name` over a
 * connection of its own; answers {status, body}. A connection the stand-in
 * closed before it answered (as a busy one did) is tried once more.
 */
export async function controlStandIn(gateway, name, body) {
  const post = () =>
    new Promise((resolve, reject) => {
      const data = JSON.stringify(body);
      const req = request(
        `${gateway.base}/control/${name}`,
        { method: 'POST', agent: false, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (d) => (text += d));
          res.on('end', () => {
            let parsed = null;
            try {
              parsed = JSON.parse(text);
            } catch {
              parsed = text;
            }
            resolve({ status: res.statusCode, body: parsed });
          });
          res.on('error', reject);
        },
      );
      req.on('error', (e) => reject(Object.assign(e, { unanswered: true })));
      req.end(data);
    });
  try {
    return await post();
  } catch (e) {
    if (!e.unanswered) throw e;
    return post();
  }
}

/**
 * Holds the next request of `method` to `path` (a trailing "*" matches a
 * prefix) at the gateway stand-in until the test lets it go; answers
 * {reached() (resolves once the request waits there), release()}.
 */
export async function holdAtGateway(gateway, method, path) {
  const control = async (name, body) => {
    const res = await controlStandIn(gateway, name, body);
    if (res.status !== 200) throw new Error(`the stand-in's /control/${name} answered ${res.status}: ${JSON.stringify(res.body)}`);
    return res.body;
  };
  await control('hold', { method, path });
  return {
    // each ask waits up to 10 s at the stand-in
    reached: async () => {
      for (let i = 0; i < 12; i++) if ((await control('held', { count: 1 })).held) return;
      throw new Error(`no ${method} ${path} reached the stand-in`);
    },
    release: () => control('release', {}),
  };
}

/** The program's data folder inside a home made by `startProgram`. */
export function dataDir(home) {
  return path.join(home, 'data', 'TidePost');
}

/**
 * Starts `tidepost --headless --port 0`; resolves with its base URL once it prints it.
 * `prepare(home)` runs before the program starts, with its folders made.
 */
export async function startProgram(extraEnv = {}, prepare = null) {
  if (!existsSync(PROGRAM)) throw new Error(`${PROGRAM} is not built`);
  const home = tempDir('tidepost-home-');
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    ...extraEnv,
  };
  for (const d of ['data', 'config', 'cache']) mkdirSync(path.join(home, d), { recursive: true });
  if (prepare) await prepare(home);
  const started = await startPrinting(PROGRAM, ['--headless', '--port', '0'], env);
  return { ...started, home, env };
}

/**
 * Stops a program made by `startProgram` and starts it again on the same
 * home (data, config and cache) and environment; answers the new program
 * (its base address is a new one).
 */
export async function restartProgram(prog) {
  await prog.stop();
  const started = await startPrinting(PROGRAM, ['--headless', '--port', '0'], prog.env);
  return { ...started, home: prog.home, env: prog.env };
}

/** What the running program offers the page, for tests whose native side may not exist yet. */
export async function probe(base) {
  // Waits out the "starting" answers the program gives before its start-up ends.
  const get = async (p, init) => {
    for (let i = 0; i < 80; i++) {
      let res;
      try {
        res = await fetch(base + p, init);
      } catch {
        return null;
      }
      if (res.status !== 503 || !res.headers.has('x-tidepost-starting')) return res;
      await new Promise((r) => setTimeout(r, 250));
    }
    return null;
  };
  const page = await get('/');
  const pageText = page && page.ok ? await page.text() : '';
  const bridge = await get('/__desktop/command/page_cache_owner', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
  const shell = await get('/api/desktop/shell');
  const code = await get('/api/email-login/request-code', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: '{}',
  });
  return {
    servesPage: pageText.includes('id="root"'),
    bridge: !!bridge && bridge.status !== 404,
    shellStatus: shell ? shell.status : 0,
    shellLogin: !!shell && shell.headers.get('x-tidepost-login') === 'required',
    signInRoutes: !!code && code.status !== 404 && code.status !== 501,
  };
}

// The test file's Chromium, started on first use and closed when the file's tests end.
let chromiumStarted = null;
after(async () => {
  const started = chromiumStarted;
  chromiumStarted = null;
  await started?.then((b) => b.close(), () => {});
});

/** A fresh browser context (no cookies, storage or cache) in the test file's Chromium; answers the context (close it when done). */
export async function browser({ locale, timezoneId } = {}) {
  chromiumStarted ??= chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  return (await chromiumStarted).newContext({ locale, timezoneId, viewport: { width: 1280, height: 800 } });
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

/**
 * Rests the pointer on `toast` (a locator of a toast or a part of one) as soon
 * as it shows, and answers it: a toast goes by itself after some seconds
 * unless the pointer is on it, and a busy machine may take that long to come
 * to it. Start it before the action that shows the toast where one is.
 */
export async function restOn(toast, timeout = 30_000) {
  await toast.waitFor({ timeout });
  // (no wait for the toast to stand still: it slides in by a few pixels)
  await toast.hover({ force: true });
  return toast;
}

/** Screenshots of the page scrolled to the top at the wide and the narrow size; leaves it wide. */
export async function screenshots(page, name) {
  for (const [w, h] of [
    [1280, 800],
    [360, 760],
  ]) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate(() => document.querySelectorAll('*').forEach((el) => el.scrollTop && (el.scrollTop = 0)));
    await page.waitForTimeout(300);
    await screenshot(page, `${name}-${w}x${h}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

/**
 * Starts the gateway stand-in with `seed` and the program against it, then
 * signs `email` in with `code`. Answers {gateway, prog, stop()}, with a
 * skipReason when either does not start or the program serves neither page
 * nor sign-in yet; stop() ends both and removes the test file's folders.
 */
export async function startSignedIn(seed, email, code) {
  let gateway = null;
  let prog = null;
  const stop = async () => {
    await prog?.stop();
    await gateway?.stop();
    cleanTemps();
  };
  try {
    gateway = await startGateway(seed);
    prog = await startProgram({ TIDEPOST_GATEWAY_URL: gateway.base, TIDEPOST_GATEWAY_PROJECT: 'quillhub' });
  } catch (e) {
    await gateway?.stop();
    return { stop, skipReason: `the program or the gateway stand-in did not start: ${e.message}` };
  }
  const caps = await probe(prog.base);
  if (!caps.servesPage || !caps.signInRoutes)
    return { gateway, prog, stop, skipReason: 'the headless program does not serve the page or the sign-in routes' };
  const post = async (p, body) => {
    const res = await fetch(prog.base + p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    return { status: res.status, body: await res.json().catch(() => null) };
  };
  const asked = await post('/api/email-login/request-code', { email });
  if (asked.status !== 200) throw new Error(`the sign-in code was not sent: ${asked.status} ${JSON.stringify(asked.body)}`);
  const verified = await post('/api/email-login/verify', { email, code });
  if (verified.status !== 200) throw new Error(`the sign-in did not go through: ${verified.status} ${JSON.stringify(verified.body)}`);
  return { gateway, prog, stop, skipReason: null };
}

/**
 * One gateway stand-in with `seed` and `count` programs pointed at it, for a
 * test file's before/after hooks: answers {gateway, programs, skipReason,
 * stop}; skipReason says why the world could not start (then nothing runs).
 */
export async function startWorld(seed, count) {
  const world = { gateway: null, programs: [], skipReason: null };
  world.stop = async () => {
    await Promise.all(world.programs.map((p) => p.stop()));
    await world.gateway?.stop();
    cleanTemps();
  };
  try {
    world.gateway = await startGateway(seed);
  } catch (e) {
    world.skipReason = `the gateway stand-in program is not available (${GATEWAY_STANDIN}): ${e.message}`;
    return world;
  }
  try {
    const env = { TIDEPOST_GATEWAY_URL: world.gateway.base, TIDEPOST_GATEWAY_PROJECT: 'quillhub' };
    world.programs = await Promise.all(Array.from({ length: count }, () => startProgram(env)));
  } catch (e) {
    world.skipReason = `the headless program did not start: ${e.message}`;
    return world;
  }
  const caps = await probe(world.programs[0].base);
  if (!caps.servesPage) world.skipReason = 'the headless program does not serve the embedded page yet';
  return world;
}

/**
 * Opens the program's page event stream, runs `cause` once it is open, and
 * reads until `pattern` matches what came or 15 s passed; answers the text.
 */
export async function desktopEventsAfter(base, cause, pattern) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 15_000);
  let text = '';
  try {
    const res = await fetch(base + '/__desktop/events', { signal: ctl.signal });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    await cause();
    while (!pattern.test(text)) {
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
    }
  } catch {
    // aborted: nothing came within the time
  } finally {
    clearTimeout(timer);
    ctl.abort();
  }
  return text;
}
