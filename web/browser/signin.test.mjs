// Signing in through the page: the program in headless mode talks to the
// gateway stand-in program, which mails a known code to a seeded account.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browser, cleanTemps, GATEWAY_STANDIN, probe, screenshot, startGateway, startProgram } from './harness.mjs';

const EMAIL = 'lin@example.cn';
const CODE = '246810';
const SEED = {
  accounts: [
    {
      email: EMAIL,
      profileId: '5b0c8a53-3f7e-4a55-9b54-0d2a4c1f6e01',
      name: '林晓',
      code: CODE,
      personal: { id: '0f8fad5b-d9cb-469f-a165-70867728950e', organizationId: '1c6e7a7e-8f1d-4a43-b1e6-5a2f0d9c4b11', name: '林晓' },
      teams: [
        {
          id: '7c9e6679-7425-40de-944b-e07fc1f90ae7',
          organizationId: '9d4b3c2a-1e0f-4a5b-8c7d-6e5f4a3b2c1d',
          name: '财务部',
          teamType: 'finance',
          chainRole: 'member',
        },
      ],
    },
  ],
};

let gateway = null;
let prog = null;
let skipReason = null;
let shellAsksSignIn = false;

before(async () => {
  try {
    gateway = await startGateway(SEED);
  } catch (e) {
    skipReason = `the gateway stand-in program is not available: ${e.message}`;
    return;
  }
  const sends = await fetch(`${gateway.base}/workflow/quillhub/desktop-login-code-request`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: '{}',
  }).catch(() => null);
  if (!sends || sends.status === 404) {
    skipReason = `${GATEWAY_STANDIN} does not serve sign-in accounts from its seed yet`;
    return;
  }
  try {
    prog = await startProgram({ TIDEPOST_GATEWAY_URL: gateway.base, TIDEPOST_GATEWAY_PROJECT: 'quillhub' });
  } catch (e) {
    skipReason = `the headless program did not start: ${e.message}`;
    return;
  }
  const caps = await probe(prog.base);
  shellAsksSignIn = caps.shellLogin;
  if (!caps.servesPage) skipReason = 'the headless program does not serve the embedded page yet';
  else if (!caps.signInRoutes) skipReason = 'the sign-in routes (POST /api/email-login/request-code, /verify) are not in this build yet';
});

after(async () => {
  await prog?.stop();
  await gateway?.stop();
  cleanTemps();
});

test('sign-in with a next path, guard redirects and the language switch of the account menu', async (t) => {
  if (skipReason) {
    t.skip(skipReason);
    return;
  }
  const base = prog.base;
  const ctx = await browser({ locale: 'zh-CN' });
  try {
    const page = await ctx.newPage();
    if (shellAsksSignIn) {
      await page.goto(base + '/inbox?tab=done');
      await page.waitForURL((u) => u.pathname === '/login', { timeout: 15_000 });
      assert.equal(new URL(page.url()).search, '?next=%2Finbox%3Ftab%3Ddone');
    } else {
      // Without a shell answer nothing sends the page to sign-in by itself yet.
      await page.goto(base + '/login?next=%2Finbox%3Ftab%3Ddone');
    }

    await page.fill('input[type=email]', EMAIL);
    await page.click('.round-check');
    await page.click('button[type=submit]');
    await page.waitForSelector('.code-input');
    assert.ok((await page.textContent('.form-success'))?.trim(), 'the sent message is shown');
    await page.fill('.code-input', `${CODE}x9`); // letters are dropped, a seventh digit is ignored
    assert.equal(await page.inputValue('.code-input'), CODE);
    await page.click('button[type=submit]');
    await page.waitForURL((u) => u.pathname === '/inbox', { timeout: 15_000 });
    assert.equal(new URL(page.url()).search, '?tab=done');
    await page.waitForSelector('.app .nav-item');
    // A member of a team space who has claimed nothing sees the setup card with its one step.
    await page.waitForSelector('.onboarding-card');
    assert.match((await page.textContent('.onboarding-card-head'))?.replace(/\s+/g, '') ?? '', /0\/1$/);

    for (const [w, h] of [
      [1280, 800],
      [360, 760],
    ]) {
      await page.setViewportSize({ width: w, height: h });
      await page.waitForTimeout(300);
      await screenshot(page, `signed-in-zh-${w}x${h}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    // Guard redirects follow the shell the program answers for this account.
    const shell = await page.evaluate(async () => {
      const res = await fetch('/api/desktop/shell');
      return res.ok ? res.json() : null;
    });
    const manages = !!shell && (shell.canManageTenant || shell.canManageTeam);
    // the layout may show for a moment on the way (an old address forwards, then the guard
    // redirects): wait for where the page ends, then see that it stays there
    const landsOn = async (from, want) => {
      await page.goto(base + from);
      await page.waitForURL((u) => u.pathname === want, { timeout: 15_000 });
      await page.waitForSelector('.app .nav-item');
      assert.equal(new URL(page.url()).pathname, want, from);
    };
    await landsOn('/mailboxes', manages ? '/mailboxes' : '/inbox');
    // the old address forwards to the integrations screen, which stays for anyone; one who may
    // not manage it is told why there
    await landsOn('/webhook-settings', '/integrations');
    if (!manages) await page.getByRole('heading', { name: '「外部集成」只有管理者能打开' }).waitFor({ timeout: 15_000 });

    await page.goto(base + '/inbox');
    await page.waitForSelector('.nav-item.current');
    await page.click('.account-button');
    await page.click('.menu .chip:has-text("EN")');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    assert.equal(await page.textContent('.nav-item.current .nav-label'), 'Inbox');
    await screenshot(page, 'signed-in-en-1280x800');
  } finally {
    await ctx.close();
  }
});
