// The signature page of a team mailbox against the headless program and the
// seeded gateway stand-in: a team member (an account administrator, who may
// open the mailboxes pages) reads it and gets no editor, and a
// signature row holding script (an image's onerror, an svg's onload, a
// "javascript:" link, a script element) runs nothing in the admin's editor,
// in its preview or in the member's read-only view: neither as the program
// answers it (which cleans it too) nor as the raw row would arrive.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, screenshots, startWorld } from './harness.mjs';
import { HARMLESS, HOSTILE_SIGNATURE, hostileMarks } from './hostile.mjs';

const ORG = '7d1e2f30-4a5b-4c6d-8e7f-901a2b3c4d5e';
const TEAM = '8e2f3041-5b6c-4d7e-9f80-a12b3c4d5e6f';
const MAILBOX = '9f304152-6c7d-4e8f-a091-b23c4d5e6f70';
const ADMIN = { email: 'gao@example.cn', code: '314159', profileId: 'a0415263-7d8e-4f90-b1a2-c34d5e6f7081' };
const MEMBER = { email: 'xu@example.cn', code: '271828', profileId: 'a0415263-7d8e-4f90-b1a2-c34d5e6f7082' };

const account = (a, name, chainRole, tenantRole) => ({
  email: a.email,
  code: a.code,
  name,
  profileId: a.profileId,
  teams: [{ id: TEAM, organizationId: ORG, name: '销售部', teamType: 'general', chainRole, tenantRole }],
});
const inTeam = (row) => ({ organization_id: ORG, team_id: TEAM, ...row });

const SEED = {
  // the member is an account administrator (who may open the mailboxes pages) but no team administrator
  accounts: [account(ADMIN, '高远', 'team_admin', 'owner'), account(MEMBER, '徐静', 'member', 'admin')],
  tables: {
    team_members: [
      inTeam({ id: 'b1526374-8e9f-4a01-b2c3-d45e6f708192', profile_id: ADMIN.profileId, role: 'team_admin', status: 'active' }),
      inTeam({ id: 'b1526374-8e9f-4a01-b2c3-d45e6f708193', profile_id: MEMBER.profileId, role: 'member', status: 'active' }),
    ],
    profiles: [
      { id: ADMIN.profileId, email: ADMIN.email, display_name: '高远' },
      { id: MEMBER.profileId, email: MEMBER.email, display_name: '徐静' },
    ],
    // the shared mailbox, never synced here (its server does not answer)
    mailbox_connections: [inTeam({ id: MAILBOX, provider: 'custom', email: 'sales@example.cn', status: 'error', settings: { host: '127.0.0.1', port: 1 }, last_error: '连接失败' })],
    mailbox_signatures: [inTeam({ id: 'c2637485-9fa0-4b12-83d4-e56f708192a3', mailbox_email: 'sales@example.cn', html: HOSTILE_SIGNATURE, images: [] })],
  },
};

let world = null;
let adminProg = null;
let memberProg = null;
let skipReason = null;

before(async () => {
  world = await startWorld(SEED, 2);
  skipReason = world.skipReason;
  [adminProg, memberProg] = world.programs;
});

after(() => world?.stop());

/** Answers the signature read with the raw hostile row, as if nothing before the page had cleaned it. */
function rawAnswer(page, canEdit) {
  return page.route(`**/api/mailboxes/${MAILBOX}/signature`, (route) =>
    route.request().method() === 'GET'
      ? route.fulfill({ json: { email: 'sales@example.cn', html: HOSTILE_SIGNATURE, images: [], isSet: true, updatedAt: null, canEdit } })
      : route.continue(),
  );
}

describe('signature page of a team mailbox', () => {
  test('the admin edits a hostile row: nothing in it runs, its text stays', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, adminProg.base, ADMIN, `/mailboxes/${MAILBOX}/signature`);
    // entering the team space may load the inbox once more
    await page.goto(`${adminProg.base}/mailboxes/${MAILBOX}/signature`);
    const box = page.locator('.signature-editor .composer-body');
    await box.waitFor({ timeout: 20_000 });
    assert.match(await box.innerText(), /高远 · 销售部/);
    assert.match(await box.innerText(), /电话 021-5555/);
    await page.locator('.signature-preview-mail', { hasText: '电话 021-5555' }).waitFor();
    // a click where the link and the handler were
    await page.locator('.signature-preview-mail', { hasText: '官网' }).getByText('官网').click();
    await page.locator('.signature-preview-mail').getByText('电话 021-5555').click();
    assert.deepEqual(await hostileMarks(page), HARMLESS);

    await rawAnswer(page, true);
    await page.reload();
    await box.getByText('电话 021-5555').waitFor({ timeout: 20_000 });
    await page.locator('.signature-preview-mail').getByText('电话 021-5555').click();
    assert.deepEqual(await hostileMarks(page), HARMLESS);
  });

  test('a member reads the signature with no editor, and nothing in it runs', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, memberProg.base, MEMBER, `/mailboxes/${MAILBOX}/signature`);
    await page.goto(`${memberProg.base}/mailboxes/${MAILBOX}/signature`);
    const view = page.locator('.signature-readonly');
    await view.waitFor({ timeout: 20_000 });
    assert.match(await view.innerText(), /电话 021-5555/);
    assert.equal(await page.locator('.signature-editor').count(), 0);
    assert.equal(await page.locator('[contenteditable=true]').count(), 0);
    assert.equal(await page.locator('.signature-page input[type=file]').count(), 0);
    assert.equal((await apiGet(page, `/api/mailboxes/${MAILBOX}/signature`)).body.canEdit, false);
    await view.getByText('电话 021-5555').click();
    assert.deepEqual(await hostileMarks(page), HARMLESS);

    await rawAnswer(page, false);
    await page.reload();
    await view.getByText('电话 021-5555').waitFor({ timeout: 20_000 });
    await view.getByText('电话 021-5555').click();
    assert.deepEqual(await hostileMarks(page), HARMLESS);
    await screenshots(page, 'signature-readonly');
  });
});
