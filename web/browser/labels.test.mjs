// The labels screen against the headless program and the seeded gateway
// stand-in: a team manager maintains the catalogue, a read-only member only
// reads it.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, screenshots, startWorld } from './harness.mjs';

const ORG = '9d4b3c2a-1e0f-4a5b-8c7d-6e5f4a3b2c1d';
const TEAM = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const MANAGER = { email: 'lin@example.cn', code: '246810', profileId: '5b0c8a53-3f7e-4a55-9b54-0d2a4c1f6e01' };
const VIEWER = { email: 'wang@example.cn', code: '135790', profileId: '5b0c8a53-3f7e-4a55-9b54-0d2a4c1f6e02' };

const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const inTeam = (row) => ({ organization_id: ORG, team_id: TEAM, ...row });
const label = (n, key, name, extra = {}) =>
  inTeam({ id: id(n), key, name, color: 'violet', enabled: true, allow_overlap: true, visibility: 'everyone', visible_profile_ids: [], description: '', examples: '', sort_order: 10, ...extra });
const email = (n, subject, labels, hoursAgo) =>
  inTeam({ id: id(100 + n), subject, sender_name: '客户', sender_address: 'buyer@example.com', ai_labels: labels, received_at: new Date(Date.now() - hoursAgo * 3600_000).toISOString(), deleted_at: null });

const account = (a, name, chainRole) => ({
  email: a.email,
  code: a.code,
  name,
  profileId: a.profileId,
  teams: [{ id: TEAM, organizationId: ORG, name: '外贸一组', teamType: 'general', chainRole, tenantRole: chainRole === 'team_admin' ? 'owner' : null }],
});

