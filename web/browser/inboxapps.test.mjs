// The inbox's app pieces in Chromium against the real program in headless
// mode and the gateway stand-in: the smart categories app's hints, chips and
// re-analysis with its progress (the page clock is moved forward instead of
// waiting), and what stays when the app is switched off. The program has no
// mailbox here, so a re-analysis stays queued: the watcher gives up after
// 180 s without a message.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { browser, screenshots, startSignedIn } from './harness.mjs';

const ORG = '0b000000-0000-4000-8000-000000000001';
const TEAM = '0b000000-0000-4000-8000-000000000002';
const EMAIL = 'gao@example.cn';
const CODE = '246810';
const id = (n) => `0b000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const NOW = Date.now();

function mail(n, extra) {
  return {
    id: id(n),
    organization_id: ORG,
    team_id: TEAM,
    sender_name: '赵宁',
    sender_address: 'zhao@supplier.example',
    received_at: new Date(NOW - n * 60_000).toISOString(),
    body_preview: '请看一下。',
    handling_state: 'triaging',
    is_read: true,
    has_attachments: false,
    ai_labels: [],
    ...extra,
  };
}

const FAILED = '合同续签请确认';
const IMPORTANT = '付款提醒复核';

function seed() {
  return {
    accounts: [
      {
        email: EMAIL,
        profileId: 'p-gao',
        name: '高远',
        code: CODE,
        teams: [{ id: TEAM, organizationId: ORG, name: '采购组', teamType: 'general', chainRole: 'team_admin', tenantRole: 'owner' }],
      },
    ],
    tables: {
      organization_app_purchases: [{ id: id(90), organization_id: ORG, app_id: 'smart-inbox', enabled: true }],
      teams: [{ id: TEAM, organization_id: ORG, name: '采购组', team_type: 'general', status: 'active', space_kind: 'team', created_by: 'p-gao' }],
      team_members: [{ id: id(80), organization_id: ORG, team_id: TEAM, profile_id: 'p-gao', role: 'team_admin', status: 'active' }],
      profiles: [{ id: 'p-gao', display_name: '高远', email: EMAIL }],
      email_messages: [
        mail(101, { subject: FAILED, processing_status: 'failed', ai_error: 'AI 服务暂时不可用' }),
        mail(102, { subject: IMPORTANT, processing_status: 'failed', importance: 'high', importance_score: 0.87, ai_summary: '供应商催付款' }),
      ],
    },
  };
}

let world = null;
let gateway = null;
let prog = null;
let skipReason = null;

before(async () => {
  world = await startSignedIn(seed(), EMAIL, CODE);
  ({ gateway, prog, skipReason } = world);
});

after(() => world?.stop());

async function openTriage(t) {
  const ctx = await browser({ locale: 'zh-CN' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const analyze = { sent: 0, answered: 0 };
  page.on('request', (r) => r.method() === 'GET' && /\/api\/emails\/[^/]+\/analyze$/.test(new URL(r.url()).pathname) && analyze.sent++);
  page.on('requestfinished', (r) => r.method() === 'GET' && /\/api\/emails\/[^/]+\/analyze$/.test(new URL(r.url()).pathname) && analyze.answered++);
  page.on('requestfailed', (r) => r.method() === 'GET' && /\/api\/emails\/[^/]+\/analyze$/.test(new URL(r.url()).pathname) && analyze.answered++);
  await page.clock.install();
  await page.goto(prog.base + '/inbox?tab=triaging');
  await page.waitForSelector('.inbox-row[data-id]', { timeout: 20_000 });
  return { page, analyze };
}

const rowOf = (page, subject) => page.locator('.inbox-row', { has: page.locator('.inbox-subject', { hasText: subject }) });

async function setSmartInbox(enabled) {
  const res = await fetch(prog.base + '/api/apps/purchases', {
    method: 'PATCH',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ appId: 'smart-inbox', enabled }),
  });
  assert.equal(res.status, 200, await res.text());
}

describe('inbox app pieces', () => {
  test('re-analysis of a row whose screening failed: queued, slow after a minute, and gone without a message after 180 s', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, analyze } = await openTriage(t);
    // from here the page's time moves only as the test moves it: the real time a busy machine takes
    // between the steps adds nothing to the 180 s
    // (stopped 10 s on: a busy machine may take longer than a second between reading the time and stopping it)
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    const row = rowOf(page, FAILED);
    await row.locator('.app-row-hint', { hasText: 'AI 初筛失败 · 需要人判断，或点“重新分析”' }).waitFor();
    // the failed one without an importance has no chip; the important one has its chip before the labels
    assert.equal(await row.locator('.app-importance').count(), 0);
    assert.equal(await rowOf(page, IMPORTANT).locator('.app-importance').textContent(), '重要');

    const posted = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(`/api/emails/${id(101)}/analyze`));
    await row.getByRole('button', { name: '重新分析' }).click();
    const answer = await posted;
    assert.equal(answer.status(), 200, await answer.text());
    const progress = row.locator('.app-progress');
    await progress.getByText('排队中…').waitFor();
    await progress.getByText('已等待 0 秒').waitFor();
    await screenshots(page, 'inbox-apps-reanalyze');

    // rounds every 5 s of page time; the next only once the last is answered
    let slowSeen = false;
    let steps = 0;
    for (; steps < 60 && (await progress.count()); steps++) {
      for (let i = 0; i < 200 && analyze.answered < analyze.sent; i++) await new Promise((r) => setTimeout(r, 50));
      await page.clock.runFor(5_000);
      if (steps === 13) slowSeen = await progress.getByText('比平时慢，结果出来后会自动更新，可以先处理别的邮件').isVisible();
    }
    assert.ok(slowSeen, 'the slow note shows after a minute');
    assert.ok(steps >= 36 && steps <= 40, `the watch ended after ${steps * 5} s`);
    assert.ok(analyze.sent >= 30, `rounds asked ${analyze.sent} times`);
    // nothing was said, and the row now waits for the AI
    assert.deepEqual(await page.locator('#tidepost-toasts .toast-message').allTextContents(), []);
    await row.locator('.app-awaiting', { hasText: 'AI 待分析' }).waitFor();
  });

  test('smart categories off: the importance chips and classification stay, hints and buttons go', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await openTriage(t);
    await rowOf(page, IMPORTANT).locator('.app-row-hint').waitFor();
    await rowOf(page, IMPORTANT).click();
    await page.locator('.reader-app-actions').getByRole('button', { name: 'AI 分析失败 · 重试' }).waitFor();
    assert.equal(await page.locator('.app-classification .app-importance').textContent(), '重要 · 87%');

    await setSmartInbox(false);
    t.after(() => setSmartInbox(true));
    await page.reload();
    const row = rowOf(page, IMPORTANT);
    await row.waitFor({ timeout: 20_000 });
    await page.locator('text=智能分类已停用').first().waitFor({ timeout: 20_000 });
    assert.equal(await row.locator('.app-importance').textContent(), '重要');
    assert.equal(await row.locator('.app-row-hint').count(), 0);
    await row.click();
    await page.locator('.app-classification').waitFor();
    assert.equal(await page.locator('.app-summary').textContent(), '供应商催付款');
    assert.equal(await page.locator('.app-reanalyze').count(), 0);
  });
});
