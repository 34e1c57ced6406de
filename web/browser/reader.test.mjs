// The mail reader in Chromium against the real program in headless mode and
// the seeded gateway stand-in: a manager of two spaces, a handful of e-mails
// to do in the first and one in the second. The body answers are replaced in
// the browser, so each test decides what the mail says: a hostile one, a very
// tall one.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { browser, screenshot, startSignedIn } from './harness.mjs';

const ORG = '0b000000-0000-4000-8000-000000000001';
const TEAM = '0b000000-0000-4000-8000-000000000002';
const OTHER_TEAM = '0b000000-0000-4000-8000-000000000003';
const EMAIL = 'lin@example.cn';
const CODE = '246801';
const uuid = (kind, n) => `${kind}0000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const NOW = Date.now();
const at = (minutesAgo) => new Date(NOW - minutesAgo * 60_000).toISOString();

function mail(id, team, extra) {
  return {
    id,
    organization_id: ORG,
    team_id: team,
    sender_name: '王磊',
    sender_address: 'wang@partner.example',
    reply_to: [{ address: 'WANG@partner.example' }],
    to_recipients: [{ name: '林晓', address: EMAIL }],
    rfc_message_id: `<${id}@partner.example>`,
    body_preview: '请查收。',
    processing_status: 'completed',
    importance: 'medium',
    action_type: 'action_required',
    handling_state: 'open',
    is_read: true,
    has_attachments: false,
    ai_labels: [],
    ...extra,
  };
}

const FIRST = uuid('1', 1);
const SECOND = uuid('1', 2);
const THIRD = uuid('1', 3);
const ELSEWHERE = uuid('2', 1);

function seed() {
  return {
    accounts: [
      {
        email: EMAIL,
        profileId: 'p-lin',
        name: '林晓',
        code: CODE,
        teams: [
          { id: TEAM, organizationId: ORG, name: '销售一组', teamType: 'general', chainRole: 'team_admin', tenantRole: 'owner' },
          { id: OTHER_TEAM, organizationId: ORG, name: '售后组', teamType: 'general', chainRole: 'team_admin', tenantRole: 'owner' },
        ],
      },
    ],
    tables: {
      email_labels: [],
      email_messages: [
        mail(FIRST, TEAM, { subject: '第一封：报价', received_at: at(1) }),
        mail(SECOND, TEAM, { subject: '第二封：合同', received_at: at(2) }),
        mail(THIRD, TEAM, { subject: '第三封：发票', received_at: at(3) }),
        mail(ELSEWHERE, OTHER_TEAM, { subject: '售后组的来信', received_at: at(4) }),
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

/**
 * A fresh browser whose body answers are `html`; records every request and
 * the "open_external" commands (answered as done) without letting them out.
 */
async function openReader(t, html, { viewport } = {}) {
  if (skipReason) {
    t.skip(skipReason);
    return null;
  }
  const ctx = await browser({ locale: 'zh-CN' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const requests = [];
  const opened = [];
  const bridge = { fail: null };
  page.on('request', (req) => requests.push({ req, url: req.url(), type: req.resourceType(), fromMail: req.frame() !== page.mainFrame() }));
  await page.route('**/api/emails/*/body', (route) => route.fulfill({ json: { body: '纯文本', html } }));
  await page.route('**/__desktop/command/open_external', async (route) => {
    opened.push(JSON.parse(route.request().postData() ?? '{}').url);
    if (bridge.fail) await route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: bridge.fail });
    else await route.fulfill({ json: null });
  });
  return { ctx, page, requests, opened, bridge };
}

/** Opens the inbox on the e-mail and waits for its frame; answers the frame. */
async function showMail(page, id, subject) {
  await page.goto(`${prog.base}/inbox?tab=todo&focus=${id}`);
  await page.waitForSelector(`.reader-subject:has-text("${subject}")`, { timeout: 20_000 });
  const el = await page.waitForSelector('iframe.reader-frame');
  const frame = await el.contentFrame();
  await frame.waitForSelector('body');
  return { el, frame };
}

/** Waits until the shown frame has reported its height (its document is in). */
const frameSized = (page) =>
  page.waitForFunction(() => {
    const f = document.querySelector('.reader-main iframe.reader-frame');
    return !!f && f.getBoundingClientRect().height !== 640;
  });

const frameHeight = (page) => page.evaluate(() => Math.round(document.querySelector('.reader-main iframe.reader-frame').getBoundingClientRect().height));

describe('mail reader', () => {
  test('a hostile mail runs nothing, loads nothing but images and fonts, stays put, and only its http link opens outside', async (t) => {
    const g = gateway?.base ?? 'http://127.0.0.1:1';
    const hostile = `
      <meta http-equiv="refresh" content="0;url=${g}/refreshed">
      <p id="text">你好，请看报价。</p>
      <script>document.documentElement.setAttribute('data-marker', 'script')</script>
      <img id="broken" src="nothing:here" onerror="document.documentElement.setAttribute('data-marker', 'onerror')">
      <img id="pixel" src="data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7">
      <img id="remote" src="${prog?.base}/favicon-from-mail.png">
      <form action="${g}/form" method="post"><input name="a" value="b"><button id="submit">提交</button></form>
      <iframe src="${g}/iframe"></iframe>
      <object data="${g}/object"></object>
      <link rel="stylesheet" href="${g}/linked.css">
      <style>@import url("${g}/imported.css"); #text { color: #123456 }</style>
      <a id="js" href="javascript:document.documentElement.setAttribute('data-marker','js')">脚本链接</a>
      <a id="data" href="data:text/html,hello">数据链接</a>
      <a id="http" href="http://partner.example/offer?id=7">报价单</a>
      <noscript><!--</noscript><img id="from-noscript" src="data:,">--></noscript>`;
    const o = await openReader(t, hostile);
    if (!o) return;
    const { page, requests, opened, bridge } = o;
    const { frame } = await showMail(page, FIRST, '第一封：报价');
    await frame.waitForSelector('#http');
    await frame.click('#submit');
    await frame.click('#js');
    await page.waitForTimeout(1_500);

    assert.equal(await frame.evaluate(() => document.documentElement.getAttribute('data-marker')), null);
    assert.equal(frame.url(), 'about:srcdoc');
    assert.equal(await frame.evaluate(() => !!document.querySelector('meta[http-equiv]') && document.querySelectorAll('meta[http-equiv]').length === 1), true);
    assert.equal(await frame.evaluate(() => getComputedStyle(document.getElementById('text')).color), 'rgb(18, 52, 86)');
    // markup inside noscript reads differently in the frame, which runs scripts: none of it arrives
    assert.deepEqual(
      await frame.evaluate(() => [!!document.querySelector('noscript'), !!document.getElementById('from-noscript')]),
      [false, false],
    );
    // the browser reports loads its content security policy refused too; those never left
    const left = requests.filter((r) => r.req.failure()?.errorText !== 'csp');
    assert.deepEqual(
      left.filter((r) => r.fromMail && r.type !== 'image' && r.type !== 'font').map((r) => r.url),
      [],
    );
    assert.deepEqual(left.filter((r) => r.url.startsWith(g)).map((r) => r.url), []);
    // images stay allowed: a data image loads, and no http image was refused
    assert.equal(await frame.evaluate(() => document.getElementById('pixel').naturalWidth), 1);
    assert.deepEqual(requests.filter((r) => r.type === 'image' && r.url.startsWith('http') && !left.includes(r)).map((r) => r.url), []);

    // a message without the frame's nonce, as a page the frame was sent to would post
    await frame.evaluate(() => parent.postMessage({ type: 'tidepost:email-link', href: 'https://elsewhere.example/' }, '*'));
    await frame.evaluate(() => parent.postMessage({ type: 'tidepost:email-link', href: 'https://elsewhere.example/', nonce: '0'.repeat(32) }, '*'));
    await frame.click('#http');
    await waitFor(() => opened.length > 0);
    await page.waitForTimeout(500);
    assert.deepEqual(opened, ['http://partner.example/offer?id=7']);
    assert.equal(frame.url(), 'about:srcdoc');
    await screenshot(page, 'reader-hostile-1280x800');

    // no browser to open it in: the address is offered through the clipboard, or the failure shown
    bridge.fail = '找不到浏览器';
    await frame.click('#http');
    await page.waitForFunction(
      () => [...document.querySelectorAll('#tidepost-toasts .toast-message')].some((el) => /^没能打开浏览器(（找不到浏览器）|：找不到浏览器)/.test(el.textContent ?? '')),
      null,
      { timeout: 10_000 },
    );
  });

  test("proxied pictures load from the program's image route, in sources and style sheets alike; the text keeps the address", async (t) => {
    const proxied = 'tidepost-img://localhost/?u=http%3A%2F%2F127.0.0.1%3A1%2Fa.png';
    const o = await openReader(
      t,
      `<style>#boxed { background-image: url("${proxied}") }</style><p id="boxed">盒子</p>` +
        `<p id="styled" style="background-image: url(&quot;${proxied}&quot;)">地址 ${proxied}</p><img id="pic" src="${proxied}" alt="图">`,
    );
    if (!o) return;
    const { page } = o;
    const { frame } = await showMail(page, FIRST, '第一封：报价');
    const moved = `${prog.base}/tidepost-img/?u=http%3A%2F%2F127.0.0.1%3A1%2Fa.png`;
    assert.equal(await frame.getAttribute('#pic', 'src'), moved);
    for (const id of ['boxed', 'styled']) {
      assert.equal(await frame.evaluate((el) => getComputedStyle(document.getElementById(el)).backgroundImage, id), `url("${moved}")`);
    }
    assert.equal(await frame.textContent('#styled'), `地址 ${proxied}`);
  });

  test('a 30,000 px mail is shown 20,000 px high without scrolling inside; full screen scrolls it and Escape leaves', async (t) => {
    const o = await openReader(t, '<div id="top">开头</div><div style="height:29900px;background:linear-gradient(#fff,#ccd)"></div><div id="end">结尾</div>');
    if (!o) return;
    const { page } = o;
    const { el, frame } = await showMail(page, SECOND, '第二封：合同');
    await page.waitForFunction(() => document.querySelector('iframe.reader-frame').getBoundingClientRect().height === 20_000, null, { timeout: 10_000 });
    await el.hover({ position: { x: 200, y: 100 } });
    await page.mouse.wheel(0, 3_000);
    await page.waitForTimeout(300);
    assert.equal(await frame.evaluate(() => document.scrollingElement.scrollTop), 0);

    await page.click('button[aria-label="全屏阅读"]');
    const full = await page.waitForSelector('.reader-fullscreen iframe.reader-frame');
    assert.equal(await page.evaluate(() => Math.round(document.querySelector('.reader-fullscreen iframe').getBoundingClientRect().height)), 800 - 64);
    const fullFrame = await full.contentFrame();
    await fullFrame.waitForSelector('#end');
    await full.hover({ position: { x: 200, y: 200 } });
    await page.mouse.wheel(0, 3_000);
    await waitFor(async () => (await fullFrame.evaluate(() => document.scrollingElement.scrollTop)) > 0);
    await screenshot(page, 'reader-fullscreen-1280x800');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.reader-fullscreen', { state: 'detached' });
    assert.equal(await frameHeight(page), 20_000);
  });

  test('header list, move menu and done: the notice shows and the next e-mail is selected', async (t) => {
    const o = await openReader(t, '<p>合同正文</p>');
    if (!o) return;
    const { page } = o;
    await page.goto(`${prog.base}/inbox?tab=todo`);
    await page.locator('.inbox-row', { hasText: '第一封：报价' }).click();
    await page.waitForSelector('.reader-subject:has-text("第一封：报价")', { timeout: 20_000 });
    await page.click('.reader-head button:has-text("详情")');
    await frameSized(page);
    assert.equal(await frameHeight(page), 120, 'a short mail shrinks to the least height');
    await screenshot(page, 'reader-1280x800');
    const heads = await page.locator('.reader-head-row dt').allTextContents();
    assert.deepEqual(heads, ['发件人', '收件人', '时间', '邮件标识']);

    await page.click('.reader-toolbar button:has-text("删除")');
    await page.waitForSelector('.dialog h2:has-text("删除这封邮件？")');
    assert.match(await page.textContent('.dialog'), /30 天内可以在收件箱的「已删除」Tab 里恢复.*邮箱服务器上的原邮件不受影响/);
    await page.click('.dialog button:has-text("取消")');
    await page.waitForSelector('.dialog', { state: 'detached' });

    await page.click('button:has-text("移到收件箱的")');
    const items = page.locator('.reader-menu [role="menuitem"]');
    assert.deepEqual(await items.evaluateAll((els) => els.map((e) => [e.dataset.action, e.disabled])), [
      ['triage', false],
      ['reopen', true],
      ['no_action', false],
      ['done', false],
      ['delete', false],
    ]);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'triage');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'delete');
    await page.click('.reader-menu [data-action="done"]');
    await page.waitForSelector('#tidepost-toasts .toast-message', { timeout: 10_000 });
    await page.waitForSelector('.reader-subject:has-text("第二封：合同")', { timeout: 10_000 });
    assert.match(await page.locator('.inbox-row.selected').first().textContent(), /第二封：合同/);
    await page.setViewportSize({ width: 1600, height: 900 });
    await page.waitForSelector('.reader-aside');
    await frameSized(page);
    await screenshot(page, 'reader-1600x900-aside-open');
    await page.click('button[aria-label="收起 AI 栏"]');
    await page.waitForSelector('.reader-aside-strip');
    await frameSized(page);
    await screenshot(page, 'reader-1600x900-aside-collapsed');
    assert.equal(await page.evaluate(() => localStorage.getItem('inbox.aiAside')), 'collapsed');
    await page.click('button[aria-label="展开 AI 栏"]');
    await page.setViewportSize({ width: 360, height: 760 });
    await page.locator('.inbox-row', { hasText: '第二封：合同' }).click();
    await page.waitForSelector('.reader-topbar');
    await page.waitForSelector('.reader-bottombar button:has-text("完成")');
    await frameSized(page);
    await screenshot(page, 'reader-360x760');
  });
  test('a link to an e-mail of another space reloads the page in that space with the e-mail selected', async (t) => {
    const o = await openReader(t, '<p>售后</p>');
    if (!o) return;
    const { page, requests } = o;
    await page.goto(`${prog.base}/open/mail/${ELSEWHERE}`);
    await page.waitForSelector('.reader-subject:has-text("售后组的来信")', { timeout: 20_000 });
    const url = new URL(page.url());
    assert.equal(url.pathname, '/inbox');
    assert.equal(url.searchParams.get('focus') ?? ELSEWHERE, ELSEWHERE);
    assert.ok(
      requests.some((r) => r.type === 'document' && new URL(r.url).pathname === '/inbox'),
      'the inbox was loaded afresh',
    );
    assert.match(await page.locator('.inbox-row.selected').first().textContent(), /售后组的来信/);
    const shell = await page.evaluate(async () => (await fetch('/api/desktop/shell')).json());
    assert.equal(shell.activeTeamId, OTHER_TEAM);
  });

});

async function waitFor(check, ms = 10_000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 100));
  }
}
