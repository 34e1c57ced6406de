// The mail tidy-up screen in the demo world (demo mail servers, the seed of
// scripts/demo-seed.py, the headless program): a team member is turned
// away; the demo user, who manages the space, sees the estimate, starts a
// job (confirming the AI use the remote count's uncertainty brings), then
// pauses, resumes and cancels it, and closes the finished card for good.
// A finished job with many failed e-mails links at most 500 of them.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, screenshots } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

const MEMBER = { email: 'member@tidepost.test', code: '123456' };

let world = null;
let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;

before(async () => {
  world = await startDemo({
    mail: { count: 8 },
    shape: (seed) => {
      seed.aiWorkflows = { ...(seed.aiWorkflows ?? {}), 'desktop-zul-classify': { delayMs: 3000 } };
    },
  });
  ({ mail, gateway, prog, skipReason } = world);
});

after(() => world?.stop());

/** Waits until the demo mail is in and screened, so the estimate has something to count. */
async function mailScreened(page) {
  for (let i = 0; i < 120; i++) {
    const r = await apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1');
    // a work's mails come as one row with the others under it
    const items = (r.status === 200 ? r.body.items : []).flatMap((it) => [it, ...(it.relatedEmails ?? [])]);
    if (items.length >= mail.messages && items.every((it) => it.processingStatus === 'completed')) return;
    await page.waitForTimeout(500);
  }
  assert.fail('the demo mail was not screened in time');
}

describe('the mail tidy-up screen', () => {
  test('a team member is told only managers tidy mail', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, MEMBER, '/mail-tidy');
    await page.getByText('只有团队管理者可以整理邮件。').waitFor();
    assert.equal(await page.getByRole('button', { name: '开始整理' }).count(), 0);
  });

  test('the manager estimates, starts with the AI confirmed, pauses, resumes, cancels and closes the card', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    await mailScreened(page);
    // the mail servers do not answer in time: the count is unknown, starting is still allowed
    await page.route('**/api/mail-tidy/remote-count**', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ missing: 0, earliest: null, unreachable: 1, timedOut: 1 }) }),
    );
    const starts = [];
    page.on('request', (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/mail-tidy' && starts.push(r.postDataJSON()));
    await page.goto(`${prog.base}/mail-tidy`);
    const start = page.getByRole('button', { name: '开始整理' });
    await page.getByText('整理所选时间范围内的邮件', { exact: false }).waitFor();
    await page.getByLabel('只整理未分类的邮件').uncheck();
    await page.getByText(/将处理 \d+ 封邮件/).waitFor();
    await page.getByText('1 个邮箱没能及时查到数量，开始后仍会尝试同步').waitFor();
    await screenshots(page, 'tidy-form');

    // no step: no estimate, no start
    await page.getByLabel('按现有分类重新分类').uncheck();
    await page.getByText(/将处理/).waitFor({ state: 'hidden' });
    assert.equal(await start.isDisabled(), true);

    // grouping with an unknown remote count uses the AI: asked first, then sent with confirmCost
    await page.getByLabel('按现有分类重新分类').check();
    await page.getByLabel('把同一件事的邮件归到一起').check();
    await page.getByText(/将处理 \d+ 封邮件/).waitFor();
    await start.click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('会先同步更早的邮件并交给 AI 分析，数量暂时查不到').waitFor();
    await dialog.getByText('判断为需要处理的邮件会进入待办', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: '确认开始' }).click();
    await page.getByText('整理中', { exact: true }).waitFor();
    assert.equal(starts.length, 1);
    assert.deepEqual(starts[0], { steps: ['relabel', 'group'], days: 30, mailboxIds: [], untaggedOnly: false, confirm: true, confirmCost: true });
    await screenshots(page, 'tidy-running');

    await page.getByRole('button', { name: '暂停' }).click();
    await page.getByText('已暂停', { exact: true }).first().waitFor();
    await page.getByRole('button', { name: '继续' }).click();
    await page.getByText('整理中', { exact: true }).waitFor();
    await page.getByRole('button', { name: '取消整理' }).click();
    await page.getByText('已取消', { exact: true }).waitFor();
    const current = await apiGet(page, '/api/mail-tidy/current?fresh=1');
    assert.equal(current.body.job.state, 'cancelled');
    await screenshots(page, 'tidy-finished');

    // a closed finished card stays closed after a reload
    await page.reload();
    await page.getByText('已取消', { exact: true }).waitFor();
    await page.getByRole('button', { name: '关闭' }).click();
    await page.reload();
    await page.getByText('整理所选时间范围内的邮件', { exact: false }).waitFor();
    assert.equal(await page.getByText('已取消', { exact: true }).count(), 0);
  });

  test('the failed e-mails link carries at most 500 ids', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    const failed = Array.from({ length: 600 }, (_, i) => `f-${i}`);
    const job = {
      id: 'j-many', state: 'done', phase: 'done', steps: ['group'], createdAt: '2026-01-01T00:00:00.000Z', finishedAt: '2026-01-01T01:00:00.000Z',
      total: 600, processed: 600, counters: { emails: 600, changed: 0, failed: 600 }, changedIds: [], failedIds: failed, failedCount: 600, note: null,
      groupProgress: { total: 600, completed: 0, pending: 0, failed: 600, cancelled: 0, failedIds: failed.slice(0, 500), settled: true, refreshed: true, backgroundEnabled: true },
    };
    await page.route('**/api/mail-tidy/current**', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ job, sortingEnabled: true }) }),
    );
    await page.goto(`${prog.base}/mail-tidy`);
    const link = page.getByRole('link', { name: '查看失败的 600 封邮件' });
    await link.waitFor();
    const ids = new URL(await link.getAttribute('href'), prog.base).searchParams.get('ids').split(',');
    assert.equal(ids.length, 500);
    const counted = page.locator('.tidy-counts a').nth(2);
    assert.equal(new URL(await counted.getAttribute('href'), prog.base).searchParams.get('ids').split(',').length, 500);
  });
});
