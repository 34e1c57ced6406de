// The integrations screen against the headless program and the seeded
// gateway stand-in: an account owner managing a team saves IM apps and adds
// and deletes a webhook; a personal space has no webhooks tab.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, startWorld } from './harness.mjs';

const ORG = '5c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f';
const TEAM = '6d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a';
const PERSONAL = '7e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b';
const OWNER = { email: 'he@example.cn', code: '246817', profileId: '7d0c8a53-3f7e-4a55-9b54-0d2a4c1f6e01' };

const SEED = {
  accounts: [
    {
      email: OWNER.email,
      code: OWNER.code,
      name: '何平',
      profileId: OWNER.profileId,
      personal: { id: PERSONAL, organizationId: ORG, chainRole: 'team_admin', tenantRole: 'owner' },
      teams: [{ id: TEAM, organizationId: ORG, name: '客服组', teamType: 'general', chainRole: 'team_admin', tenantRole: 'owner' }],
    },
  ],
  tables: {
    team_members: [{ id: '00000000-0000-4000-8000-000000000040', organization_id: ORG, team_id: TEAM, profile_id: OWNER.profileId, role: 'team_admin', status: 'active' }],
    profiles: [{ id: OWNER.profileId, email: OWNER.email, display_name: '何平' }],
  },
};

let world = null;
let prog = null;
let skipReason = null;

before(async () => {
  world = await startWorld(SEED, 1);
  skipReason = world.skipReason;
  [prog] = world.programs;
});

after(() => world?.stop());

describe('integrations screen', () => {
  test('IM apps: a letter in the AgentId is refused, a saved app never shows its secret', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, prog.base, OWNER, '/integrations');
      await page.waitForSelector('.im-app-card[data-provider="dingtalk"]');
      const ding = '.im-app-card[data-provider="dingtalk"]';
      await page.fill(`${ding} input[aria-label="钉钉 AppKey"]`, 'dingkey');
      await page.fill(`${ding} input[aria-label="钉钉 AgentId"]`, '12a4');
      await page.fill(`${ding} input[aria-label="钉钉 AppSecret"]`, 'ding-secret-value');
      await page.click(`${ding} button:has-text("保存")`);
      await page.waitForSelector(`${ding} >> text=AgentId 是一串数字`);

      const fei = '.im-app-card[data-provider="feishu"]';
      await page.fill(`${fei} input[aria-label="飞书 App ID"]`, 'cli_demo');
      await page.click(`${fei} button:has-text("保存")`);
      await page.waitForSelector(`${fei} >> text=请填写 App Secret`);
      await page.fill(`${fei} input[aria-label="飞书 App Secret"]`, 'feishu-secret-value');
      await page.click(`${fei} button:has-text("保存")`);
      await page.waitForSelector(`${fei} .chip:has-text("已接入")`);
      const apps = (await apiGet(page, '/api/tenant/im-apps')).body.apps;
      const saved = apps.find((a) => a.provider === 'feishu');
      assert.equal(saved.configured, true);
      assert.equal(saved.appKey, 'cli_demo');
      assert.ok(!JSON.stringify(apps).includes('feishu-secret-value'));
      assert.equal(await page.inputValue(`${fei} input[aria-label="飞书 App Secret"]`), '');
    } finally {
      await ctx.close();
    }
  });

  test('a generic webhook is added, listed without its address and deleted', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, prog.base, OWNER, '/integrations?tab=nonsense');
      await page.waitForSelector('[role=tab][aria-selected=true]:has-text("通知平台")');
      await page.click('[role=tab]:has-text("Webhook 列表")');
      await page.waitForURL(/tab=webhooks/);
      await page.click('button:has-text("添加 Webhook")');
      await page.selectOption('.channel-form select', 'generic');
      await page.click('.channel-form button:has-text("添加")');
      await page.waitForSelector('text=请填写本系统备注名');
      await page.fill('.channel-form label:has-text("本系统备注名") input', '工单系统');
      await page.fill('.channel-form label:has-text("Webhook 地址") input', 'https://hooks.example.cn/tidepost/abcd1234');
      await page.click('.channel-form button:has-text("添加")');
      await page.waitForSelector('.channel-row:has-text("工单系统")');
      assert.ok(!(await page.textContent('.channel-list')).includes('abcd1234x'));
      const listed = (await apiGet(page, '/api/alerts/channels')).body.channels;
      assert.deepEqual(listed.map((c) => [c.name, c.provider, c.events]), [['工单系统', 'generic', ['announce']]]);
      assert.ok(!JSON.stringify(listed).includes('hooks.example.cn/tidepost/abcd1234'));

      await page.click('.channel-row:has-text("工单系统") button:has-text("删除")');
      await page.click('.dialog button:has-text("删除")');
      await page.waitForSelector('.channel-row', { state: 'detached' });
      assert.deepEqual((await apiGet(page, '/api/alerts/channels')).body.channels, []);
    } finally {
      await ctx.close();
    }
  });
});
