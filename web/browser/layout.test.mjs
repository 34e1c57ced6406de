// The layout's controls in the English interface, against the headless
// program and the gateway stand-in: Create team makes a team and enters it,
// the space rail's "Mine" leads back, and My info and the notification bell,
// whose desktop side is not built, say so instead of failing to load.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { signIn } from './account.mjs';
import { browser, cleanTemps, probe, screenshots, startGateway, startProgram } from './harness.mjs';

const ORG = '6a1f0c2e-4b7d-4e59-9c3a-2d8e5f7a9b10';
const PERSONAL = '9d3e1b7c-5a2f-4c68-8e4d-1f0a6b3c7e21';
const USER = { email: 'mei@example.com', code: '135790', profileId: '2c4e6a8b-0d1f-4a3c-9e5b-7d9f1b3d5f70' };
const NOT_THERE = 'Not available in the desktop app yet';

let gateway = null;
let prog = null;
let skipReason = null;

before(async () => {
  try {
    gateway = await startGateway({
      accounts: [
        {
          email: USER.email, code: USER.code, name: 'Mei', profileId: USER.profileId, defaultPersonal: true,
          personal: { id: PERSONAL, organizationId: ORG, chainRole: 'team_admin', tenantRole: 'owner' },
        },
      ],
    });
    prog = await startProgram({ TIDEPOST_GATEWAY_URL: gateway.base, TIDEPOST_GATEWAY_PROJECT: 'quillhub' });
  } catch (e) {
    skipReason = `the program or the gateway stand-in did not start: ${e.message}`;
    return;
  }
  if (!(await probe(prog.base)).servesPage) skipReason = 'the headless program does not serve the embedded page yet';
});

after(async () => {
  await prog?.stop();
  await gateway?.stop();
  cleanTemps();
});

describe('layout controls', () => {
  test('Create team and Mine work; My info and the bell say they are not there yet', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'en-US' });
    try {
      const page = await ctx.newPage();
      const failed = [];
      page.on('response', (r) => {
        const p = new URL(r.url()).pathname;
        if ((p === '/api/teams' || p === '/api/context/space') && r.status() >= 400) failed.push(`${p} ${r.status()}`);
      });
      await signIn(page, prog.base, USER, '/inbox');
      assert.equal(await page.locator('.space-rail').count(), 0, 'a personal space alone has no rail');

      // Create team: the dialog opens, the team is made and entered
      await page.click('button[aria-label="Account menu"]');
      await page.click('.menu-item:has-text("Create team")');
      await page.waitForSelector('#team-create-title');
      await page.fill('input[placeholder="For example: Finance"]', 'Support');
      await page.click('.dialog .segmented .chip:has-text("Sales")');
      await page.click('.dialog .dialog-actions button[type=submit]');
      await page.waitForSelector('.space-rail .rail-space[aria-current="true"][title*="Support"]', { timeout: 20_000 });
      assert.match(await page.textContent('.sidebar-head'), /Support/);

      // Mine: back to the personal space, on the work list
      await page.click('.space-rail .rail-space[title="Mine"]');
      await page.waitForURL((u) => u.pathname === '/dashboard');
      await page.waitForSelector('.space-rail .rail-space[aria-current="true"][title="Mine"]');

      // My info: the dialog says so and offers no Save
      await page.click('button[aria-label="Account menu"]');
      await page.click('.menu-header .link-button');
      await page.waitForSelector(`.dialog .not-there-yet:has-text("${NOT_THERE}")`);
      assert.equal(await page.locator('.dialog button[type=submit]').count(), 0);
      assert.equal(await page.locator('.dialog .form-error').count(), 0);
      await page.keyboard.press('Escape');

      // the bell: the panel says so, with nothing to mark
      await page.click('.sidebar .bell');
      await page.waitForSelector(`.popover.notifications .not-there-yet:has-text("${NOT_THERE}")`);
      assert.equal(await page.locator('.popover.notifications :text("Mark all as read")').count(), 0);
      assert.equal(await page.locator('.popover.notifications :text("Couldn\'t load notifications")').count(), 0);

      assert.deepEqual(failed, []);
      assert.equal(await page.locator('.toast-error').count(), 0);
      await screenshots(page, 'layout-not-there-yet');
    } finally {
      await ctx.close();
    }
  });
});
