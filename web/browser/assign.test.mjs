// The auto-assign screen against the headless program and the seeded gateway
// stand-in: a team manager creates, orders, switches, filters and deletes
// rules, opens a suggested one and saves the urgency levels; a read-only
// member only reads.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, startWorld } from './harness.mjs';

const ORG = '3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d';
const TEAM = '4b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e';
const MANAGER = { email: 'zhou@example.cn', code: '246813', profileId: '6c0c8a53-3f7e-4a55-9b54-0d2a4c1f6e01' };
const VIEWER = { email: 'chen@example.cn', code: '135792', profileId: '6c0c8a53-3f7e-4a55-9b54-0d2a4c1f6e02' };

const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const inTeam = (row) => ({ organization_id: ORG, team_id: TEAM, ...row });
const label = (n, key, name) =>
  inTeam({ id: id(n), key, name, color: 'violet', enabled: true, allow_overlap: true, visibility: 'everyone', visible_profile_ids: [], description: '', examples: '', sort_order: n });
const rule = (n, name, priority, labelKeys) =>
  inTeam({ id: id(20 + n), name, enabled: true, priority, app_ids: [], label_keys: labelKeys, assignee_profile_id: MANAGER.profileId, created_by: MANAGER.profileId });

const account = (a, name, chainRole) => ({
  email: a.email,
  code: a.code,
  name,
  profileId: a.profileId,
  teams: [{ id: TEAM, organizationId: ORG, name: '销售组', teamType: 'general', chainRole, tenantRole: chainRole === 'team_admin' ? 'owner' : null }],
});

const SEED = {
  accounts: [account(MANAGER, '周宁', 'team_admin'), account(VIEWER, '陈静', 'viewer')],
  tables: {
    organization_app_purchases: [{ id: id(90), organization_id: ORG, app_id: 'smart-inbox', enabled: true }],
    email_labels: [label(1, 'orders', '订单'), label(2, 'invoices', '发票'), label(3, 'quotes', '询价')],
    team_members: [
      inTeam({ id: id(40), profile_id: MANAGER.profileId, role: 'team_admin', status: 'active' }),
      inTeam({ id: id(41), profile_id: VIEWER.profileId, role: 'viewer', status: 'active' }),
    ],
    profiles: [
      { id: MANAGER.profileId, email: MANAGER.email, display_name: '周宁' },
      { id: VIEWER.profileId, email: VIEWER.email, display_name: '陈静' },
    ],
    team_work_assign_rules: [rule(1, '订单给周宁', 10, ['orders']), rule(2, '发票给周宁', 10, ['invoices'])],
  },
};

let world = null;
let managerProg = null;
let viewerProg = null;
let skipReason = null;

before(async () => {
  world = await startWorld(SEED, 2);
  skipReason = world.skipReason;
  [managerProg, viewerProg] = world.programs;
});

after(() => world?.stop());

const names = (page) => page.$$eval('.assign-row .assign-name', (xs) => xs.map((x) => x.textContent));
const rules = async (page) => (await apiGet(page, '/api/team-assign-rules')).body.rules;

