// The integrations screen against the headless program and the seeded
// gateway stand-in: an account owner managing a team saves IM apps, matches,
// binds and unbinds members' IM accounts and Cairn nicknames, adds, edits and
// deletes a webhook; a personal space has no webhooks tab.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, ROOT, screenshots, startWorld, stopChild, tempDir } from './harness.mjs';

const ORG = '5c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f';
const TEAM = '6d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a';
const PERSONAL = '7e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b';
const OWNER = { email: 'he@example.cn', code: '246817', profileId: '7d0c8a53-3f7e-4a55-9b54-0d2a4c1f6e01' };
const LIN = '7d0c8a53-3f7e-4a55-9b54-0d2a4c1f6e02';
const QIU = '7d0c8a53-3f7e-4a55-9b54-0d2a4c1f6e03';
// someone with a personal space only, of an organisation of their own
const SOLO = { email: 'wang@example.cn', code: '975310', profileId: '7d0c8a53-3f7e-4a55-9b54-0d2a4c1f6e04' };
const SOLO_ORG = '8f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c';
const SOLO_SPACE = '9a7b8c9d-0e1f-4a2b-9c3d-5e6f7a8b9c0d';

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
    {
      email: SOLO.email, code: SOLO.code, name: '王宁', profileId: SOLO.profileId, defaultPersonal: true,
      personal: { id: SOLO_SPACE, organizationId: SOLO_ORG, chainRole: 'team_admin', tenantRole: 'owner' },
    },
  ],
  tables: {
    team_members: [
      { id: '00000000-0000-4000-8000-000000000040', organization_id: ORG, team_id: TEAM, profile_id: OWNER.profileId, role: 'team_admin', status: 'active' },
      { id: '00000000-0000-4000-8000-000000000041', organization_id: ORG, team_id: TEAM, profile_id: LIN, role: 'member', status: 'active' },
      { id: '00000000-0000-4000-8000-000000000042', organization_id: ORG, team_id: TEAM, profile_id: QIU, role: 'member', status: 'active' },
      { id: '00000000-0000-4000-8000-000000000043', organization_id: SOLO_ORG, team_id: SOLO_SPACE, profile_id: SOLO.profileId, role: 'team_admin', status: 'active' },
    ],
    profiles: [
      { id: OWNER.profileId, email: OWNER.email, display_name: '何平' },
      { id: LIN, email: 'lin@example.cn', display_name: '林晓' },
      { id: QIU, email: '', display_name: '邱实' },
      { id: SOLO.profileId, email: SOLO.email, display_name: '王宁' },
    ],
    organizations: [{ id: ORG, platform_cairn_enabled: true, platform_mail_enabled: true }],
    // a WeCom app already connected (the IM app test leaves it alone)
    organization_im_apps: [{ id: '00000000-0000-4000-8000-000000000050', organization_id: ORG, provider: 'wecom', enabled: true, app_key: 'ww-demo', agent_id: '1000002', secret_hint: '****cret' }],
  },
  // who the platforms' directories know: 何平 by e-mail on WeCom, 林晓 only by mobile number
  imDirectory: { wecom: [{ userId: 'wc-he', email: OWNER.email }, { userId: 'wc-lin', email: 'xiao.lin@corp.example', mobile: '13900000002' }] },
  cairnDirectory: { people: [{ name: '小林', email: 'xiao.lin@corp.example', userId: 'cairn-lin' }], groups: [] },
};

let world = null;
let prog = null;
let skipReason = null;

// the demo's webhook sink (scripts/demo-webhook.py) and the channel seeded to it
let sink = null;
let sinkLog = '';

/** Starts the sink; answers its port. */
async function startSink() {
  sinkLog = path.join(tempDir('tidepost-webhook-'), 'cards.log');
  sink = spawn('python3', [path.join(ROOT, 'scripts', 'demo-webhook.py'), sinkLog], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    let out = '';
    sink.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    sink.on('exit', (code) => reject(new Error(`demo-webhook.py ended with ${code}`)));
  });
}

before(async () => {
  const port = await startSink();
  SEED.deliveryLocalHosts = ['localhost'];
  SEED.webhookChannels = [{ organizationId: ORG, teamId: TEAM, name: '工单回执', webhookUrl: `http://localhost:${port}/tidepost`, events: ['announce'] }];
  world = await startWorld(SEED, 1);
  skipReason = world.skipReason;
  [prog] = world.programs;
});

