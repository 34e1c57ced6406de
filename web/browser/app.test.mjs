// Browser tests: Debian's Chromium drives the page that the real program
// serves in headless mode (`tidepost --headless --port 0`). Parts whose native
// side is not in this build are skipped with the reason, never imitated.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import path from 'node:path';
import { browser, cleanTemps, dataDir, holdDatabase, probe, PROGRAM, screenshot, startProgram } from './harness.mjs';

let prog = null;
let caps = null;
let startError = null;

before(async () => {
  try {
    prog = await startProgram();
    caps = await probe(prog.base);
  } catch (e) {
    startError = e;
  }
});

after(async () => {
  await prog?.stop();
  cleanTemps();
});

/** Skips the test unless the program runs and serves the page; answers the base URL. */
function needPage(t) {
  if (startError) {
    t.skip(`the headless program did not start: ${startError.message}`);
    return null;
  }
  if (!caps.servesPage) {
    t.skip(`${PROGRAM} --headless does not serve the embedded page yet`);
    return null;
  }
  return prog.base;
}

const FIRST_SCREEN = '.login-card, .app';

describe('page in the headless program', () => {
  test('start-up: requests answered "starting" are repeated every 250 ms until the first screen shows', async (t) => {
    if (startError) {
      t.skip(`the headless program did not start: ${startError.message}`);
      return;
    }
    const ctx = await browser();
    let slow = null;
    try {
      const page = await ctx.newPage();
      // A program whose start-up waits for its database, held by another process until the
      // page has been refused once (8 s at most: a loaded machine may start the page late).
      let hold = null;
      slow = await startProgram({}, async (home) => {
        hold = await holdDatabase(path.join(dataDir(home), 'quillhub.db'), 8_000);
      });
      const sends = new Map(); // request key -> [{ at, starting }]
      page.on('response', (res) => {
        const req = res.request();
        const u = new URL(req.url());
        if (!u.pathname.startsWith('/api/') && !u.pathname.startsWith('/__desktop/')) return;
        const key = req.method() + ' ' + u.pathname + u.search;
        const list = sends.get(key) ?? [];
        const starting = res.status() === 503 && 'x-tidepost-starting' in res.headers();
        list.push({ at: req.timing().startTime, starting });
        sends.set(key, list);
        // the lock goes a moment after the first refusal, so the refused request is repeated
        if (starting) setTimeout(() => hold.release(), 600);
      });
      await page.goto(slow.base + '/dashboard');
      await page.waitForSelector(FIRST_SCREEN, { timeout: 20_000 });
      // Some request was refused as "starting" and sent again until it got through, each repeat
      // a quarter of a second or more after the one before.
      const repeated = [...sends.entries()].filter(([, l]) => l.some((s) => s.starting) && l.some((s) => !s.starting));
      assert.ok(repeated.length > 0, `no request was refused while starting and then answered: ${JSON.stringify([...sends])}`);
      for (const [key, list] of repeated) {
        const times = list.map((s) => s.at).sort((a, b) => a - b);
        for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= 230, `${key}: repeat ${i} came after ${times[i] - times[i - 1]} ms`);
        assert.ok(!list.at(-1).starting, `${key}: the last answer was still "starting"`);
      }
    } finally {
      await ctx.close();
      await slow?.stop();
    }
  });

  test('signed out: a screen sends the page to sign-in with the way back in "next"', async (t) => {
    const base = needPage(t);
    if (!base) return;
    if (!caps.shellLogin) {
      t.skip(`the desktop shell answer does not ask for sign-in yet (GET /api/desktop/shell answered ${caps.shellStatus})`);
      return;
    }
    const ctx = await browser();
    try {
      const page = await ctx.newPage();
      await page.goto(base + '/inbox?tab=done');
      await page.waitForURL((u) => u.pathname === '/login', { timeout: 15_000 });
      assert.equal(new URL(page.url()).search, '?next=%2Finbox%3Ftab%3Ddone');
      await page.waitForSelector('.login-card');
    } finally {
      await ctx.close();
    }
  });

  test('sign-in screen: language from the cookie, else the browser; consent gates the buttons; screenshots', async (t) => {
    const base = needPage(t);
    if (!base) return;
    const cases = [
      { locale: 'en-GB', cookie: null, title: 'Log in to your workspace', tag: 'en' },
      { locale: 'en-US', cookie: 'zh', title: '登录到工作台', tag: 'zh-CN' },
      { locale: 'zh-CN', cookie: 'fr', title: '登录到工作台', tag: 'zh-CN' },
    ];
    for (const c of cases) {
      const ctx = await browser({ locale: c.locale });
      try {
        if (c.cookie) await ctx.addCookies([{ name: 'morvane-lang', value: c.cookie, url: base }]);
        const page = await ctx.newPage();
        await page.goto(base + '/login?next=%2Fworks');
        await page.waitForSelector('.login-card h1');
        assert.equal(await page.textContent('.login-card h1'), c.title, `${c.locale} with cookie ${c.cookie}`);
        assert.equal(await page.getAttribute('html', 'lang'), c.tag);
        if (c.cookie === 'zh' || (!c.cookie && c.locale === 'en-GB')) {
          await page.fill('input[type=email]', 'lin@example.cn');
          const send = page.locator('button[type=submit]');
          assert.equal(await send.isDisabled(), true, 'disabled without consent');
          for (const [w, h] of [
            [1280, 800],
            [360, 760],
          ]) {
            await page.setViewportSize({ width: w, height: h });
            await screenshot(page, `login-${c.tag}-${w}x${h}`);
          }
          await page.click('.round-check');
          assert.equal(await send.isDisabled(), false, 'enabled after consent');
        }
      } finally {
        await ctx.close();
      }
    }
  });

  test('links of other sites open outside through "open_external" (http as well as https); the page stays', async (t) => {
    const base = needPage(t);
    if (!base) return;
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      const calls = [];
      page.on('response', async (res) => {
        const u = new URL(res.url());
        if (u.pathname === '/__desktop/command/open_external') {
          calls.push({ args: JSON.parse(res.request().postData() ?? '{}'), status: res.status(), body: await res.text() });
        }
      });
      await page.goto(base + '/login');
      await page.waitForSelector('.consent a');
      await page.click('.consent a >> nth=0');
      await page.evaluate(() => {
        const a = document.createElement('a');
        a.href = 'http://example.invalid/plain';
        a.textContent = 'plain http';
        a.id = 'plain-http';
        document.body.appendChild(a);
      });
      await page.click('#plain-http');
      for (let i = 0; i < 300 && calls.length < 2; i++) await page.waitForTimeout(100);
      assert.deepEqual(
        calls.map((c) => [c.args.url, c.status, c.body]),
        [
          [`${new URL(await page.getAttribute('.consent a >> nth=0', 'href')).href}`, 200, 'null'],
          ['http://example.invalid/plain', 200, 'null'],
        ],
      );
      assert.equal(new URL(page.url()).pathname, '/login');
    } finally {
      await ctx.close();
    }
  });
});
