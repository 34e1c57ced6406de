// The AI help of the labels screen and the setup guide's categories step
// against the headless program and the seeded gateway stand-in, whose AI
// workflows answer with their scripted defaults: a manager publishes a
// structure chat and creates a suggested workflow, a new team gets its first
// categories with an AI adjustment, a read-only member sees no AI action.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, screenshots, startWorld } from './harness.mjs';

const ORG = '2f1e0d9c-8b7a-4c5d-9e8f-7a6b5c4d3e2f';
const TEAM = '3a2b1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d';
const NEW_TEAM = '4b3c2d1e-0f9a-4b8c-9d7e-6f5a4b3c2d1e';
const MANAGER = { email: 'zhou@example.cn', code: '112233', profileId: '6c1d9b64-4a8f-4b66-8c65-1e3b5d2a7f01' };
const VIEWER = { email: 'qian@example.cn', code: '445566', profileId: '6c1d9b64-4a8f-4b66-8c65-1e3b5d2a7f02' };
const FOUNDER = { email: 'sun@example.cn', code: '778899', profileId: '6c1d9b64-4a8f-4b66-8c65-1e3b5d2a7f03' };

const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const row = (team, r) => ({ organization_id: ORG, team_id: team, ...r });
const label = (n, key, name, extra = {}) =>
  row(TEAM, { id: id(n), key, name, color: 'violet', enabled: true, allow_overlap: true, visibility: 'everyone', visible_profile_ids: [], description: '', examples: '', sort_order: n, ...extra });
const email = (team, n, subject, labels, action = 'reply_required') =>
  row(team, {
    id: id(100 + n),
    subject,
    sender_name: '客户',
    sender_address: 'buyer@example.com',
    ai_labels: labels,
    action_type: action,
    importance: 'medium',
    processing_status: 'completed',
    ai_summary: subject,
    received_at: new Date(Date.now() - n * 3600_000).toISOString(),
    deleted_at: null,
  });
const member = (team, n, profile, role) => row(team, { id: id(60 + n), profile_id: profile, role, status: 'active' });
const account = (a, name, team, teamName, chainRole) => ({
  email: a.email,
  code: a.code,
  name,
  profileId: a.profileId,
  teams: [{ id: team, organizationId: ORG, name: teamName, teamType: 'general', chainRole, tenantRole: chainRole === 'team_admin' ? 'owner' : null }],
});

const SEED = {
  accounts: [
    account(MANAGER, '周舟', TEAM, '外贸二组', 'team_admin'),
    account(VIEWER, '钱倩', TEAM, '外贸二组', 'viewer'),
    account(FOUNDER, '孙森', NEW_TEAM, '新团队', 'team_admin'),
  ],
  tables: {
    organization_app_purchases: [
      { id: id(90), organization_id: ORG, app_id: 'smart-inbox', enabled: true },
      { id: id(91), organization_id: ORG, app_id: 'workflow', enabled: true },
    ],
    teams: [
      { id: TEAM, organization_id: ORG, name: '外贸二组', team_type: 'general', status: 'active', space_kind: 'team', created_by: MANAGER.profileId },
      { id: NEW_TEAM, organization_id: ORG, name: '新团队', team_type: 'general', status: 'active', space_kind: 'team', created_by: FOUNDER.profileId },
    ],
    team_members: [member(TEAM, 1, MANAGER.profileId, 'team_admin'), member(TEAM, 2, VIEWER.profileId, 'viewer'), member(NEW_TEAM, 3, FOUNDER.profileId, 'team_admin')],
    profiles: [
      { id: MANAGER.profileId, display_name: '周舟', email: MANAGER.email },
      { id: VIEWER.profileId, display_name: '钱倩', email: VIEWER.email },
      { id: FOUNDER.profileId, display_name: '孙森', email: FOUNDER.email },
    ],
    email_labels: [label(1, 'orders', '订单'), label(2, 'invoices', '发票'), label(3, 'idle', '闲置'), label(4, 'spare', '备用')],
    // a team's mail workflows are its assignment rules
    team_work_assign_rules: [
      row(TEAM, { id: id(80), name: '订单跟进', enabled: true, priority: 10, label_keys: ['orders'], app_ids: [], assignee_profile_id: MANAGER.profileId, created_by: MANAGER.profileId }),
    ],
    email_messages: [
      email(TEAM, 1, '新订单 PO-77', ['orders']),
      email(TEAM, 2, '发票请重开', ['invoices'], 'action_required'),
      email(TEAM, 3, '三月发票', ['invoices'], 'fyi'),
      email(NEW_TEAM, 4, '采购订单确认'),
      email(NEW_TEAM, 5, '订单交期'),
      email(NEW_TEAM, 6, '报价单：阀门'),
      email(NEW_TEAM, 7, '发票已开具'),
      email(NEW_TEAM, 8, '付款提醒'),
    ],
  },
};