after(async () => {
  await world?.stop();
  if (sink) await stopChild(sink);
});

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
      assert.deepEqual(listed.filter((c) => c.name === '工单系统').map((c) => [c.name, c.provider, c.events]), [['工单系统', 'generic', ['announce']]]);
      assert.ok(!JSON.stringify(listed).includes('hooks.example.cn/tidepost/abcd1234'));

      await page.click('.channel-row:has-text("工单系统") button:has-text("删除")');
      await page.click('.dialog button:has-text("删除")');
      await page.locator('.channel-row', { hasText: '工单系统' }).waitFor({ state: 'detached' });
      assert.deepEqual((await apiGet(page, '/api/alerts/channels')).body.channels.map((c) => c.name), ['工单回执']);
    } finally {
      await ctx.close();
    }
  });
  test('member accounts: auto-match reports the skipped, a member is bound by mobile number and unbound after the question', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, OWNER, '/integrations');
    const members = page.locator('.im-members');
    await members.waitFor({ timeout: 20_000 });
    await members.locator('[role=tab]', { hasText: '企业微信' }).click();
    assert.match(await members.locator('[role=tab][aria-selected=true]').textContent(), /0\/3/);
    assert.match(await members.locator('[role=tab]', { hasText: '钉钉' }).textContent(), /未接入/);

    await members.locator('button', { hasText: '按邮箱自动匹配' }).click();
    const report = members.locator('.im-report');
    await report.waitFor();
    assert.match(await report.locator('p').first().textContent(), /^已按邮箱自动绑定 1 人$/);
    assert.deepEqual((await report.locator('li').allTextContents()).sort(), ['林晓：企业微信通讯录里查不到这个邮箱', '邱实：没有邮箱']);
    const row = (name) => members.locator('.im-member-row', { hasText: name });
    await row('何平').locator('.im-member-status', { hasText: '已绑定 · he@example.cn' }).waitFor();

    // 林晓 is found by mobile number
    await row('林晓').locator('button', { hasText: '绑定' }).click();
    await row('林晓').locator('select').selectOption('mobile');
    await row('林晓').locator('.im-bind input').fill('13900000001');
    await row('林晓').locator('button', { hasText: '查找并绑定' }).click();
    await row('林晓').locator('[role=alert]', { hasText: 'IM 里找不到这个人' }).waitFor();
    await row('林晓').locator('.im-bind input').fill('13900000002');
    await row('林晓').locator('button', { hasText: '查找并绑定' }).click();
    await row('林晓').locator('.im-member-status', { hasText: '已绑定 · 13900000002' }).waitFor();
    const lin = () => apiGet(page, '/api/alerts/config').then((r) => r.body.members.find((m) => m.id === LIN));
    assert.deepEqual((await lin()).accounts.wecom, { matchedBy: 'mobile', matchedValue: '13900000002', source: 'manual' });

    // the question says where the messages go next (e-mail: no other platform)
    await row('林晓').locator('button', { hasText: '解绑' }).click();
    await page.locator('.dialog-body', { hasText: '解绑后，林晓的消息改发邮件。确定解绑？' }).waitFor();
    await page.locator('.dialog-actions button.danger').click();
    await row('林晓').locator('.im-member-status', { hasText: '未绑定' }).waitFor();
    assert.equal((await lin()).accounts.wecom, undefined);
  });

  test('member accounts: a Cairn nickname is picked from the directory; filters and search narrow the list', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, OWNER, '/integrations');
    const members = page.locator('.im-members');
    await members.waitFor({ timeout: 20_000 });
    await members.locator('[role=tab]', { hasText: 'Cairn' }).click();
    const row = (name) => members.locator('.im-member-row', { hasText: name });
    assert.equal(await row('邱实').locator('.im-member-status').textContent(), '未绑定 · 无邮箱，收不到');
    await row('林晓').locator('button', { hasText: '绑定' }).click();
    await row('林晓').locator('input[type=search]').fill('小');
    await row('林晓').locator('button', { hasText: '搜索' }).click();
    await row('林晓').locator('.im-bind-found button', { hasText: '小林' }).click();
    await row('林晓').locator('.im-member-status', { hasText: '已绑定 · 手工' }).waitFor();
    assert.equal((await apiGet(page, '/api/alerts/config')).body.members.find((m) => m.id === LIN).cairnName, '小林');

    await members.locator('select').selectOption('unbound');
    assert.equal(await row('林晓').count(), 0);
    await members.locator('input[type=search]').first().fill('QIU');
    assert.equal(await members.locator('.im-member-row').count(), 0);
    await members.locator('input[type=search]').first().fill('邱');
    assert.equal(await members.locator('.im-member-row').count(), 1);
    await screenshots(page, 'integrations-members');

    // unbinding asks, then the nickname is gone
    await members.locator('select').selectOption('all');
    await members.locator('input[type=search]').first().fill('');
    await row('林晓').locator('button', { hasText: '解绑' }).click();
    await page.locator('.dialog-actions button.danger').click();
    await row('林晓').locator('.im-member-status', { hasText: '未绑定' }).waitFor();
  });

  test('a webhook\'s name and uses are edited; an IM group keeps at least one use', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, OWNER, '/integrations?tab=webhooks');
    await page.click('button:has-text("添加 Webhook")');
    await page.selectOption('.channel-form select', 'dingtalk');
    await page.fill('.channel-form label:has-text("本系统备注名") input', '售后群');
    await page.fill('.channel-form label:has-text("Webhook 地址") input', 'https://oapi.dingtalk.com/robot/send?access_token=edit-test');
    await page.click('.channel-form button:has-text("添加")');
    const row = page.locator('.channel-row', { hasText: '售后群' });
    await row.waitFor();
    await row.locator('button', { hasText: '修改' }).click();
    const form = row.locator('.channel-form');
    await form.locator('label:has-text("本系统备注名") input').fill('  ');
    await form.locator('button', { hasText: '保存' }).click();
    await form.locator('[role=alert]', { hasText: '请填写本系统备注名' }).waitFor();
    await form.locator('label:has-text("本系统备注名") input').fill('售后二群');
    for (const use of ['新工作流通报', '超时升级', '待分派提醒']) await form.locator('label', { hasText: use }).locator('input').uncheck();
    await form.locator('button', { hasText: '保存' }).click();
    await form.locator('[role=alert]', { hasText: '至少选择一项推送用途。' }).waitFor();
    await form.locator('label', { hasText: '超时升级' }).locator('input').check();
    await form.locator('button', { hasText: '保存' }).click();
    await page.locator('.channel-row', { hasText: '售后二群' }).waitFor();
    const listed = (await apiGet(page, '/api/alerts/channels')).body.channels.find((c) => c.name === '售后二群');
    assert.deepEqual(listed.events, ['escalate']);

    await page.locator('.channel-row', { hasText: '售后二群' }).locator('button', { hasText: '删除' }).click();
    await page.click('.dialog button:has-text("删除")');
    await page.locator('.channel-row', { hasText: '售后二群' }).waitFor({ state: 'detached' });
  });
  test('the personal space lists my own accounts and has no webhooks tab', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, SOLO, '/dashboard');
    await page.goto(`${prog.base}/integrations?tab=webhooks`);
    const mine = page.locator('.im-members');
    await mine.locator('h2', { hasText: '我的账号' }).waitFor({ timeout: 20_000 });
    assert.deepEqual(await mine.locator('.im-member-row strong').allTextContents(), ['王宁']);
    assert.equal(await mine.locator('select').count(), 0, 'no filter over one person');
    assert.equal(await page.locator('[role=tab]', { hasText: 'Webhook 列表' }).count(), 0);
    assert.equal(await page.locator('[role=tab][aria-selected=true]', { hasText: '通知平台' }).count(), 1);
  });
  test('a test push reaches the external system, and the page says so for 8 seconds', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, OWNER, '/integrations?tab=webhooks');
    const row = page.locator('.channel-row', { hasText: '工单回执' });
    await row.waitFor({ timeout: 20_000 });
    await row.locator('button', { hasText: '测试推送' }).click();
    await row.locator('[role=status]', { hasText: '请在对方系统确认收到。' }).waitFor({ timeout: 20_000 });
    const cards = readFileSync(sinkLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(cards.length, 1);
    assert.equal(cards[0].channel, '工单回执');
    assert.match(cards[0].text, /测试消息/);
  });
});
