// The billing pages in the demo world: the overview fills the dimmed page,
// buying a pack runs one checkout per pack through the hosted page opened
// once outside, the stand-in fulfils it and the result page shows the
// tokens; an unknown session shows the missing state; the invoice details
// are saved; a user who does not own the organisation is offered no billing
// in the account menu, and the billing pages tell them why, as the teams and
// integrations screens tell a plain member, in Chinese and in English.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, screenshots, startProgram } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

const MEMBER = { email: 'member@tidepost.test', code: '123456' };

let world = null;
let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;

before(async () => {
  world = await startDemo({
    mail: { count: 4 },
    shape: (seed) => {
      // the test moves the checkout on itself
      seed.billing = { autoAdvance: false };
      // a plain member of the demo team, who does not own its organisation (the sign-in makes the
      // member's own workspace afterwards; the team stays the active space)
      const team = seed.accounts[0].teams.find((t) => t.name === '演示团队');
      seed.accounts.push({
        email: MEMBER.email,
        name: '成员',
        code: MEMBER.code,
        teams: [{ ...team, chainRole: 'member', tenantRole: 'member' }],
      });
    },
  });
  ({ mail, gateway, prog, skipReason } = world);
});

after(() => world?.stop());

/** A signed-in page of the demo user that records local API requests and answers "open_external" as done. */
async function demoPage(t, next = '/billing') {
  const ctx = await browser({ locale: 'zh-CN' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const requests = [];
  const opened = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/billing/')) requests.push(`${r.method()} ${u.pathname}`);
  });
  await page.route('**/__desktop/command/open_external', async (route) => {
    opened.push(JSON.parse(route.request().postData() ?? '{}').url);
    await route.fulfill({ json: null });
  });
  await signIn(page, prog.base, DEMO, next);
  return { page, requests, opened };
}

const control = (body) =>
  fetch(`${gateway.base}/control/billing`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) }).then(
    async (r) => ({ status: r.status, body: await r.json().catch(() => null) }),
  );