let world = null;
let managerProg = null;
let viewerProg = null;
let founderProg = null;
let skipReason = null;

before(async () => {
  world = await startWorld(SEED, 3);
  skipReason = world.skipReason;
  [managerProg, viewerProg, founderProg] = world.programs;
});

after(() => world?.stop());

const rowKeys = (page) => page.$$eval('.label-row', (rows) => rows.map((r) => r.getAttribute('data-key')));
const catalogue = async (page) => (await apiGet(page, '/api/email-labels?manage=1&fresh=1')).body.labels;

async function say(page, scope, text) {
  await page.fill(`${scope} .ai-chat-input textarea`, text);
  await page.click(`${scope} .ai-chat-input button[type=submit]`);
}

describe('label design with AI', () => {
  test('a structure chat is published: the merged label is gone, also after a reload', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, managerProg.base, MANAGER, '/email-labels');
      await page.waitForSelector('.label-row[data-key="idle"]');
      await page.click('.labels-ai-bar button:has-text("和 AI 调整分类结构")');
      // the four quick prompts start the talk
      await page.waitForSelector('.ai-chat-replies button:has-text("把相近的分类合并一下")');
      await say(page, '.structure-chat', '把「闲置」合并到「备用」吧');
      await page.waitForSelector('.structure-ops li:has-text("把「闲置」合并到「备用」")');
      await page.waitForSelector('.structure-preview .preview-merged:has-text("闲置")');
      await screenshots(page, 'labels-structure-chat');
      await page.click('.dialog button:has-text("发布 1 处修改")');
      await page.waitForSelector('.structure-done:has-text("分类目录已发布，共完成 1 处修改")');
      await page.click('.dialog-actions button:has-text("关闭")');
      await page.waitForSelector('.label-row[data-key="idle"]', { state: 'detached' });
      assert.ok(!(await catalogue(page)).some((l) => l.key === 'idle'));
      await page.reload();
      await page.waitForSelector('.label-row[data-key="spare"]');
      assert.ok(!(await rowKeys(page)).includes('idle'));
    } finally {
      await ctx.close();
    }
  });

  test('a suggested workflow is created and enabled from the label card', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, managerProg.base, MANAGER, '/email-labels?key=invoices');
      await page.waitForSelector('.label-row.current[data-key="invoices"]');
      await page.waitForSelector('.wf-suggestion-name');
      const name = (await page.textContent('.wf-suggestion-name')).trim();
      // the estimate is computed in the page from the answer's matching material
      assert.match(await page.textContent('.wf-estimate'), /^近 30 天预计进来 1 封/);
      await page.click('.wf-suggestion button:has-text("按这个建议生成规则")');
      await page.waitForSelector(`.wf-created:has-text("已生成并启用「${name}」")`);
      assert.equal(await page.$('.wf-suggestion button:has-text("按这个建议生成规则")'), null);
      const flows = await apiGet(page, '/api/mail-workflows?fresh=1');
      const made = flows.body.workflows.find((w) => w.name === name);
      assert.ok(made, `workflow ${name} stored`);
      assert.deepEqual(made.labelKeys, ['invoices']);
      assert.equal(made.enabled, true);
      // the label that a workflow already covers shows no suggestion
      const asked = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/mail-workflows/suggest' && JSON.parse(r.request().postData() ?? '{}').labelKey === 'orders');
      await page.click('.label-row[data-key="orders"]');
      await page.waitForSelector('.label-usage dd:has-text("1")');
      await asked;
      // the card has its answer once the line that waits for it is gone
      await page.waitForSelector('.wf-suggestion.muted', { state: 'detached' });
      assert.equal(await page.$('.wf-suggestion-name'), null);
    } finally {
      await ctx.close();
    }
  });

  test('a rule chat is accepted with an edited example', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, managerProg.base, MANAGER, '/email-labels?key=spare');
      await page.waitForSelector('.label-row.current[data-key="spare"]');
      await page.click('button:has-text("和 AI 优化判断规则")');
      // the hidden first turn is answered with a question and quick replies; its own text is not shown
      await page.waitForSelector('.rule-chat .ai-chat-replies button:has-text("生成草稿")');
      assert.equal(await page.$$eval('.rule-chat .ai-chat-turn.user', (els) => els.length), 0);
      await page.click('.rule-chat .ai-chat-replies button:has-text("生成草稿")');
      await page.waitForSelector('.rule-draft textarea[name=ruleExamples]');
      const drafted = await page.inputValue('.rule-draft textarea[name=ruleExamples]');
      const edited = `${drafted ? `${drafted}\n` : ''}备用件报价单`;
      await page.fill('.rule-draft textarea[name=ruleExamples]', edited);
      await page.click('.rule-draft button:has-text("采用这条规则")');
      await page.waitForSelector('.labels-success:has-text("分类判断规则已更新，新邮件会使用新规则")');
      const spare = (await catalogue(page)).find((l) => l.key === 'spare');
      assert.ok(spare.examples.split('\n').includes('备用件报价单'), spare.examples);
    } finally {
      await ctx.close();
    }
  });

  test('a new team gets its first categories through the setup guide, with an AI adjustment', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, founderProg.base, FOUNDER, '/onboarding/labels');
      await page.waitForSelector('text=已同步 5 封邮件，还没有你自己的分类');
      await page.click('button:has-text("让 AI 归纳分类")');
      await page.waitForSelector('.suggestion-list');
      const names = await page.$$eval('.suggestion-fields input', (els) => els.map((e) => e.value));
      assert.deepEqual(names, ['业务往来', '订单', '报价', '财务', '发票', '付款']);
      await page.waitForSelector('text=已选 6 个分类');
      await page.click('.suggestion-actions button:has-text("调整分类")');
      await say(page, '.structure-chat', '把「付款」合并到「发票」');
      await page.waitForSelector('.structure-ops li:has-text("把「付款」合并到「发票」")');
      await page.click('.dialog button:has-text("采用这个方案")');
      await page.waitForSelector('text=已按 AI 方案调整 1 处，请检查后再确认。');
      assert.deepEqual(await page.$$eval('.suggestion-fields input', (els) => els.map((e) => e.value)), ['业务往来', '订单', '报价', '财务', '发票']);
      await screenshots(page, 'onboarding-labels-review');
      await page.click('button:has-text("确认 5 个分类，开始整理邮件")');
      await page.waitForSelector('text=分类已建立', { timeout: 30_000 });
      assert.match(await page.textContent('.onboarding-labels-done'), /已按 5 个分类整理 \d+ 封历史邮件/);
      const made = await catalogue(page);
      assert.deepEqual(made.map((l) => l.name).sort(), ['业务往来', '发票', '报价', '订单', '财务'].sort());
      const finance = made.find((l) => l.name === '财务');
      assert.equal(made.find((l) => l.name === '发票').parentKey, finance.key);
      assert.ok(await page.isVisible('a:has-text("返回开通向导")'));
    } finally {
      await ctx.close();
    }
  });

  test('a read-only member sees none of the AI actions', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, viewerProg.base, VIEWER, '/email-labels?key=invoices');
      await page.waitForSelector('.labels-read-only');
      await page.waitForSelector('.label-row.current[data-key="invoices"]');
      assert.equal(await page.$('.labels-ai-bar'), null);
      assert.equal(await page.$('.wf-suggestion'), null);
      assert.equal(await page.$('.rule-chat-open'), null);
    } finally {
      await ctx.close();
    }
  });
});
