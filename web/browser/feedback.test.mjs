// Re-analysis end to end and the works feedback chat in the demo world: the
// demo's Dovecot (with an empty INBOX), the gateway stand-in seeded by
// scripts/demo-seed.py and the program. A mail appended to the INBOX is
// screened, the stand-in fails it once; "重新分析" on its row screens it again,
// the row moves to the to-do tab and the toast's "查看" focuses it. The mail
// became a work: skipping it offers to teach the AI, and the chat tries its
// proposal on the mail and applies it. The page clock stands still and is
// moved instead of waiting out the watcher's rounds, and the stand-in holds
// the second screening while the test looks at the queued progress.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, holdAtGateway, restOn, screenshots } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

// a subject the stand-in's screening turns into a work ("付款提醒" is one of the demo's work words)
const SUBJECT = '付款提醒：三月货款请安排';

let world = null;
let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;

/** Appends one message to the demo user's INBOX over IMAP, as a sender's server would deliver it. */
function appendMail(subject) {
  const raw = [
    'From: 钱会计 <qian@supplier.example>',
    `To: ${DEMO.email}`,
    `Subject: =?UTF-8?B?${Buffer.from(subject).toString('base64')}?=`,
    `Date: ${new Date().toUTCString()}`,
    `Message-ID: <feedback-${Date.now()}@supplier.example>`,
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    'Content-Transfer-Encoding: 8bit',
    '',
    '您好，三月的货款请在本周内安排支付，谢谢。',
    '',
  ].join('\r\n');
  const script = [
    'import imaplib, json, ssl, sys',
    'info = json.loads(sys.argv[1])',
    "ctx = ssl.create_default_context(cafile=info['caFile'])",
    "m = imaplib.IMAP4_SSL(info['host'], info['imapPort'], ssl_context=ctx)",
    "m.login(info['user'], info['password'])",
    "typ, _ = m.append('INBOX', None, None, sys.stdin.buffer.read())",
    "assert typ == 'OK', typ",
    'm.logout()',
  ].join('\n');
  const { stop: _s, imagesLog: _l, ...info } = mail;
  const done = spawnSync('python3', ['-c', script, JSON.stringify(info)], { input: Buffer.from(raw, 'utf8'), encoding: 'utf8' });
  if (done.status !== 0) throw new Error(`the IMAP append failed: ${done.stderr}`);
}

before(async () => {
  world = await startDemo({
    mail: { count: 0 },
    shape: (seed) => {
      // the first screening call fails for good; later ones get the stand-in's own answer
      seed.aiWorkflows['morvane-email-screening'].answers = [
        { status: 403, body: { success: false, code: 'AI_FORBIDDEN', message: 'AI 拒绝了这次分析' } },
      ];
    },
  });
  ({ mail, gateway, prog, skipReason } = world);
});

after(() => world?.stop());

/** Polls the local API from the page until `check` holds for the answer; generous, since the sync and the screening run on their own. */
async function until(page, path, check, what) {
  for (let i = 0; i < 240; i++) {
    const r = await apiGet(page, path);
    if (r.status === 200 && check(r.body)) return r.body;
    await page.waitForTimeout(500);
  }
  throw new Error(`timed out waiting for ${what}`);
}