describe('the billing pages', () => {
  test('the overview fills the dimmed page: balance, notices, purchases with their states and invoice links', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await demoPage(t);
    await page.waitForSelector('.billing-body:not(.dimmed)');
    // 150,000 free and 1,234,567 bought tokens remain
    assert.equal(await page.textContent('[data-testid=billing-remaining]'), '138.4 万');
    await page.waitForSelector('text=123.4 万 将于');
    const state = (id) => page.textContent(`tr[data-order=${id}] .billing-state`);
    assert.equal(await state('ord-active'), '使用中');
    assert.equal(await state('ord-used'), '已用完');
    assert.equal(await state('ord-expired'), '已过期');
    assert.equal(await state('ord-refunded'), '已退款');
    assert.equal(await state('ord-failed'), '支付失败');
    assert.equal(await state('ord-open'), '支付失败');
    assert.match(await page.textContent('tr[data-order=ord-refunded]'), /已退款 ¥49\.00/);
    // the plain-http invoice link was dropped, the capitals one made https
    assert.equal(await page.locator('tr[data-order=ord-used] a', { hasText: '发票' }).count(), 0);
    assert.equal(
      await page.getAttribute('tr[data-order=ord-active] a:has-text("PDF")', 'href'),
      'https://invoice.stripe.test/i/acct_1/inv_active/pdf',
    );
    // free grants come first in the table
    assert.match(await page.textContent('.billing-table tbody tr:first-child'), /免费版每月赠送/);
    await screenshots(page, 'billing-overview');
  });

  test('the invoice details are saved through the dialog', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await demoPage(t);
    await page.waitForSelector('.billing-body:not(.dimmed)');
    await page.click('button:has-text("编辑开票信息")');
    await page.fill('input[type=search]', '新加');
    await page.click('[role=option]:has-text("新加坡")');
    await page.fill('input[name=legalName]', '演示贸易有限公司');
    await page.fill('input[name=billingEmail]', 'billing@tidepost.test');
    await page.click('.dialog-actions button[type=submit]');
    await page.waitForSelector('text=开票信息已保存');
    await page.waitForSelector('.billing-profile >> text=演示贸易有限公司');
    assert.match(await page.textContent('.billing-profile'), /新加坡/);
  });

  test('buying a pack: one checkout, the page opened once, reused after going back, then the tokens arrive', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, requests, opened } = await demoPage(t, '/billing');
    await page.click('a:has-text("购买流量包")');
    await page.waitForURL((u) => u.pathname === '/billing/subscribe');
    await page.waitForSelector('text=一次性付款，自购买起 12 个月内有效，用完可以再买。');
    await page.click('[data-price=price_tokens_s]');
    await page.click('button:has-text("继续支付")');
    await page.waitForSelector('button:has-text("重新打开付款页")');
    const checkouts = () => requests.filter((r) => r === 'POST /api/billing/checkout').length;
    assert.equal(checkouts(), 1);
    assert.equal(opened.length, 1);
    assert.match(opened[0], /^https:\/\/checkout\.stripe\.test\/c\/pay\/cs_test_\w+#/);
    const session = /cs_test_\w+/.exec(opened[0])[0];

    // back and the same pack: no second checkout, no second opening
    await page.click('button:has-text("返回")');
    await page.click('[data-price=price_tokens_s]');
    await page.click('button:has-text("继续支付")');
    await page.waitForSelector('button:has-text("重新打开付款页")');
    assert.equal(checkouts(), 1);
    assert.equal(opened.length, 1);
    const reopened = page.waitForResponse((r) => new URL(r.url()).pathname === '/__desktop/command/open_external');
    await page.click('button:has-text("重新打开付款页")');
    await reopened;
    assert.equal(opened.length, 2);
    await screenshots(page, 'billing-subscribe');

    // paid: the page moves on to the result, which shows the tokens once they are in
    assert.equal((await control({ advance: session })).body.state, 'processing');
    await page.waitForURL((u) => u.pathname === '/billing/result' && u.searchParams.get('session_id') === session, { timeout: 15_000 });
    assert.equal((await control({ advance: session })).body.state, 'fulfilled');
    await page.waitForSelector('h1:has-text("Token 已到账")', { timeout: 15_000 });
    assert.match(await page.textContent('.billing-result'), /本次到账 100 万 Token，/);
    await screenshots(page, 'billing-result');
    await page.click('a:has-text("查看账单")');
    await page.waitForSelector('.billing-body:not(.dimmed)');
    assert.equal(await page.textContent('tr[data-order] .billing-state >> nth=0'), '使用中');
  });

  test('an unknown session shows the missing state without asking again', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, requests } = await demoPage(t, '/billing');
    // the page's time is moved on instead of waited out: a second ask would come 3 s after the answer
    await page.clock.install();
    await page.goto(`${prog.base}/billing/result?session_id=cs_test_nobody`);
    await page.waitForSelector('h1:has-text("没有找到这次支付")');
    await page.clock.runFor(10_000);
    // a request the page sent meanwhile went out before this read (which the record leaves out)
    assert.equal((await apiGet(page, '/api/desktop/shell')).status, 200);
    assert.equal(requests.filter((r) => r === 'GET /api/billing/checkout-result').length, 1);
    assert.ok(await page.isVisible('a:has-text("重新选择流量包")'));
    await page.goto(`${prog.base}/billing/result`);
    await page.waitForSelector('h1:has-text("没有找到这次支付")');
  });

  test('someone who does not own the organisation is offered no billing; the billing pages, and the teams and integrations screens a plain member may not use, say why', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const other = await startProgram({ TIDEPOST_GATEWAY_URL: gateway.base, TIDEPOST_GATEWAY_PROJECT: 'quillhub' });
    t.after(() => other.stop());
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, other.base, MEMBER, '/dashboard');
    // once the member's own workspace is listed, in the team where the member owns nothing
    await page.waitForFunction(
      async () => {
        const shell = await (await fetch('/api/desktop/shell')).json();
        return shell.spaces?.some((s) => s.relationship === 'personal') && shell.canManageBilling === false;
      },
      null,
      { timeout: 20_000, polling: 250 },
    );
    await page.reload();
    await page.getByRole('button', { name: '账户菜单' }).click();
    await page.getByRole('menuitem', { name: '提醒' }).waitFor();
    assert.equal(await page.getByRole('menuitem', { name: '我的账单' }).count(), 0);
    // reached anyway: each page stays and says why, in the page's language, with the way back
    const billing = { zh: ['账单只有账号所有者能看', '回到收件箱'], en: ['Billing is for the account owner only', 'Back to the inbox'] };
    const refused = [
      { path: '/billing', ...billing },
      { path: '/billing/subscribe', ...billing },
      { path: '/billing/result?session_id=cs_test_member', ...billing },
      { path: '/teams', zh: ['团队管理只有管理者能打开', '返回收件箱'], en: ['Team management is for managers only', 'Back to inbox'] },
      { path: '/teams?tab=mailboxes', zh: ['团队管理只有管理者能打开', '返回收件箱'], en: ['Team management is for managers only', 'Back to inbox'] },
      { path: '/integrations', zh: ['「外部集成」只有管理者能打开', '返回收件箱'], en: ['Integrations is for managers only', 'Back to inbox'] },
      { path: '/integrations?tab=webhooks', zh: ['「外部集成」只有管理者能打开', '返回收件箱'], en: ['Integrations is for managers only', 'Back to inbox'] },
    ];
    for (const lang of ['zh', 'en']) {
      await ctx.addCookies([{ name: 'morvane-lang', value: lang, url: other.base }]);
      for (const { path, [lang]: [title, back] } of refused) {
        await page.goto(`${other.base}${path}`);
        await page.getByRole('heading', { name: title }).waitFor({ timeout: 15_000 });
        assert.equal(new URL(page.url()).pathname, path.split('?')[0], `${lang} ${path}`);
        await page.getByRole('link', { name: back }).waitFor();
      }
      await page.getByRole('link', { name: lang === 'zh' ? '返回收件箱' : 'Back to inbox' }).click();
      await page.waitForURL((u) => u.pathname === '/inbox', { timeout: 15_000 });
    }
    // the local API's refusals reach the English page in English
    const refusal = await page.evaluate(async () => {
      const res = await fetch('/api/alerts/channels');
      return { status: res.status, body: await res.json() };
    });
    assert.deepEqual(refusal, { status: 403, body: { ...refusal.body, error: 'Only team managers can see webhook addresses' } });
  });
});