describe('auto-assign screen', () => {
  test('a manager creates, reorders, switches off, filters and deletes rules', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, managerProg.base, MANAGER, '/mail-workflow');
      await page.waitForSelector('.assign-row');
      assert.deepEqual(await names(page), ['订单给周宁', '发票给周宁']);

      // the checks come in order: name, kinds, owner
      await page.click('.assign-head-actions button:has-text("新建规则")');
      await page.click('.dialog-actions button:has-text("保存并启用")');
      await page.waitForSelector('.assign-editor >> text=请填写规则名称');
      await page.fill('.assign-editor input:not([type])', '询价给陈静');
      await page.click('.dialog-actions button:has-text("保存并启用")');
      await page.waitForSelector('.assign-editor >> text=请至少选择一类邮件');
      await page.check('.assign-editor label:has-text("询价") input');
      await page.click('.dialog-actions button:has-text("保存并启用")');
      await page.waitForSelector('.assign-editor >> text=请选择负责人');
      await page.check('.assign-editor label:has-text("陈静") input');
      await page.click('.dialog-actions button:has-text("保存并启用")');
      await page.waitForSelector('text=已保存');
      await page.waitForSelector('#assign-editor-title:has-text("修改规则")');
      await page.click('.dialog-actions button:has-text("关闭")');
      const made = (await rules(page)).find((r) => r.name === '询价给陈静');
      assert.equal(made?.enabled, true);
      assert.deepEqual(made.labelKeys, ['quotes']);
      assert.equal(made.assigneeProfileId, VIEWER.profileId);

      // equal priorities: moving the second rule up makes it the first
      await page.click('.assign-row:nth-child(2) button[aria-label="上移"]');
      await page.waitForFunction(() => document.querySelector('.assign-row .assign-name')?.textContent === '发票给周宁');
      const order = (await rules(page)).map((r) => r.name);
      assert.deepEqual(order.slice(0, 2), ['发票给周宁', '订单给周宁']);
      assert.equal(await page.isDisabled('.assign-row:nth-child(1) button[aria-label="上移"]'), true);

      // switch off
      await page.click('.assign-row:has-text("订单给周宁") input[role=switch]');
      await page.waitForSelector('.assign-row.off:has-text("订单给周宁")');
      assert.equal((await rules(page)).find((r) => r.name === '订单给周宁').enabled, false);

      // filter by label: no moving there
      await page.click('.assign-chips button:has-text("发票")');
      await page.waitForSelector('text=「发票」有 1 条规则（调整顺序请先选“全部”）');
      assert.deepEqual(await names(page), ['发票给周宁']);
      assert.equal(await page.$('button[aria-label="上移"]'), null);
      await page.click('.assign-chips button:has-text("全部")');

      // delete asks first
      await page.click('button[aria-label="删除 询价给陈静"]');
      await page.waitForSelector('text=删除后，已经指派出去的工作不受影响。确定删除？');
      await page.click('.dialog button:has-text("删除")');
      await page.waitForFunction(() => ![...document.querySelectorAll('.assign-name')].some((x) => x.textContent === '询价给陈静'));
      assert.ok(!(await rules(page)).some((r) => r.name === '询价给陈静'));
    } finally {
      await ctx.close();
    }
  });

  test('a suggested rule from the address fills the editor; without an assignee nothing opens', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, managerProg.base, MANAGER, '/mail-workflow?suggest=1&labels=quotes,quotes,gone&name=询价建议&assignee=' + VIEWER.profileId);
      await page.waitForSelector('text=已按建议填好，确认无误后点「保存并启用」');
      assert.equal(await page.inputValue('.assign-editor input:not([type])'), '询价建议');
      assert.equal(await page.isChecked('.assign-editor label:has-text("询价") input'), true);
      assert.equal(await page.isChecked('.assign-editor label:has-text("陈静") input'), true);

      await page.goto(`${managerProg.base}/mail-workflow?suggest=1&labels=quotes&name=x`);
      await page.waitForSelector('.assign-row');
      assert.equal(await page.$('#assign-editor-title'), null);
    } finally {
      await ctx.close();
    }
  });

  test('urgency levels are saved and read back', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, managerProg.base, MANAGER, '/mail-workflow');
      await page.click('button:has-text("紧急程度与催办时间")');
      await page.fill('input[aria-label="P0 名称"]', '  马上  ');
      await page.selectOption('select[aria-label="P1 颜色"]', 'violet');
      await page.selectOption('select[aria-label="开始 h"]', '8');
      await page.click('.dialog-actions button:has-text("保存")');
      await page.waitForSelector('#assign-levels-title', { state: 'detached' });
      const back = (await apiGet(page, '/api/alert-levels')).body;
      assert.equal(back.labels.P0.name, '马上');
      assert.equal(back.labels.P1.color, 'violet');
      assert.equal(back.nudge.startMinute, 8 * 60 + 30);
    } finally {
      await ctx.close();
    }
  });

  test('a read-only member sees the notice and no controls', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, viewerProg.base, VIEWER, '/mail-workflow');
      await page.waitForSelector('text=你是只读成员，可以查看规则，不能新建、修改或删除。');
      assert.ok((await names(page)).length >= 2);
      assert.equal(await page.$('.assign-actions'), null);
      assert.equal(await page.$('button:has-text("新建规则")'), null);
    } finally {
      await ctx.close();
    }
  });
});
