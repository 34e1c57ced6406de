// The composer and the signature editor in the demo world (the demo's mail
// servers with their SMTP sink, the seeded gateway stand-in, the program in
// headless mode): a reply with bold text, a list and a file reaches the sink
// and shows in the history; a refused send and its resend; a forward's chips;
// a forward's include boxes, ticked and unticked, and their failed read;
// Escape on a dirty draft; an AI draft from the stand-in's workflow and a
// cancelled one; the composer in a narrow window; the signature saving as it
// is typed, and a save held in flight losing nothing.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, screenshot, screenshots } from './harness.mjs';
import { HARMLESS, HOSTILE_SIGNATURE, hostileMarks } from './hostile.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

// the sink answers 550 to this recipient
const REFUSED = 'bounce@refused.example';

let world = null;
let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;

before(async () => {
  world = await startDemo({ mail: { count: 8, refuse: [REFUSED] } });
  ({ mail, gateway, prog, skipReason } = world);
});

after(() => world?.stop());

/** A message with its base64 and quoted-printable parts decoded after it, to search as text. */
function readable(raw) {
  const parts = [raw];
  for (const m of raw.matchAll(/Content-Transfer-Encoding: base64\r?\n(?:[^\r\n]+\r?\n)*\r?\n([A-Za-z0-9+/=\r\n]+)/gi)) parts.push(Buffer.from(m[1].replace(/\s/g, ''), 'base64').toString('utf8'));
  for (const m of raw.matchAll(/Content-Transfer-Encoding: quoted-printable\r?\n(?:[^\r\n]+\r?\n)*\r?\n([\s\S]*?)(?=\r?\n--)/gi))
    parts.push(Buffer.from(m[1].replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/gi, (_x, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8'));
  return parts.join('\n');
}

/** The messages the sink kept, oldest first. */
function sent() {
  let names = [];
  try {
    names = readdirSync(mail.sentFolder).filter((n) => n.endsWith('.eml')).sort();
  } catch {
    return [];
  }
  return names.map((n) => readable(readFileSync(path.join(mail.sentFolder, n), 'latin1')));
}

/** Whether a sent message has a part named `name` (plain or RFC 2231 encoded). */
function carries(raw, name) {
  return [name, encodeURIComponent(name)].some((n) => raw.includes(`name="${n}"`) || raw.includes(`name=${n}`) || raw.includes(`''${n}`));
}

async function waitFor(check, what, tries = 60) {
  for (let i = 0; i < tries; i++) {
    const v = await check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 500));
  }
  assert.fail(`waited in vain for ${what}`);
}

/** Signs in and answers the first screened e-mail the user may act on. */
async function firstMail(page) {
  await signIn(page, prog.base, DEMO, '/inbox');
  return waitFor(async () => {
    const r = await apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1');
    return r.status === 200 ? r.body.items.find((it) => it.processingStatus === 'completed' && it.mailboxId) : null;
  }, 'a screened e-mail');
}

const composer = (page) => page.locator('.dialog .composer');

/**
 * Holds the page's requests that `match` (a URL and a method) until `release()`;
 * `seen` resolves when the first one is held. Later ones pass when `once`.
 */
async function holdRequests(page, glob, method, once = true) {
  let release;
  const gate = new Promise((r) => (release = r));
  let seenNow;
  const seen = new Promise((r) => (seenNow = r));
  let count = 0;
  await page.route(glob, async (route) => {
    if (route.request().method() !== method || (once && count > 0)) return route.continue();
    count += 1;
    seenNow();
    await gate;
    await route.continue().catch(() => undefined); // the page may have aborted it meanwhile
  });
  return { seen, release: () => release() };
}

describe('the composer', () => {
  test('a reply with bold text, a list and a file reaches the sink and the history; reply all says who gets it', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const item = await firstMail(page);
    const before = sent().length;

    await page.goto(`${prog.base}/open/mail/${item.id}?compose=reply`);
    await composer(page).waitFor({ timeout: 20_000 });
    assert.match(await composer(page).locator('.composer-header-line').first().textContent(), new RegExp(`^通过 ${item.mailboxEmail} 发送，回复至 `));
    const body = composer(page).locator('.composer-body');
    await body.click();
    await page.keyboard.type('您好，');
    await composer(page).locator('button[aria-label="加粗"]').dispatchEvent('mousedown');
    await page.keyboard.type('报价已更新');
    await composer(page).locator('button[aria-label="加粗"]').dispatchEvent('mousedown');
    await page.keyboard.press('Enter');
    await composer(page).locator('button[aria-label="项目符号列表"]').dispatchEvent('mousedown');
    await page.keyboard.type('第一项');
    await composer(page).locator('.composer-attach input[type=file]').setInputFiles({ name: 'quote-note.txt', mimeType: 'text/plain', buffer: Buffer.from('price list') });
    assert.equal(await composer(page).locator('.composer-files li').count(), 1);
    // the narrow window shows the list alone here, which would drop the draft: wide only
    await screenshot(page, 'composer-reply-1280x800');
    await composer(page).locator('.composer-actions button.primary').click();
    await page.locator('.toast-message', { hasText: '邮件回复成功' }).waitFor({ timeout: 30_000 });
    assert.equal(await composer(page).count(), 0);

    const out = await waitFor(() => sent().length > before && sent().at(-1), 'the reply at the sink');
    assert.match(out, /<(b|strong)>/);
    assert.match(out, /<ul>\s*<li>第一项<\/li>/);
    assert.match(out, /报价已更新/);
    assert.match(out, /quote-note\.txt/);
    assert.match(out, /Sent by/);
    const history = page.locator('.composer-history');
    await history.waitFor({ timeout: 20_000 });
    assert.match(await history.locator('h3').textContent(), /^发送记录（\d+）$/);
    assert.match(await history.locator('.history-entry').first().textContent(), /发送成功/);
    await screenshots(page, 'composer-history');

    await page.locator('.reader-toolbar button', { hasText: '回复全部' }).click();
    await composer(page).waitFor();
    const lines = await composer(page).locator('.composer-header-line').allTextContents();
    // the addresses follow the notes, as the program works them out (this mail has no Cc)
    assert.deepEqual(lines.slice(0, 2), [`通过 ${item.mailboxEmail} 发送，系统会自动排除当前收件邮箱和重复地址`, '原邮件抄送人已自动包含']);
    assert.equal(lines.length, 3, lines.join(' | '));
    assert.match(lines[2], /^收件人：[^\s@]+@[^\s@]+$/);
  });

  test('Escape on a dirty draft asks once; the forward turns typed text into chips without duplicates', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const item = await firstMail(page);
    await page.goto(`${prog.base}/open/mail/${item.id}?compose=reply`);
    await composer(page).waitFor({ timeout: 20_000 });
    await composer(page).locator('.composer-body').click();
    await page.keyboard.type('还没写完');
    await page.keyboard.press('Escape');
    const question = page.locator('.dialog-body', { hasText: '还有没发出的内容，关闭后会丢掉。确定吗？' });
    await question.waitFor();
    await page.keyboard.press('Escape');
    await question.waitFor({ state: 'detached' });
    assert.equal(await composer(page).count(), 1, 'Escape on the question closes the question only');
    await page.keyboard.press('Escape');
    await question.waitFor();
    await page.locator('.dialog-actions button.danger').click();
    await composer(page).waitFor({ state: 'detached' });

    await page.locator('.reader-toolbar button', { hasText: '转发' }).click();
    await composer(page).locator('h2', { hasText: '转发' }).waitFor();

    const before = sent().length;
    const to = composer(page).locator('.chip-input').first();
    await to.click();
    await page.keyboard.type('ann@example.com，BOB@example.org ');
    await page.keyboard.type('Ann@Example.COM,');
    await page.keyboard.type('not-an-address ');
    const chips = composer(page).locator('.chip-box .chip');
    assert.deepEqual(await chips.allTextContents(), ['ann@example.com', 'BOB@example.org', 'not-an-address（格式不对）']);
    await composer(page).locator('.composer-actions button.primary').click();
    assert.equal(await composer(page).locator('.composer-error').textContent(), '这些地址格式不对：not-an-address');
    await to.click();
    await page.keyboard.press('Backspace');
    assert.equal(await chips.count(), 2);
    await composer(page).locator('.composer-note').fill('请看下面这封');
    await screenshot(page, 'composer-forward-1280x800');
    await composer(page).locator('.composer-actions button.primary').click();
    await page.locator('.toast-message', { hasText: /^已/ }).waitFor({ timeout: 30_000 });
    const out = await waitFor(() => sent().length > before && sent().at(-1), 'the forward at the sink');
    assert.match(out, /ann@example\.com/);
    assert.match(out, /BOB@example\.org/i);
  });

  test('a forward carries the ticked original and, unticked, leaves it out; a failed attachment list holds the send until read again', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    const item = await waitFor(async () => {
      const r = await apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1');
      return r.status === 200 ? r.body.items.find((it) => it.processingStatus === 'completed' && it.mailboxId && it.hasAttachments) : null;
    }, 'a screened e-mail with attachments');
    const listed = (await apiGet(page, `/api/emails/${item.id}/attachments`)).body.attachments;
    assert.ok(listed.length > 0);
    const names = listed.map((a) => a.filename);
    const boxes = composer(page).locator('.composer-originals input[type=checkbox]');
    const send = () => composer(page).locator('.composer-actions button.primary').click();
    const forwardTo = async (address) => {
      await composer(page).locator('.chip-input').first().fill(address);
      await composer(page).locator('.composer-note').fill(`附件测试 ${address}`);
    };

    // the list cannot be read: the editor says so and refuses to send until it is read again
    const failing = (route) => (route.request().method() === 'GET' ? route.fulfill({ status: 502, json: { error: '附件服务暂时不可用' } }) : route.continue());
    await page.route(`**/api/emails/${item.id}/attachments*`, failing);
    await page.goto(`${prog.base}/open/mail/${item.id}?compose=forward`);
    await composer(page).waitFor({ timeout: 20_000 });
    const failed = composer(page).locator('.composer-originals .form-error');
    await failed.waitFor({ timeout: 20_000 });
    assert.match(await failed.textContent(), /^原邮件的附件清单没读出来（附件服务暂时不可用）/);
    await forwardTo('keep@example.com');
    await send();
    assert.equal(await composer(page).locator('.composer-error').textContent(), '原邮件的附件清单没读出来（附件服务暂时不可用），请先重新读取再转发');
    await page.unroute(`**/api/emails/${item.id}/attachments*`, failing);
    await composer(page).locator('.composer-originals button', { hasText: '重新读取' }).click();
    await waitFor(async () => (await boxes.count()) === listed.length, 'the include boxes');
    for (const box of await boxes.all()) assert.equal(await box.isChecked(), true, 'every original starts ticked');

    // ticked, the original goes
    let before = sent().length;
    await send();
    await page.locator('.toast-message', { hasText: /^已转发给 keep@example\.com/ }).waitFor({ timeout: 30_000 });
    let out = await waitFor(() => sent().length > before && sent().at(-1), 'the forward with its original at the sink');
    for (const n of names) assert.ok(carries(out, n), `${n} goes with the forward`);

    // unticked, it stays home; an extra file goes in its place
    await page.locator('.reader-toolbar button', { hasText: '转发' }).click();
    await waitFor(async () => (await boxes.count()) === listed.length, 'the include boxes again');
    await forwardTo('left@example.com');
    await boxes.first().uncheck();
    await composer(page).locator('.composer-originals li', { hasText: '这次不带' }).waitFor();
    await composer(page).locator('.composer-attach input[type=file]').setInputFiles({ name: 'extra-note.txt', mimeType: 'text/plain', buffer: Buffer.from('extra file') });
    await screenshot(page, 'composer-forward-originals-1280x800');
    before = sent().length;
    await send();
    await page.locator('.toast-message', { hasText: /^已转发给 left@example\.com/ }).waitFor({ timeout: 30_000 });
    out = await waitFor(() => sent().length > before && sent().at(-1), 'the forward without the original at the sink');
    assert.match(out, /left@example\.com/);
    assert.match(out, /extra-note\.txt/);
    assert.ok(!carries(out, names[0]), `${names[0]} stays out`);
    for (const n of names.slice(1)) assert.ok(carries(out, n), `${n} still goes`);
  });

  test('an AI draft replaces the body and shows the note', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const item = await firstMail(page);
    await page.goto(`${prog.base}/open/mail/${item.id}?compose=reply`);
    await composer(page).waitFor({ timeout: 20_000 });
    await composer(page).locator('.composer-ai > button').click();
    const ask = composer(page).locator('.composer-ai textarea');
    assert.equal(await ask.getAttribute('placeholder'), '说说要求，如：语气客气、只回报价问题（可留空，直接起草）');
    await ask.press('Enter');
    await composer(page).locator('.composer-ai [role=status]', { hasText: '已更新正文，请检查后再发送。' }).waitFor({ timeout: 30_000 });
    assert.ok((await composer(page).locator('.composer-body').innerText()).trim().length > 0);
    assert.equal(await ask.getAttribute('placeholder'), '说说怎么改，如：更简短、语气更客气、改成英文');
  });
});

