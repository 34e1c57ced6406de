// The teams screen in the demo world: the limit on new teams, a type change
// of a team with mailboxes asked first, an invitation queued and resent,
// entering a team (the whole page reloads into it), and an account in no team.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { signIn } from './account.mjs';
import { browser, screenshots, startProgram } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

const SOLO = { email: 'solo@tidepost.test', code: '123456' };

let world = null;
let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;
let teamCount = 0;

before(async () => {
  world = await startDemo({
    mail: { count: 4 },
    shape: (seed) => {
      const org = seed.accounts[0].personal.organizationId;
      // the demo organisation holds as many teams as it may
      teamCount = seed.accounts[0].teams.filter((t) => t.organizationId === org).length;
      seed.teamLimits = { [org]: teamCount };
      // someone with an own workspace and no team
      seed.accounts.push({
        email: SOLO.email,
        name: '独行',
        code: SOLO.code,
        defaultPersonal: true,
        personal: { id: 'e0000000-0000-4000-8000-000000000001', organizationId: 'e0000000-0000-4000-8000-000000000002', chainRole: 'team_admin', tenantRole: 'owner' },
      });
    },
  });
  ({ mail, gateway, prog, skipReason } = world);
});

after(() => world?.stop());

async function teamsPage(t) {
  const ctx = await browser({ locale: 'zh-CN' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const requests = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/teams' || u.pathname === '/api/team') requests.push({ method: r.method(), path: u.pathname, body: r.postData() });
  });
  await signIn(page, prog.base, DEMO, '/teams');
  await page.waitForSelector('.teams-list');
  return { page, requests };
}

const pick = (page, name) => page.click(`.teams-item:has-text("${name}")`);

describe('the teams screen', () => {
  test('at the team limit the create button is disabled with the limit note', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await teamsPage(t);
    assert.ok(await page.isDisabled('button:has-text("新建团队")'));
    assert.equal(
      (await page.textContent('.teams-limit')).trim(),
      `已有 ${teamCount} 条，最多 ${teamCount} 条 已达到上限，可以先归档不用的团队。`,
    );
    await screenshots(page, 'teams');
  });

  test('the demo team lists the colleagues the server keeps as its members', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await teamsPage(t);
    await pick(page, '演示团队');
    // the member account, named by its profile (李华) as every other screen names it, and 王敏, who is
    // kept in the member table only
    for (const name of ['演示用户', '李华', '王敏']) await page.waitForSelector(`.teams-person:has-text("${name}")`);
    assert.equal(await page.locator('.teams-person:has-text("团队成员")').count(), 0);
    assert.equal(await page.locator('.teams-person').count(), 3);
  });

  test('a type change of a team with mailboxes asks first, then saves', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, requests } = await teamsPage(t);
    await pick(page, '演示团队');
    await page.click('.teams-detail-head button:has-text("编辑")');
    await page.selectOption('.teams-edit select[name=teamType]', 'finance');
    await page.click('.teams-edit button[type=submit]');
    await page.waitForSelector('#dialog-title:has-text("修改业务类型？")');
    await page.click('.dialog-actions button:has-text("确认")');
    await page.waitForSelector('.teams-item:has-text("演示团队") >> text=财务');
    const edits = requests.filter((r) => r.method === 'PATCH').map((r) => JSON.parse(r.body));
    assert.equal(edits.length, 2);
    assert.equal(edits[0].confirmTypeChange, undefined);
    assert.equal(edits[1].confirmTypeChange, true);
    assert.equal(edits[1].teamType, 'finance');
  });

  test('an invitation is queued, listed with its delivery state and resent', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, requests } = await teamsPage(t);
    await pick(page, '演示团队');
    // the seeded invitations show their delivery
    await page.waitForSelector('.teams-invitation:has-text("xiaoli@instant.test") >> text=邀请邮件已发出');
    await page.waitForSelector('.teams-invitation:has-text("laowang@bounce.test") >> text=邀请邮件没发出去');
    await page.click('.teams-detail-head button:has-text("邀请")');
    await page.fill('input[name=email]', 'newhire@example.test');
    await page.click('.dialog-actions button:has-text("发送邀请")');
    await page.waitForSelector('[role=status] >> text=邀请邮件排队中，1 分钟内发出');
    const link = await page.inputValue('[role=status] input');
    assert.match(link, new RegExp(`^${prog.base.replace(/[.]/g, '\\.')}/invite/`));
    const invite = JSON.parse(requests.find((r) => r.path === '/api/team').body);
    assert.equal(invite.email, 'newhire@example.test');
    assert.equal(invite.role, 'member');
    assert.equal(invite.chains.length, 1);
    await page.click('.dialog-actions button:has-text("完成")');
    const row = page.locator('.teams-invitation', { hasText: 'newhire@example.test' });
    await row.locator('text=邀请邮件排队中，1 分钟内发出').waitFor();
    await row.locator('button:has-text("重发")').click();
    await page.waitForSelector('text=已重新排队，邀请邮件将在 1 分钟内发到 newhire@example.test。');
    await page.setViewportSize({ width: 360, height: 760 });
    assert.ok(await row.isVisible());
  });

  test('entering a team reloads the page into it', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await teamsPage(t);
    await pick(page, '演示团队');
    const reloaded = page.waitForEvent('load');
    await page.click('button:has-text("进入这个团队")');
    await reloaded;
    await page.waitForSelector('.teams-item:has-text("演示团队") >> text=当前');
    assert.equal(new URL(page.url()).pathname, '/teams');
  });

  test('an account in no team is told to ask its administrator', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const other = await startProgram({ TIDEPOST_GATEWAY_URL: gateway.base, TIDEPOST_GATEWAY_PROJECT: 'quillhub' });
    t.after(() => other.stop());
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, other.base, SOLO, '/teams');
    await page.waitForSelector('text=你还没有加入任何团队，请联系账户管理员。');
  });
});