describe('re-analysis and the works feedback chat in the demo world', () => {
  let emailId = null;

  test('a mail whose screening failed is analysed again: it moves to 待办 and "查看" focuses it', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    appendMail(SUBJECT);
    const listed = await until(
      page,
      '/api/inbox?tab=triaging&limit=50&offset=0&fresh=1',
      (b) => b.items.some((i) => i.subject === SUBJECT && i.processingStatus === 'failed'),
      'the appended mail to fail its screening',
    );
    emailId = listed.items.find((i) => i.subject === SUBJECT).id;

    await page.clock.install();
    await page.goto(`${prog.base}/inbox?tab=triaging`);
    const row = page.locator(`.inbox-row[data-id="${emailId}"]`);
    await row.locator('.app-row-hint', { hasText: 'AI 初筛失败' }).waitFor({ timeout: 20_000 });
    // The progress says "queued" until the watcher's first round and while the mail waits for the
    // AI: the page's time stands still from here (the round comes only when the test moves it), and
    // the stand-in holds the second screening (so the list read after the click still has the row
    // here) until the test has seen it.
    // (stopped 10 s on: a busy machine may take longer than a second between reading the time and stopping it)
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    const screening = await holdAtGateway(gateway, 'POST', '/workflow/quillhub/morvane-email-screening');
    await row.getByRole('button', { name: '重新分析' }).click();
    await row.locator('.app-progress').getByText('排队中…').waitFor();
    await screening.reached();
    await screening.release();

    // the program screens it again on its own time; the watcher's next round then finds it done
    await until(page, `/api/emails/${emailId}/analyze`, (b) => b.processingStatus === 'completed', 'the second screening');
    const round = page.waitForResponse((r) => r.request().method() === 'GET' && new URL(r.url()).pathname === `/api/emails/${emailId}/analyze`);
    await page.clock.runFor(5_000);
    await round;
    // (the toast stays: its time stands still with the page's)
    const toast = page.locator('#tidepost-toasts .toast', { hasText: 'AI 分析完成，这封已移到「待办」' });
    await toast.waitFor();
    await toast.getByRole('button', { name: '查看' }).click();
    await page.clock.resume();
    await page.waitForURL((u) => u.searchParams.get('tab') === 'todo');
    const focused = page.locator(`.inbox-row[data-id="${emailId}"]`);
    await focused.waitFor({ timeout: 20_000 });
    assert.equal(await focused.getAttribute('aria-selected'), 'true');
  });

  test('skipping the work offers the chat: opening lines, a proposal, its trial, a stale edit, the warning, and "改好了"', async (t) => {
    if (skipReason) return t.skip(skipReason);
    if (!emailId) return t.skip('the re-analysis test did not leave its mail');
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/works');
    const works = await until(page, '/api/works?status=todo&fresh=1', (b) => (b.items ?? []).some((w) => w.title === SUBJECT), 'the mail to become a work');
    const work = works.items.find((w) => w.title === SUBJECT);
    await page.clock.install();
    await page.goto(`${prog.base}/works?work=${encodeURIComponent(work.id)}`);
    const close = page.locator('.work-close-form').getByRole('button', { name: '不处理', exact: true });
    await close.waitFor();
    // the page's time stands still until the offer is taken, so its toast stays however busy the machine
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    const offer = page.locator('#tidepost-toasts .toast').getByRole('button', { name: '以后这类都不用处理？' });
    const offered = restOn(offer);
    await close.click();
    await offered;
    await offer.click();
    await page.clock.resume();

    const dialog = page.locator('.feedback-dialog');
    await dialog.getByText(`你把『${SUBJECT}』标成了不处理。以后这类邮件也不用处理吗？`).waitFor();
    await dialog.getByText('以后这类邮件都不用处理').waitFor();
    // the stand-in asks once more, then proposes
    await dialog.locator('.ai-chat-turn.assistant').nth(1).waitFor({ timeout: 20_000 });
    await dialog.locator('.ai-chat-replies button').first().click();
    const proposal = dialog.locator('.feedback-proposal');
    await proposal.waitFor({ timeout: 20_000 });
    assert.equal(await proposal.getByRole('radio', { name: '以后这类邮件不用处理' }).isChecked(), true);
    await proposal.locator('.feedback-conclusion').waitFor({ timeout: 60_000 });
    const apply = proposal.getByRole('button', { name: '就按这个改' });
    assert.equal(await apply.isEnabled(), true);

    // an edit makes the trial stale until it is tried again
    const rule = proposal.locator('textarea');
    await rule.fill((await rule.inputValue()) + '。');
    await proposal.getByText('方案改过了，请重新试一试再确认').waitFor();
    assert.equal(await apply.isEnabled(), false);
    await proposal.getByRole('button', { name: '重新试一试' }).click();
    await proposal.locator('.feedback-conclusion').waitFor({ timeout: 60_000 });
    await screenshots(page, 'works-feedback-chat');

    await apply.click();
    await proposal.getByText('这条规则会让以后变成工作的邮件变少，请确认后再改').waitFor();
    await proposal.getByRole('button', { name: '确认修改' }).click();
    await dialog.getByRole('heading', { name: '改好了' }).waitFor({ timeout: 60_000 });
    assert.ok((await dialog.locator('.feedback-done li').count()) > 0, 'the notices are listed');
  });

  test("the labels editor's offer opens the chat about labels", async (t) => {
    if (skipReason) return t.skip(skipReason);
    if (!emailId) return t.skip('the re-analysis test did not leave its mail');
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await page.clock.install();
    await signIn(page, prog.base, DEMO, `/inbox?tab=all&focus=${emailId}`);
    const card = page.locator('.labels-card');
    await card.getByRole('button', { name: /设分类|改分类/ }).click();
    const first = card.locator('input[type=checkbox]').first();
    await first.click();
    // (the page's time stands still from here until the offer is taken: its toast stays)
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    const offer = page.locator('#tidepost-toasts .toast').getByRole('button', { name: '以后同类邮件也这样分？' });
    const offered = restOn(offer);
    await card.getByRole('button', { name: '保存分类' }).click();
    await offered;
    await offer.click();
    await page.clock.resume();
    const dialog = page.locator('.feedback-dialog');
    await dialog.getByText(/以后同类邮件也这样分吗？/).waitFor();
    await dialog.locator('.ai-chat-turn.assistant').nth(1).waitFor({ timeout: 20_000 });
  });
});