describe('the composer off the happy path', () => {
  test('a refused send keeps the draft with the retry line; "重新发送" reopens it with the old text and Cc', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const item = await firstMail(page);
    const before = sent().length;
    await page.goto(`${prog.base}/open/mail/${item.id}?compose=reply`);
    await composer(page).waitFor({ timeout: 20_000 });
    await composer(page).locator('button', { hasText: '添加抄送' }).click();
    await composer(page).locator('.composer-field input').fill(REFUSED);
    await composer(page).locator('.composer-body').click();
    await page.keyboard.type('这封会被退回');
    await composer(page).locator('.composer-actions button.primary').click();
    const error = composer(page).locator('.composer-error');
    await error.waitFor({ timeout: 30_000 });
    assert.match(await error.textContent(), /没发出去，内容还在，可以直接重试$/);
    assert.equal((await composer(page).locator('.composer-body').innerText()).trim(), '这封会被退回', 'the draft stays');
    assert.equal(await composer(page).locator('.composer-field input').inputValue(), REFUSED);
    assert.equal(sent().length, before, 'nothing reached the sink');

    // the failed entry is in the history when the e-mail is read again; resend fills the old values in
    await page.goto(`${prog.base}/open/mail/${item.id}`);
    const failed = page.locator('.composer-history .history-entry', { hasText: '发送失败' }).filter({ hasText: '这封会被退回' });
    await failed.first().waitFor({ timeout: 20_000 });
    await failed.first().locator('button', { hasText: '重新发送' }).click();
    await composer(page).waitFor();
    assert.equal((await composer(page).locator('.composer-body').innerText()).trim(), '这封会被退回');
    assert.equal(await composer(page).locator('.composer-field input').inputValue(), REFUSED);
  });

  test('a cancelled AI draft changes nothing, even when its answer comes', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const item = await firstMail(page);
    const held = await holdRequests(page, '**/reply-draft', 'POST');
    await page.goto(`${prog.base}/open/mail/${item.id}?compose=reply`);
    await composer(page).waitFor({ timeout: 20_000 });
    await composer(page).locator('.composer-body').click();
    await page.keyboard.type('我自己写的正文');
    await composer(page).locator('.composer-ai > button').click();
    await composer(page).locator('.composer-ai-chips button', { hasText: '更简短' }).click();
    await composer(page).locator('.composer-ai-actions button', { hasText: '生成' }).click();
    await held.seen;
    await composer(page).locator('.composer-ai-actions button', { hasText: '取消' }).click();
    await composer(page).locator('.composer-ai [role=status]', { hasText: '已取消，正文没有改动' }).waitFor();
    held.release();
    // the draft aid is free again, and the body is the user's own
    await composer(page).locator('.composer-ai-actions button', { hasText: '生成' }).waitFor();
    assert.equal((await composer(page).locator('.composer-body').innerText()).trim(), '我自己写的正文');
    assert.equal(await composer(page).locator('.composer-ai [role=status]').textContent(), '已取消，正文没有改动');
  });

  test('a signature answer holding script runs none of it in the composer', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const item = await firstMail(page);
    // the mailbox's signature as a hostile server row would answer it
    await page.route(`**/api/mailboxes/${item.mailboxId}/signature`, (route) =>
      route.request().method() === 'GET'
        ? route.fulfill({ json: { email: item.mailboxEmail, html: HOSTILE_SIGNATURE, images: [], isSet: true, updatedAt: null, canEdit: true } })
        : route.continue(),
    );
    await page.goto(`${prog.base}/open/mail/${item.id}?compose=reply`);
    const sig = composer(page).locator('.composer-signature-html');
    await sig.getByText('电话 021-5555').waitFor({ timeout: 20_000 });
    await sig.getByText('电话 021-5555').click();
    await sig.getByText('官网').click();
    assert.match(await sig.innerText(), /高远 · 销售部/);
    assert.deepEqual(await hostileMarks(page), HARMLESS);
  });

  test('a narrow window opens the reply over the e-mail, fills the window and sends', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const item = await firstMail(page);
    await page.setViewportSize({ width: 360, height: 760 });
    const before = sent().length;
    await page.goto(`${prog.base}/open/mail/${item.id}?compose=reply`);
    await composer(page).waitFor({ timeout: 20_000 });
    assert.match(page.url(), /[?&]mail=/, 'the e-mail is open behind the composer');
    const box = await page.locator('.dialog').boundingBox();
    assert.equal(Math.round(box.width), 360);
    const send = composer(page).locator('.composer-actions button.primary');
    await composer(page).locator('.composer-body').click();
    await page.keyboard.type('窄窗口里的回复');
    await composer(page).locator('.composer-attach input[type=file]').setInputFiles({ name: 'narrow.txt', mimeType: 'text/plain', buffer: Buffer.from('narrow') });
    const at = await send.boundingBox();
    assert.ok(at.x >= 0 && at.x + at.width <= 360 && at.y + at.height <= 760, `the send button is in the window: ${JSON.stringify(at)}`);
    const wide = await page.evaluate(() => document.querySelector('.dialog').scrollWidth);
    assert.ok(wide <= 360, `nothing runs off the side: ${wide}`);
    await screenshot(page, 'composer-reply-360x760');
    await send.click();
    await page.locator('.toast-message', { hasText: '邮件回复成功' }).waitFor({ timeout: 30_000 });
    const out = await waitFor(() => sent().length > before && sent().at(-1), 'the reply at the sink');
    assert.match(out, /窄窗口里的回复/);
    await page.locator('.composer-history').waitFor({ timeout: 20_000 });
    await screenshot(page, 'composer-history-360x760');
  });
});