const SEED = {
  accounts: [account(MANAGER, '林晓', 'team_admin'), account(VIEWER, '王芳', 'viewer')],
  tables: {
    // the labels screen belongs to the smart categories app, switched on for the organisation
    organization_app_purchases: [
      { id: id(90), organization_id: ORG, app_id: 'smart-inbox', enabled: true },
      { id: id(91), organization_id: ORG, app_id: 'workflow', enabled: true },
    ],
    email_labels: [
      label(1, 'orders', '订单', { sort_order: 10 }),
      label(2, 'refunds', '退款', { parent_id: id(1), sort_order: 10 }),
      label(3, 'invoices', '发票', { sort_order: 20, color: 'sky' }),
      label(4, 'quotes', '询价', { sort_order: 30, visibility: 'members', visible_profile_ids: [MANAGER.profileId] }),
      label(5, 'idle', '闲置', { sort_order: 40 }),
      label(6, 'promo', '推广', { sort_order: 1, enabled: false }),
      label(7, 'spare', '备用', { sort_order: 50 }),
    ],
    email_messages: [
      email(1, '三月发票', ['invoices'], 1),
      email(2, '报销单据', ['invoices'], 2),
      email(3, '增值税发票', ['invoices', 'orders'], 3),
      email(4, '新订单 PO-1024', ['orders'], 4),
      email(5, '请报价：阀门 200 个', ['quotes'], 5),
    ],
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

const rowKeys = (page) => page.$$eval('.label-row', (rows) => rows.map((r) => r.getAttribute('data-key')));
const rowCount = (page, key) => page.textContent(`.label-row[data-key="${key}"] .label-row-count`);
/** Waits for the success banner to say `text`; answers what it says then (or last said). */
async function banner(page, text) {
  await page.waitForFunction((want) => document.querySelector('.labels-success')?.textContent === want, text, { timeout: 15_000 }).catch(() => {});
  return page.textContent('.labels-success');
}
const catalogue = async (page) => (await apiGet(page, '/api/email-labels?manage=1&fresh=1')).body.labels;

describe('labels screen', () => {
  test('a manager creates, renames, disables, merges, deletes and corrects', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, managerProg.base, MANAGER, '/email-labels');
      await page.waitForSelector('.label-row');
      // enabled first, then sort order; each parent followed by its children; the disabled one last
      const seeded = (await rowKeys(page)).filter((k) => k !== 'spare'); // the delete test's own label
      assert.deepEqual(seeded, ['orders', 'refunds', 'invoices', 'quotes', 'idle', 'promo']);
      assert.equal(await rowCount(page, 'invoices'), '3');
      await page.waitForSelector('.label-row.current[data-key="orders"]');

      // a child under the selected top-level label
      await page.click('.labels-detail-head button:has-text("添加子分类")');
      assert.equal(await page.inputValue('select[name=parent]'), 'orders');
      await page.fill('input[name=name]', '退货');
      await page.click('.label-form button[type=submit]');
      assert.equal(await banner(page, '已新建分类「退货」'), '已新建分类「退货」');
      const created = (await catalogue(page)).find((l) => l.name === '退货');
      assert.equal(created?.parentKey, 'orders');
      // a new label sorts after the others (its sort order is the largest plus 10)
      assert.deepEqual((await rowKeys(page)).slice(0, 3), ['orders', 'refunds', created.key]);
      await screenshots(page, 'labels-manager');

      // a dirty draft asks before another label is selected
      await page.click('.label-row[data-key="invoices"]');
      await page.fill('input[name=name]', '发票报销');
      await page.click('.label-row[data-key="idle"]');
      await page.waitForSelector('text=有未保存的修改，要放弃吗？');
      await page.click('.dialog button:has-text("继续编辑")');
      assert.equal(await page.inputValue('input[name=name]'), '发票报销');
      await page.click('.label-form button[type=submit]');
      assert.equal(await banner(page, '分类「发票报销」已保存'), '分类「发票报销」已保存');
      assert.equal((await catalogue(page)).find((l) => l.key === 'invoices').name, '发票报销');

      // discarding really goes to the other label
      await page.fill('input[name=name]', '不要了');
      await page.click('.label-row[data-key="idle"]');
      await page.click('.dialog button:has-text("放弃修改")');
      await page.waitForSelector('.label-row.current[data-key="idle"]');
      assert.equal(await page.inputValue('input[name=name]'), '闲置');

      // disable a child: it keeps its place under its parent, after the enabled siblings
      await page.click('.label-row[data-key="refunds"]');
      await page.click('.label-usage-actions button:has-text("停用分类")');
      assert.equal(await banner(page, '分类「退款」已停用'), '分类「退款」已停用');
      assert.equal((await catalogue(page)).find((l) => l.key === 'refunds').enabled, false);
      await page.waitForSelector('.label-row.off[data-key="refunds"]');
      assert.deepEqual((await rowKeys(page)).slice(0, 3), ['orders', created.key, 'refunds']);

      // merge a members-only label into one everyone sees: preview and warning first
      await page.click('.label-row[data-key="quotes"]');
      await page.click('.label-usage-actions button:has-text("合并")');
      await page.selectOption('select[name=mergeTarget]', 'invoices');
      await page.waitForSelector('.merge-preview:has-text("将迁移约 1 封邮件、0 条规则引用、0 条指派规则。")');
      assert.match(await page.textContent('.merge-warning'), /源分类只给指定成员看/);
      await page.click('.dialog button:has-text("确认合并")');
      assert.equal(await banner(page, '已将「询价」合并到「发票报销」'), '已将「询价」合并到「发票报销」');
      await page.waitForSelector('.label-row.current[data-key="invoices"]');
      assert.ok(!(await rowKeys(page)).includes('quotes'));
      assert.equal(await rowCount(page, 'invoices'), '4');

      // move one e-mail to another label with a reason: the row goes, the count falls
      await page.click('.label-row[data-key="invoices"]');
      await page.waitForSelector('.label-email');
      assert.equal(await page.textContent('.label-emails-total'), '共 4 封');
      const first = await page.getAttribute('.label-email >> nth=0', 'data-email-id');
      await page.click('.label-email >> nth=0 >> button:has-text("分错了，改为…")');
      await page.selectOption('select[name=correctionTarget]', 'orders');
      await page.fill('textarea[name=reason]', '这是客户下的订单，不是发票');
      await page.click('.dialog button:has-text("提交")');
      assert.equal(await banner(page, '已把这封邮件改到「订单」'), '已把这封邮件改到「订单」');
      await page.waitForSelector(`.label-email[data-email-id="${first}"]`, { state: 'detached' });
      assert.equal(await rowCount(page, 'invoices'), '3');
      assert.equal(await page.textContent('.label-emails-total'), '共 3 封');
      const orders = await apiGet(page, '/api/email-labels/emails?key=orders&scope=all&limit=20');
      assert.ok(orders.body.emails.some((e) => e.id === first && !e.labels.includes('invoices')));

      // leaving through the navigation with a dirty draft asks first
      await page.fill('input[name=name]', '改了没存');
      await page.click('.nav-item[href="/inbox"]');
      await page.waitForSelector('text=有未保存的修改，要放弃吗？');
      await page.click('.dialog button:has-text("继续编辑")');
      assert.equal(new URL(page.url()).pathname, '/email-labels');
      await page.click('.nav-item[href="/inbox"]');
      await page.click('.dialog button:has-text("放弃修改")');
      await page.waitForURL((u) => u.pathname === '/inbox');
    } finally {
      await ctx.close();
    }
  });

  test('deleting a label nothing uses', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, managerProg.base, MANAGER, '/email-labels?key=spare');
      await page.waitForSelector('.label-row.current[data-key="spare"]');
      // the program's own workflow list names no workflow using it (a list that cannot be read counts as in use)
      const flows = await page.evaluate(async () => (await fetch('/api/mail-workflows?view=labels&fresh=1')).status);
      assert.equal(flows, 200);
      await page.click('.label-usage-actions button:has-text("删除")');
      await page.waitForSelector('.delete-decision:has-text("这个分类还没有被使用，可以永久删除。删除后不能恢复。")');
      assert.ok(!(await page.textContent('.delete-decision')).includes('正在使用'));
      await page.click('.dialog button:has-text("永久删除")');
      assert.equal(await banner(page, '已删除分类「备用」'), '已删除分类「备用」');
      assert.ok(!(await rowKeys(page)).includes('spare'));
      assert.ok(!(await catalogue(page)).some((l) => l.key === 'spare'));
      // a label with mail stays in use, whatever the workflow list says
      await page.click('.label-row[data-key="invoices"]');
      await page.click('.label-usage-actions button:has-text("删除")');
      await page.waitForSelector('text=这个分类正在使用，不能直接删除。');
      assert.ok(!(await page.isVisible('.dialog button:has-text("永久删除")')));
    } finally {
      await ctx.close();
    }
  });

  test('the navigation and the inbox label menu\'s "编辑分类" open the labels screen, on that label', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, managerProg.base, MANAGER, '/inbox');
      await page.click('.nav-item:has-text("智能分类")');
      await page.waitForURL((u) => u.pathname === '/email-labels');
      await page.waitForSelector('.label-row');
      await page.click('.nav-item[href="/inbox"]');
      await page.click('[aria-label="展开分类栏"]');
      const entry = page.locator('.inbox-label', { has: page.locator('.inbox-label-name', { hasText: '闲置' }) });
      await entry.locator('[aria-label="分类操作"]').click();
      await page.click('.menu-item:has-text("编辑分类")');
      await page.waitForURL((u) => u.pathname === '/email-labels');
      assert.equal(new URL(page.url()).searchParams.get('key'), 'idle');
      await page.waitForSelector('.label-row.current[data-key="idle"]', { timeout: 10_000 });
      assert.equal(await page.inputValue('input[name=name]'), '闲置');
    } finally {
      await ctx.close();
    }
  });

  test('a read-only member sees the notice and no controls', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, viewerProg.base, VIEWER, '/email-labels');
      await page.waitForSelector('.labels-read-only');
      assert.match(await page.textContent('.labels-read-only'), /^不能在表单中直接维护分类目录；/);
      await page.waitForSelector('.label-row');
      assert.equal(await page.$('.label-form'), null);
      assert.equal(await page.$('.labels-head button'), null);
      assert.equal(await page.$('.label-usage-actions'), null);
      assert.equal(await page.$('.label-email-actions'), null);
      await screenshots(page, 'labels-readonly');
    } finally {
      await ctx.close();
    }
  });
});
