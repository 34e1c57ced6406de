// The reader's handling card and labels editor in Chromium against the real
// program in headless mode and the gateway stand-in: a manager confirms an
// AI no-action suggestion and undoes it, creates a label in the editor that
// lands on the e-mail, cannot add a sixth label, and is warned about a
// restricted label; a viewer sees no edit button.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, restOn, screenshots, startWorld } from './harness.mjs';

const ORG = '3e1f2a4b-5c6d-4e7f-8a9b-0c1d2e3f4a5b';
const TEAM = '6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d';
const MANAGER = { email: 'lin@example.cn', code: '246810', profileId: '2b0c8a53-3f7e-4a55-9b54-0d2a4c1f6e01' };
const VIEWER = { email: 'wang@example.cn', code: '135790', profileId: '2b0c8a53-3f7e-4a55-9b54-0d2a4c1f6e02' };

const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const inTeam = (row) => ({ organization_id: ORG, team_id: TEAM, ...row });
const label = (n, key, name, extra = {}) =>
  inTeam({ id: id(n), key, name, color: 'violet', enabled: true, allow_overlap: true, visibility: 'everyone', visible_profile_ids: [], description: '', examples: '', sort_order: n, ...extra });
const email = (n, subject, extra) =>
  inTeam({
    id: id(100 + n),
    subject,
    sender_name: '客户',
    sender_address: `buyer${n}@example.com`,
    body_preview: '请查收。',
    processing_status: 'completed',
    importance: 'medium',
    action_type: 'action_required',
    is_read: true,
    has_attachments: false,
    handling_state: 'open',
    ai_labels: [],
    received_at: new Date(Date.now() - n * 60_000).toISOString(),
    deleted_at: null,
    ...extra,
  });