describe('the signature editor', () => {
  test('typing saves after a pause, and leaving at once still saves', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const item = await firstMail(page);
    const url = `/api/mailboxes/${item.mailboxId}/signature`;
    await page.goto(`${prog.base}/mailboxes/${item.mailboxId}/signature`);
    const box = page.locator('.signature-editor .composer-body');
    await box.waitFor({ timeout: 20_000 });
    await box.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('林晓 销售经理');
    await page.locator('.signature-status', { hasText: '已自动保存' }).waitFor({ timeout: 10_000 });
    assert.match((await apiGet(page, url)).body.html, /林晓 销售经理/);
    await screenshots(page, 'signature-editor');

    await box.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' 电话 010');
    await page.locator('.signature-page a', { hasText: '返回邮箱管理' }).click();
    const html = await waitFor(async () => {
      const h = (await apiGet(page, url)).body.html;
      return /电话 010/.test(h) && h;
    }, 'the save on leaving');
    assert.match(html, /林晓 销售经理/);
  });

  test('with the first save held, a later edit and an upload wait for it and are both stored', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const item = await firstMail(page);
    const url = `/api/mailboxes/${item.mailboxId}/signature`;
    const was = (await apiGet(page, url)).body;
    const held = await holdRequests(page, `**${url}`, 'PUT');
    const uploads = [];
    page.on('request', (r) => r.url().endsWith(`${url}/images`) && uploads.push(r));
    await page.goto(`${prog.base}/mailboxes/${item.mailboxId}/signature`);
    const box = page.locator('.signature-editor .composer-body');
    await box.waitFor({ timeout: 20_000 });
    await box.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' 第一段');
    await held.seen;

    // meanwhile: more text and a small picture
    await page.keyboard.type(' 第二段');
    const png = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 40;
      c.height = 20;
      c.getContext('2d').fillRect(0, 0, 20, 20);
      return c.toDataURL('image/png').slice('data:image/png;base64,'.length);
    });
    await page.locator('.signature-editor label[aria-label="插入图片"] input').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    await page.locator('.signature-page [role=alert]', { hasText: '正在处理图片…' }).waitFor();
    // a small picture is ready at once; give an upload that did not wait the time to start
    await page.waitForTimeout(800);
    assert.equal(uploads.length, 0, 'the upload waits for the save in flight');
    held.release();

    await box.locator('img[data-signature-image]').waitFor({ timeout: 30_000 });
    const stored = await waitFor(async () => {
      const b = (await apiGet(page, url)).body;
      return /第二段/.test(b.html) && /sig-image:/.test(b.html) && b;
    }, 'the later edit and the picture stored');
    assert.match(stored.html, /第一段/);
    assert.equal(stored.images.length, was.images.length + 1);
    assert.equal(uploads.length, 1);
    // the signature as it was, for the other tests
    await page.unroute(`**${url}`);
    await page.goto(`${prog.base}/inbox`);
    const put = await page.evaluate(([u, html]) => fetch(u, { method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ html }) }).then((r) => r.status), [url, was.html]);
    assert.equal(put, 200);
  });

  test('a 2 MB photo leaves under 200 KB and is inserted; a reply without the signature carries no inline image', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const item = await firstMail(page);
    const url = `/api/mailboxes/${item.mailboxId}/signature`;
    await page.goto(`${prog.base}/mailboxes/${item.mailboxId}/signature`);
    const box = page.locator('.signature-editor .composer-body');
    await box.waitFor({ timeout: 20_000 });
    // a noisy picture, which no encoder can make small
    const photo = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 900;
      c.height = 600;
      const g = c.getContext('2d');
      const d = g.createImageData(c.width, c.height);
      for (let i = 0; i < d.data.length; i++) d.data[i] = i % 4 === 3 ? 255 : Math.floor(Math.random() * 256);
      g.putImageData(d, 0, 0);
      return c.toDataURL('image/png').slice('data:image/png;base64,'.length);
    });
    const bytes = Buffer.from(photo, 'base64');
    assert.ok(bytes.length > 1.5 * 1024 * 1024 && bytes.length < 5 * 1024 * 1024, `photo of ${bytes.length} bytes`);
    await box.click();
    await page.locator('.signature-editor label[aria-label="插入图片"] input').setInputFiles({ name: 'photo.png', mimeType: 'image/png', buffer: bytes });
    await box.locator('img[data-signature-image]').waitFor({ timeout: 30_000 });
    await page.locator('.signature-status', { hasText: '已自动保存' }).waitFor({ timeout: 10_000 });
    const stored = (await apiGet(page, url)).body;
    assert.match(stored.html, /<img src="sig-image:[0-9a-f-]{36}"/);
    assert.equal(stored.images.length, 1);
    assert.ok(stored.images[0].size <= 200 * 1024, `stored image of ${stored.images[0].size} bytes`);
    assert.match(await page.locator('.signature-totals').textContent(), /^图片 1\/3 张/);

    // the composer shows it, and switched off it stays out of the message
    const before = sent().length;
    await page.goto(`${prog.base}/open/mail/${item.id}?compose=reply`);
    await composer(page).waitFor({ timeout: 20_000 });
    await composer(page).locator('.composer-signature-html img').waitFor({ timeout: 20_000 });
    await composer(page).locator('.composer-body').click();
    await page.keyboard.type('不带签名的回复');
    await composer(page).locator('.composer-signature-line button', { hasText: '本封不带' }).click();
    assert.equal(await composer(page).locator('.composer-signature').textContent().then((x) => x.includes('这封不带签名发出')), true);
    await page.keyboard.press('Control+Enter');
    await page.locator('.toast-message', { hasText: '邮件回复成功' }).waitFor({ timeout: 30_000 });
    const out = await waitFor(() => sent().length > before && sent().at(-1), 'the reply at the sink');
    assert.match(out, /不带签名的回复/);
    assert.doesNotMatch(out, /Content-ID/i);

    // with the signature on, the picture goes inline
    await page.locator('.reader-toolbar button', { hasText: '回复' }).first().click();
    await composer(page).locator('.composer-signature-html img').waitFor({ timeout: 20_000 });
    await composer(page).locator('.composer-body').click();
    await page.keyboard.type('带签名的回复');
    await page.keyboard.press('Control+Enter');
    const signed = await waitFor(() => sent().length > before + 1 && sent().at(-1), 'the signed reply at the sink');
    assert.match(signed, /带签名的回复/);
    assert.match(signed, /Content-ID/i);
  });
});
