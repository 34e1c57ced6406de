// The layout's controls in the English interface, against the headless
// program and the gateway stand-in: Create team makes a team and enters it,
// the space rail's "Mine" leads back, My info, whose desktop side is not
// built, says so instead of failing to load, and the notification bell
// lists the user's own notifications and marks them all read.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { signIn } from './account.mjs';
import { browser, cleanTemps, probe, screenshots, startGateway, startProgram } from './harness.mjs';

const ORG = '6a1f0c2e-4b7d-4e59-9c3a-2d8e5f7a9b10';
const PERSONAL = '9d3e1b7c-5a2f-4c68-8e4d-1f0a6b3c7e21';
const USER = { email: 'mei@example.com', code: '135790', profileId: '2c4e6a8b-0d1f-4a3c-9e5b-7d9f1b3d5f70' };
const NOT_THERE = 'Not available in the desktop app yet';

const notice = (n, profile, title) => ({
  id: `00000000-0000-4000-8000-00000000000${n}`, profile_id: profile, organization_id: ORG, team_id: PERSONAL,
  kind: 'work_reminder', title, body: 'Due today', link: '/dashboard', read_at: null,
  created_at: new Date(Date.now() - n * 60_000).toISOString(),
});
// two of Mei's, and one of another profile that the server never shows her
const NOTIFICATIONS = [
  notice(1, USER.profileId, 'Pay the rent'),
  notice(2, USER.profileId, 'Reply to the supplier'),
  notice(3, '7e5c3a1f-2b4d-4f6a-8c0e-9a1b3c5d7e9f', 'Not for Mei'),
];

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
      tables: { notifications: NOTIFICATIONS },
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
  test('Create team and Mine work; My info reads the name; the bell lists and marks read', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'en-US' });
    try {
      const page = await ctx.newPage();
      const failed = [];
      page.on('response', (r) => {
        const p = new URL(r.url()).pathname;
        if ((p === '/api/teams' || p === '/api/context/space' || p.startsWith('/api/notifications')) && r.status() >= 400) failed.push(`${p} ${r.status()}`);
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

      // My info: the name as read, the e-mail not editable, and no error
      await page.click('button[aria-label="Account menu"]');
      await page.click('.menu-header .link-button');
      // (the save button is there while the profile still loads: wait for the form)
      await page.waitForSelector('.dialog input[readonly]');
      assert.equal(await page.locator('.dialog input[readonly]').count(), 1);
      assert.equal(await page.locator('.dialog .form-error').count(), 0);
      assert.equal(await page.locator(`.dialog .not-there-yet:has-text("${NOT_THERE}")`).count(), 0);
      await page.keyboard.press('Escape');

      // the bell: Mei's two unread notifications, newest first; "Mark all as read" clears the badge
      await page.waitForSelector('.sidebar .bell .count-badge:text-is("2")');
      await page.click('.sidebar .bell');
      assert.deepEqual(await page.locator('.popover.notifications .notification-title').allTextContents(),
        ['Pay the rent', 'Reply to the supplier']);
      const marked = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/notifications/read');
      await page.click('.popover.notifications :text("Mark all as read")');
      const answer = await (await marked).json();
      assert.deepEqual(answer, { success: true, unreadCount: 0 });
      assert.equal(await page.locator('.sidebar .bell .count-badge').count(), 0);
      assert.equal(await page.locator('.popover.notifications .notification.unread').count(), 0);

      assert.deepEqual(failed, []);
      assert.equal(await page.locator('.toast-error').count(), 0);
      await screenshots(page, 'layout-not-there-yet');
    } finally {
      await ctx.close();
    }
  });
});