const SUGGESTED = id(101);
const TO_LABEL = id(102);
const FULL = id(103);
const QUOTE = id(104);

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
    email_labels: [
      label(1, 'orders', '订单'),
      label(2, 'refunds', '退款', { parent_id: id(1) }),
      label(3, 'invoices', '发票'),
      label(4, 'hr', '人事'),
      label(5, 'leave', '请假', { parent_id: id(4) }),
      label(6, 'secret', '机密报价', { visibility: 'members', visible_profile_ids: [MANAGER.profileId] }),
      label(7, 'spare', '备用'),
    ],
    email_messages: [
      email(1, '促销活动通知', { handling_state: 'triaging', action_type: 'fyi', importance: 'low' }),
      email(2, '新订单 PO-2048', { ai_labels: ['orders'] }),
      email(3, '五个分类的邮件', { ai_labels: ['orders', 'refunds', 'invoices', 'hr', 'leave'] }),
      email(4, '请报价：阀门', {}),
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

/** A signed-in page on the inbox tab, with the e-mail `mail` open in the reader; records the state and label requests. */
async function openMail(t, prog, who, tab, mail) {
  const ctx = await browser({ locale: 'zh-CN' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const sent = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (req.method() !== 'GET' && u.pathname.startsWith('/api/')) sent.push({ method: req.method(), path: u.pathname, body: req.postData() });
  });
  await signIn(page, prog.base, who, `/inbox?tab=${tab}`);
  await page.click(`.inbox-row[data-id="${mail}"]`);
  await page.waitForSelector('.labels-card');
  return { page, sent };
}

const detail = async (page, mail) => (await apiGet(page, `/api/inbox/${mail}?fresh=1`)).body.item;
async function until(what, check, timeout = 15_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}
const editor = (page) => page.locator('.labels-editor');
const option = (page, name) => editor(page).locator('.labels-option', { hasText: name }).locator('input[type=checkbox]');

describe('handling card and labels editor', () => {
  test('"confirm no action" on an AI suggestion, then undo from the notice', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, sent } = await openMail(t, managerProg, MANAGER, 'triaging', SUGGESTED);
    const card = page.locator('.handling-card[aria-label="AI 处理"]');
    // a suggestion offers the confirm button and no separate no-action form
    await card.locator('button:has-text("确认无需处理")').waitFor();
    assert.equal(await card.locator('button', { hasText: /^无需处理$/ }).count(), 0);
    await screenshots(page, 'handling-card');
    await card.locator('button:has-text("确认无需处理")').click();
    // the notice with its undo stays while the pointer rests on it
    const undoButton = await restOn(page.locator('#tidepost-toasts .toast button:has-text("撤销")').first());
    await until('no_action', async () => (await detail(page, SUGGESTED)).handlingState === 'no_action');
    const state = sent.find((r) => r.path === `/api/emails/${SUGGESTED}/state`);
    assert.deepEqual(JSON.parse(state.body), { action: 'no_action' });

    await undoButton.click();
    await until('triaging again', async () => (await detail(page, SUGGESTED)).handlingState === 'triaging');
    const undo = sent.find((r) => r.path === '/api/emails/batch-state');
    assert.deepEqual(JSON.parse(undo.body), { ids: [SUGGESTED], action: 'undo_no_action' });
  });

  test('a manager creates a label under a parent in the editor and it is saved on the e-mail', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, sent } = await openMail(t, managerProg, MANAGER, 'todo', TO_LABEL);
    await page.click('.labels-card button:has-text("改分类")');
    const search = editor(page).locator('input[type=search]');
    assert.equal(await search.getAttribute('placeholder'), '搜索或新建分类');
    // a child's name shows the child under its parent, without its siblings
    await search.fill('退款');
    assert.deepEqual(await editor(page).locator('.labels-option').allTextContents(), ['订单', '退款']);
    await search.fill('物流');
    await editor(page).locator('text=没有匹配的分类').waitFor();
    await editor(page).locator('.labels-create select').selectOption({ label: '放在「订单」下' });
    await editor(page).locator('button:has-text("新建「物流」")').click();
    await page.waitForSelector('#tidepost-toasts .toast-message:has-text("已新建「物流」并打到这封邮件上")');

    const created = JSON.parse(sent.find((r) => r.method === 'POST' && r.path === '/api/email-labels').body);
    assert.deepEqual(created, { name: '物流', parentKey: 'orders' });
    const labels = (await apiGet(page, '/api/email-labels?fresh=1')).body.labels;
    const made = labels.find((l) => l.name === '物流');
    assert.equal(made?.parentKey, 'orders');
    const saved = await until('labels saved', async () => {
      const item = await detail(page, TO_LABEL);
      return item.labels.includes(made.key) && item.labels;
    });
    assert.deepEqual(saved, ['orders', made.key]);
    // the editor closed and the chips show the new label
    await page.waitForSelector('.labels-card .labels-chips .inbox-label-chip:has-text("物流")');
  });

  test('with five labels a sixth is not added; after removing one it is', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, sent } = await openMail(t, managerProg, MANAGER, 'todo', FULL);
    await page.click('.labels-card button:has-text("改分类")');
    await option(page, '备用').click();
    assert.equal(await option(page, '备用').isChecked(), false);
    await option(page, '发票').click();
    await option(page, '备用').click();
    assert.equal(await option(page, '备用').isChecked(), true);
    await editor(page).locator('button:has-text("保存分类")').click();
    await page.waitForSelector('#tidepost-toasts .toast-message:has-text("分类已修改，AI 重新分析时不会覆盖")');
    const patch = sent.find((r) => r.method === 'PATCH' && r.path === `/api/emails/${FULL}/labels`);
    assert.deepEqual(JSON.parse(patch.body), { labels: ['orders', 'refunds', 'hr', 'leave', 'spare'] });
  });

  test('choosing a restricted label warns who will not see the e-mail', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await openMail(t, managerProg, MANAGER, 'todo', QUOTE);
    await page.click('.labels-card button:has-text("设分类")');
    const warning = '「机密报价」只给指定成员看：保存后，不在范围里的人在收件箱里看不到这封邮件。';
    assert.equal(await editor(page).locator('.labels-warning').count(), 0);
    await option(page, '机密报价').click();
    assert.deepEqual(await editor(page).locator('.labels-warning').allTextContents(), [warning]);
    await option(page, '机密报价').click();
    assert.equal(await editor(page).locator('.labels-warning').count(), 0);
  });

  test('a viewer without rights sees the labels but no edit button and no handling card', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await openMail(t, viewerProg, VIEWER, 'todo', FULL);
    await page.waitForSelector('.labels-card .inbox-label-chip:has-text("订单")');
    assert.equal(await page.locator('.labels-card button').count(), 0);
    assert.equal(await page.locator('.handling-card[aria-label="AI 处理"]').count(), 0);
  });
});
