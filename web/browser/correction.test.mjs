// The reader's "AI 判错了" in Chromium against the real program in headless
// mode and the gateway stand-in, in a team space: structure mode with a
// proposal that merges two labels into each other (the e-mail's labels
// follow the merge once and stop), confirmed with the target labels; and the
// correction mode of a manager, whose starter the chat takes as said and
// whose proposal goes through as shown (a new rule's owner set); and the
// correction mode of a member, who sees that only managers change rules,
// whose answer that left the rule alone is partial and keeps the dialog,
// and whose correction of the categories alone closes it with the notice.
// A rule the chat proposes to create under a name the team has is shown as
// an addition to that rule and applies whole; a reply whose proposal cannot
// be used says, in the page's language, that there is nothing to apply.

import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { browser, cleanTemps, screenshot, startSignedIn } from './harness.mjs';

const ORG = '0c000000-0000-4000-8000-000000000001';
const TEAM = '0c000000-0000-4000-8000-000000000002';
const id = (n) => `0c000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
// (profile ids are UUIDs, as the owner of a new rule must be)
const MANAGER = { email: 'he@example.cn', code: '112233', profileId: id(70), name: '何川' };
const MEMBER = { email: 'lu@example.cn', code: '445566', profileId: id(71), name: '陆宁' };
const EMAIL_ID = id(101);
const SUBJECT = '三月订单的发票';

const merge = (sourceKey, targetKey) => ({ type: 'merge', sourceKey, targetKey, reason: '两个分类收的是同一类邮件' });

function seed() {
  const account = (a, role) => ({
    email: a.email,
    profileId: a.profileId,
    name: a.name,
    code: a.code,
    teams: [{ id: TEAM, organizationId: ORG, name: '销售组', teamType: 'general', chainRole: role, tenantRole: role === 'team_admin' ? 'owner' : null }],
  });
  const label = (n, key, name) => ({ id: id(n), organization_id: ORG, team_id: TEAM, key, name, description: `${name}相关的邮件`, color: 'violet', enabled: true, sort_order: n });
  return {
    accounts: [account(MANAGER, 'team_admin'), account(MEMBER, 'member')],
    aiWorkflows: {
      // the catalogue chat's first turn proposes merging each of two labels into the other
      'morvane-label-catalog-adjust': {
        answers: [{ status: 200, body: { success: true, data: { ready: true, reply: '把「订单」和「发票」合成一个。', replies: [], operations: [merge('orders', 'invoices'), merge('invoices', 'orders')] } } }],
      },
    },
    tables: {
      organization_app_purchases: [{ id: id(90), organization_id: ORG, app_id: 'smart-inbox', enabled: true }],
      teams: [{ id: TEAM, organization_id: ORG, name: '销售组', team_type: 'general', status: 'active', space_kind: 'team', created_by: MANAGER.profileId }],
      team_members: [
        { id: id(80), organization_id: ORG, team_id: TEAM, profile_id: MANAGER.profileId, role: 'team_admin', status: 'active' },
        { id: id(81), organization_id: ORG, team_id: TEAM, profile_id: MEMBER.profileId, role: 'member', status: 'active' },
      ],
      profiles: [
        { id: MANAGER.profileId, display_name: MANAGER.name, email: MANAGER.email },
        { id: MEMBER.profileId, display_name: MEMBER.name, email: MEMBER.email },
      ],
      email_labels: [label(1, 'orders', '订单'), label(2, 'invoices', '发票'), label(3, 'quotes', '报价')],
      email_messages: [
        {
          id: EMAIL_ID,
          organization_id: ORG,
          team_id: TEAM,
          subject: SUBJECT,
          sender_name: '孙磊',
          sender_address: 'sun@buyer.example',
          received_at: new Date(Date.now() - 3_600_000).toISOString(),
          body_preview: '附件是三月订单的发票。',
          processing_status: 'completed',
          handling_state: 'open',
          importance: 'medium',
          action_type: 'action_required',
          ai_summary: '客户寄来三月订单的发票',
          ai_labels: ['orders'],
          is_read: true,
          has_attachments: false,
        },
      ],
    },
  };
}

const worlds = [];
after(async () => {
  for (const w of worlds.splice(0)) {
    await w.prog?.stop();
    await w.gateway?.stop();
  }
  cleanTemps();
});

/** A world of `world` (the seed by default) signed in as `who`, with the reader open on the e-mail. */
async function openReader(t, who, { world: seeded = seed(), locale = 'zh-CN' } = {}) {
  const world = await startSignedIn(seeded, who.email, who.code);
  worlds.push(world);
  if (world.skipReason) {
    t.skip(world.skipReason);
    return null;
  }
  const ctx = await browser({ locale });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  await page.goto(`${world.prog.base}/inbox?tab=todo&focus=${EMAIL_ID}`);
  await page.locator('.correction-button').waitFor({ timeout: 20_000 });
  return { page, world };
}

describe('AI 判错了', () => {
  test('structure mode: a proposal merging 订单 into 发票 and back shows, stops, and confirms with the target labels', async (t) => {
    const opened = await openReader(t, MANAGER);
    if (!opened) return;
    const { page } = opened;
    await page.locator('.correction-button').click();
    const dialog = page.locator('.correction-dialog');
    // the opening names the e-mail's labels
    await dialog.getByText('这封现在打成了『订单』，还没有命中规则。', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: '分类不对' }).waitFor();
    await dialog.getByRole('tab', { name: '调整分类结构' }).click();
    await dialog.locator('.ai-chat-input textarea').fill('订单和发票其实是一类，合并吧');
    await dialog.locator('.ai-chat-input button[type=submit]').click();
    const ops = dialog.locator('.structure-ops li');
    await ops.nth(1).waitFor({ timeout: 20_000 });
    assert.equal(await ops.count(), 2);
    // 订单 → 发票 → 订单 comes back: the e-mail ends under 发票
    const targets = dialog.locator('.feedback-labels .chip');
    assert.deepEqual(await targets.allTextContents(), ['发票']);
    // the merge back would merge away the label just merged into: leave it out
    await ops.nth(1).locator('input[type=checkbox]').uncheck();
    await screenshot(page, 'correction-structure');
    const confirm = dialog.locator('.feedback-proposal .dialog-actions button.primary');
    assert.equal(await confirm.textContent(), '确认结构调整并修改当前邮件（1 项）');
    await confirm.click();
    await page.locator('#tidepost-toasts .toast', { hasText: '分类结构已完成 1 项修改，当前邮件分类也已更新' }).waitFor({ timeout: 20_000 });
    assert.equal(await dialog.count(), 0);
    await page.locator(`.inbox-row[data-id="${EMAIL_ID}"] .inbox-label-chip`, { hasText: '发票' }).waitFor({ timeout: 20_000 });
    await page.locator('.correction-button', { hasText: 'AI 判错了（已反馈）' }).waitFor();
  });

  test('correction mode: a manager\'s starter is taken as said, and the proposal as shown goes through as it stands', async (t) => {
    const opened = await openReader(t, MANAGER);
    if (!opened) return;
    const { page } = opened;
    const dialog = page.locator('.correction-dialog');
    const proposal = dialog.locator('.feedback-proposal');
    // "分类不对": the next turn proposes a change of the categories, without asking which area again
    await page.locator('.correction-button').click();
    await dialog.getByRole('button', { name: '分类不对' }).click();
    await proposal.waitFor({ timeout: 20_000 });
    assert.equal(await dialog.locator('.ai-chat-turn.assistant').count(), 2);
    assert.equal(await proposal.getByRole('radio', { name: '分类', exact: true }).getAttribute('aria-checked'), 'true');
    await dialog.getByRole('button', { name: '关闭' }).click();
    // "多处不对" asks which ones; the answer gives several areas with a rule to create, whose owner is set
    const confirms = [];
    page.on('request', (r) => r.url().endsWith('/api/ai-guidance/feedback-chat/confirm') && confirms.push(JSON.parse(r.postData() ?? '{}')));
    await page.locator('.correction-button').click();
    await dialog.getByRole('button', { name: '多处不对' }).click();
    await dialog.locator('.ai-chat-turn.assistant').nth(1).waitFor({ timeout: 20_000 });
    await dialog.locator('.ai-chat-replies button').first().click();
    await proposal.waitFor({ timeout: 20_000 });
    assert.equal(await proposal.getByRole('radio', { name: '多项', exact: true }).getAttribute('aria-checked'), 'true');
    assert.equal(await proposal.getByRole('radio', { name: '新建一条，只接这些分类，排在最前面' }).isChecked(), true);
    assert.equal(await proposal.getByRole('combobox', { name: '负责人' }).inputValue(), MANAGER.profileId);
    const confirmed = page.waitForResponse((r) => r.url().endsWith('/api/ai-guidance/feedback-chat/confirm'), { timeout: 60_000 });
    await dialog.getByRole('button', { name: '就按这个改' }).click();
    const answer = await (await confirmed).json();
    assert.equal(confirms.at(-1)?.workflow?.mode, 'create');
    assert.equal(confirms.at(-1)?.workflow?.assigneeProfileId, MANAGER.profileId);
    assert.notEqual(answer.partial, true, JSON.stringify(answer));
    await page.locator('#tidepost-toasts .toast', { hasText: answer.message }).first().waitFor({ timeout: 20_000 });
    assert.equal(await dialog.count(), 0);
  });

  test('correction mode: a rule to create under a name the team has is shown as an addition to that rule, and applies whole', async (t) => {
    // the team already routes quotes by the rule 发票跟进; the chat's proposal names that rule to create
    const world = seed();
    world.tables.team_work_assign_rules = [
      { id: id(60), organization_id: ORG, team_id: TEAM, name: '发票跟进', enabled: true, priority: 10, label_keys: ['quotes'], app_ids: [], assignee_profile_id: MANAGER.profileId, created_at: '2026-01-05T08:00:00.000Z', updated_at: '2026-01-05T08:00:00.000Z' },
    ];
    const opened = await openReader(t, MANAGER, { world });
    if (!opened) return;
    const { page } = opened;
    const dialog = page.locator('.correction-dialog');
    const proposal = dialog.locator('.feedback-proposal');
    const confirms = [];
    page.on('request', (r) => r.url().endsWith('/api/ai-guidance/feedback-chat/confirm') && confirms.push(JSON.parse(r.postData() ?? '{}')));
    await page.locator('.correction-button').click();
    await dialog.getByRole('button', { name: '多处不对' }).click();
    await dialog.locator('.ai-chat-turn.assistant').nth(1).waitFor({ timeout: 20_000 });
    await dialog.locator('.ai-chat-replies button').first().click();
    await proposal.waitFor({ timeout: 20_000 });
    assert.equal(await proposal.getByRole('radio', { name: '加进「发票跟进」（现在认 报价）' }).isChecked(), true);
    assert.equal(await proposal.getByRole('radio', { name: '新建一条，只接这些分类，排在最前面' }).isChecked(), false);
    const confirmed = page.waitForResponse((r) => r.url().endsWith('/api/ai-guidance/feedback-chat/confirm'), { timeout: 60_000 });
    await dialog.getByRole('button', { name: '就按这个改' }).click();
    const answer = await (await confirmed).json();
    assert.deepEqual(confirms.at(-1)?.workflow, { mode: 'add', ruleId: id(60) });
    assert.equal(answer.partial, false, JSON.stringify(answer));
    assert.deepEqual(answer.outcomes, { classification: 'applied', workflow: 'applied', importanceAction: 'applied' });
    assert.match(answer.message, /「发票跟进」以后也认这些分类/);
    await page.locator('#tidepost-toasts .toast', { hasText: answer.message }).first().waitFor({ timeout: 20_000 });
    assert.equal(await dialog.count(), 0);
  });

  for (const { locale, button, starter, apply, again, notice } of [
    { locale: 'zh-CN', button: 'AI 判错了', starter: '规则不对', apply: '就按这个改', again: '生成修改方案', notice: '这次的方案不完整，没有可以确认的内容。请再说一句哪里不对、应该怎么改，AI 会重新给出方案。' },
    { locale: 'en-US', button: 'AI got it wrong', starter: 'Wrong rule', apply: 'Apply this', again: 'Draft the change', notice: "This proposal is incomplete, so there is nothing to apply. Say again what's wrong and how it should change, and AI will make a new proposal." },
  ]) {
    test(`correction mode (${locale}): a reply whose proposal cannot be used says there is nothing to apply, and the chat goes on`, async (t) => {
      // the AI answers "确认后生效" of an addition to a rule the team does not have
      const world = seed();
      const dropped = { issueType: 'workflow', labels: ['发票'], workflow: { mode: 'add', ruleId: id(99) }, workflowInstruction: '交给专人跟进' };
      world.aiWorkflows['morvane-feedback-chat'] = {
        answers: [{ status: 200, body: { success: true, data: { reply: '好的，这类邮件以后交给专人跟进。确认后生效。', replies: [], proposal: dropped } } }],
      };
      const opened = await openReader(t, MANAGER, { world, locale });
      if (!opened) return;
      const { page } = opened;
      const dialog = page.locator('.correction-dialog');
      await page.locator('.correction-button', { hasText: button }).click();
      await dialog.getByRole('button', { name: starter }).click();
      await dialog.locator('.ai-chat-turn.assistant', { hasText: '确认后生效' }).waitFor({ timeout: 20_000 });
      await dialog.locator('.ai-chat-error', { hasText: notice }).waitFor();
      assert.equal(await dialog.locator('.feedback-proposal').count(), 0);
      assert.equal(await dialog.getByRole('button', { name: apply }).count(), 0);
      // going on as the notice says: the next turn brings a proposal that can be applied
      await dialog.getByRole('button', { name: again }).click();
      await dialog.locator('.feedback-proposal').waitFor({ timeout: 20_000 });
      assert.equal(await dialog.locator('.ai-chat-error').count(), 0);
      await dialog.getByRole('button', { name: apply }).waitFor();
    });
  }

  test('correction mode: a member sees the managers-only note and keeps the rules; a partial answer stays with its message and the list shows the new labels at once; the categories alone close with the notice', async (t) => {
    const opened = await openReader(t, MEMBER);
    if (!opened) return;
    const { page, world } = opened;
    const probe = await fetch(`${world.prog.base}/api/ai-guidance/feedback-chat`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
    if (probe.status === 501 || probe.status === 404) return t.skip('the team feedback routes are not installed in this build');
    const confirms = [];
    page.on('request', (r) => r.url().endsWith('/api/ai-guidance/feedback-chat/confirm') && confirms.push(JSON.parse(r.postData() ?? '{}')));
    const confirmed = page.waitForResponse((r) => r.url().endsWith('/api/ai-guidance/feedback-chat/confirm'), { timeout: 60_000 });
    await page.locator('.correction-button').click();
    const dialog = page.locator('.correction-dialog');
    for (const starter of ['分类不对', '重要性或处理判断不对', '规则不对', '多处不对']) await dialog.getByRole('button', { name: starter }).waitFor();
    // the stand-in asks back once, then proposes a change of several areas with a new rule
    await dialog.getByRole('button', { name: '多处不对' }).click();
    await dialog.locator('.ai-chat-turn.assistant').nth(1).waitFor({ timeout: 20_000 });
    await dialog.locator('.ai-chat-replies button').first().click();
    const proposal = dialog.locator('.feedback-proposal');
    await proposal.waitFor({ timeout: 20_000 });
    assert.equal(await proposal.getByRole('radio', { name: '多项', exact: true }).getAttribute('aria-checked'), 'true');
    // a member may not create rules: the choice is not offered, and the note says it is not written
    assert.equal(await proposal.getByText('新建一条，只接这些分类，排在最前面').count(), 0);
    await proposal.getByText('规则只有团队管理者能改。确认后这里的选择不会写入。').waitFor();
    await dialog.getByRole('button', { name: '就按这个改' }).click();
    const answer = await (await confirmed).json();
    assert.deepEqual(confirms.at(-1)?.workflow, { mode: 'keep' });
    // the rule part was not the member's to change: a partial answer keeps the dialog, the message appended
    assert.equal(answer.partial, true, JSON.stringify(answer));
    await dialog.locator('.ai-chat-turn.assistant', { hasText: answer.message }).waitFor();
    await dialog.locator('.ai-chat-error', { hasText: answer.message }).waitFor();
    // and the list shows the labels the answer gave at once
    const names = { orders: '订单', invoices: '发票', quotes: '报价' };
    await page.waitForFunction(
      ([sel, want]) => [...document.querySelectorAll(sel)].map((e) => e.textContent).join('|') === want,
      [`.inbox-row[data-id="${EMAIL_ID}"] .inbox-label-chip`, answer.labels.map((k) => names[k] ?? k).join('|')],
      { timeout: 20_000 },
    );
    // the categories alone go through: the dialog closes with the notice
    const again = page.waitForResponse((r) => r.url().endsWith('/api/ai-guidance/feedback-chat/confirm'), { timeout: 60_000 });
    await proposal.getByRole('radio', { name: '分类', exact: true }).click();
    await dialog.getByRole('button', { name: '就按这个改' }).click();
    const second = await (await again).json();
    assert.equal(confirms.at(-1)?.issueType, 'classification');
    assert.notEqual(second.partial, true, JSON.stringify(second));
    await page.locator('#tidepost-toasts .toast', { hasText: second.message }).first().waitFor({ timeout: 20_000 });
    assert.equal(await dialog.count(), 0);
    await page.locator('.correction-button', { hasText: 'AI 判错了（已反馈）' }).waitFor();
  });
});
