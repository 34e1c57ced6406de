// The reader's attachments panel and the saved attachment passwords in
// Chromium against the demo world: the demo's mail servers with the messages
// that show each reading path (a password-protected PDF whose mail names the
// password, a scanned PDF), the gateway stand-in seeded as the demo seeds it
// with AI vision's daily limit used up, and the program pointed at both. The
// attachment round finds the PDF locked and refuses the scan; the user opens
// the PDF, has its password saved, manages it on the mailboxes screen, asks
// for the scan to be read again, previews and downloads (in this headless
// page the browser receives the file; a refusal is said in the page's language).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { ROOT, browser, screenshot } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

const LOCKED = { subject: '加密价目表', file: '价目表.pdf', password: 'tide2026', domain: 'huaxin-trade.cn' };
const SCAN = { subject: '签字页扫描件', file: '签字页扫描.pdf' };
const FORWARDED = { subject: '转发：到货确认' };

let world = null;
let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;

before(async () => {
  world = await startDemo({
    mail: { count: 8, readingPaths: true },
    shape: (seed) => {
      // the day's AI vision is used up: the scan is refused, and so is its retry
      const org = seed.tables.teams[0].organization_id;
      seed.tables.ai_configurations = [{ organization_id: org, vision_enabled: true, vision_daily_limit: 0 }];
    },
  });
  ({ mail, gateway, prog, skipReason } = world);
});

after(() => world?.stop());

/** The demo's scanned PDF, as the demo's mail server was given it. */
function scanBytes() {
  const code = [
    'import sys, importlib.util, base64',
    'sys.path.insert(0, sys.argv[1])',
    "spec = importlib.util.spec_from_file_location('demo_mail', sys.argv[1] + '/demo-mail.py')",
    'm = importlib.util.module_from_spec(spec)',
    'spec.loader.exec_module(m)',
    'sys.stdout.write(base64.b64encode(m.scanned_pdf_bytes()).decode())',
  ].join('\n');
  return Buffer.from(execFileSync('python3', ['-c', code, path.join(ROOT, 'scripts')]).toString(), 'base64');
}

/** Polls `read` every half second until `done` holds of its answer; fails after `seconds`. */
async function until(page, read, done, seconds, what) {
  let last;
  for (let i = 0; i < seconds * 2; i++) {
    last = await read();
    if (done(last)) return last;
    await page.waitForTimeout(500);
  }
  assert.fail(`${what}; last: ${JSON.stringify(last)}`);
}

/** The inbox row of the mail with `subject`, once the sync brought it in. */
async function mailOf(page, subject) {
  const r = await until(
    page,
    () => apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1'),
    (a) => a.status === 200 && a.body.items.some((it) => it.subject === subject),
    120,
    `the mail "${subject}" arrives`,
  );
  return r.body.items.find((it) => it.subject === subject);
}

/** The attachment list of the e-mail once `done` holds of the attachment named `file`. */
async function attachmentOnce(page, id, file, done, what) {
  const r = await until(
    page,
    () => apiGet(page, `/api/emails/${id}/attachments?fresh=1`),
    (a) => a.status === 200 && a.body.attachments.some((x) => x.filename === file && done(x)),
    120,
    what,
  );
  return r.body.attachments.find((x) => x.filename === file);
}

/**
 * A signed-in page recording the local API requests and the desktop
 * commands; null (the test skipped) when the program has no attachment
 * routes yet and the test needs them.
 */
async function signedIn(t, { routes = true } = {}) {
  if (skipReason) {
    t.skip(skipReason);
    return null;
  }
  const ctx = await browser({ locale: 'zh-CN' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const sent = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/') || u.pathname.startsWith('/__desktop/')) sent.push({ method: r.method(), path: u.pathname + u.search, body: r.postData() });
  });
  await signIn(page, prog.base, DEMO, '/inbox');
  if (routes && (await apiGet(page, '/api/mailboxes/attachment-passwords')).status === 501) {
    t.skip('the program has no attachment routes yet');
    return null;
  }
  return { ctx, page, sent };
}

async function openMail(page, item) {
  await page.goto(`${prog.base}/inbox?tab=${item.displayState}&focus=${item.id}`);
  const subject = page.locator('.reader-subject', { hasText: item.subject });
  // a narrow window shows the list first: the row opens the reader
  const row = page.locator(`.inbox-row[data-id="${item.id}"]`);
  await subject.or(row).first().waitFor({ timeout: 20_000 });
  if (!(await subject.isVisible())) await row.click();
  await subject.waitFor({ timeout: 20_000 });
  await page.locator('.reader-attachments-panel .attachment').first().waitFor({ timeout: 20_000 });
}

/** The list read of the e-mail (a URL test for page.route). */
const listOf = (item) => (u) => u.pathname === `/api/emails/${item.id}/attachments` && u.searchParams.get('fresh') === '1';
/**
 * Screenshots of `selector` scrolled into view at the wide and the narrow
 * size; with `item` the mail is opened again at each size. Leaves it wide.
 */
async function shots(page, name, selector, item = null) {
  for (const [width, height] of [
    [1280, 800],
    [360, 760],
  ]) {
    await page.setViewportSize({ width, height });
    if (item) await openMail(page, item);
    await page.locator(selector).first().scrollIntoViewIfNeeded();
    await page.waitForTimeout(300);
    await screenshot(page, `${name}-${width}x${height}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

const rowOf = (page, file) => page.locator('.reader-attachments-panel .attachment', { hasText: file });
const unlocks = (sent) => sent.filter((r) => r.method === 'POST' && /^\/api\/emails\/[^/]+\/attachments$/.test(r.path));

/**
 * The parts of a message's outer multipart exactly as sent (RFC 2046: the
 * line break before a boundary belongs to it), as latin1 text, one byte a
 * character: [{headers, body}].
 */
function sentParts(raw) {
  const boundary = `\r\n--${/boundary="([^"]+)"/.exec(raw)[1]}`;
  const parts = [];
  let at = raw.indexOf(boundary);
  while (at >= 0 && raw.slice(at + boundary.length, at + boundary.length + 2) !== '--') {
    const start = raw.indexOf('\r\n', at + boundary.length) + 2;
    const next = raw.indexOf(boundary, start);
    const whole = raw.slice(start, next);
    const blank = whole.indexOf('\r\n\r\n');
    parts.push({ headers: whole.slice(0, blank), body: whole.slice(blank + 4) });
    at = next;
  }
  return parts;
}

describe('attachments', () => {
  test('a read-only member reads the locked PDF but gets neither the password field nor a retry', async (t) => {
    const s = await signedIn(t);
    if (!s) return;
    const { page } = s;
    const locked = await mailOf(page, LOCKED.subject);
    await attachmentOnce(page, locked.id, LOCKED.file, (a) => a.password_required === true, 'the round finds the PDF locked');
    const scan = await mailOf(page, SCAN.subject);
    await attachmentOnce(page, scan.id, SCAN.file, (a) => a.parser_status === 'failed', 'the round refuses the scan');
    // the demo user acts in the space; the detail answer is changed to say they may not
    await page.route('**/api/inbox/*', async (route) => {
      try {
        const res = await route.fetch();
        const body = await res.json();
        if (body?.permissions) body.permissions.canAct = false;
        await route.fulfill({ response: res, json: body });
      } catch {
        // the page moved on to another mail meanwhile: this answer is no longer wanted
      }
    });
    await openMail(page, locked);
    const row = rowOf(page, LOCKED.file);
    await row.locator('text=只读权限不能提交附件密码，请联系本团队的成员处理。').waitFor();
    assert.equal(await row.locator('input').count(), 0);
    assert.equal(await row.locator('button', { hasText: '解密并分析' }).count(), 0);
    await openMail(page, scan);
    await rowOf(page, SCAN.file).locator('text=没有交给 AI 识别：').waitFor();
    assert.equal(await rowOf(page, SCAN.file).locator('button', { hasText: '重新识别' }).count(), 0);
    await page.unrouteAll({ behavior: 'ignoreErrors' });
  });

  test('the locked PDF: empty and wrong passwords refused, the right one saved for the sender, then its analysis', async (t) => {
    const s = await signedIn(t);
    if (!s) return;
    const { page, sent } = s;
    const item = await mailOf(page, LOCKED.subject);
    await attachmentOnce(page, item.id, LOCKED.file, (a) => a.password_required === true, 'the round finds the PDF locked');
    await openMail(page, item);
    assert.match(await page.locator('.reader-attachments').textContent(), /1 个附件/);
    const row = rowOf(page, LOCKED.file);
    await row.locator('text=PDF 已加密，请输入密码后分析').waitFor();
    assert.match(await row.textContent(), /PDF 文档 · \d+ KB/);
    await shots(page, 'attachments-locked', '.reader-attachments-panel', item);

    // an empty password is refused without a request
    await row.locator('button', { hasText: '解密并分析' }).click();
    await row.locator('.form-error', { hasText: '请输入附件密码' }).waitFor();
    assert.equal(unlocks(sent).length, 0);

    // a wrong one is refused by the program
    await row.locator('input[type=password]').fill('wrong-password');
    await row.locator('button', { hasText: '解密并分析' }).click();
    await row.locator('.form-error', { hasText: 'PDF 密码不正确，请重新输入' }).waitFor({ timeout: 20_000 });

    // wrong ones in a row: after five the next waits, and the page says how long
    const tryWrong = async () => {
      const answered = page.waitForResponse((r) => r.request().method() === 'POST' && /\/api\/emails\/[^/]+\/attachments$/.test(new URL(r.url()).pathname));
      await row.locator('input[type=password]').fill('wrong-password');
      await row.locator('button', { hasText: '解密并分析' }).click();
      return answered;
    };
    for (let i = 0; i < 4; i++) assert.equal((await tryWrong()).status(), 400);
    const refused = await tryWrong();
    assert.equal(refused.status(), 429);
    const { retryAfter } = await refused.json();
    await row.locator('.form-error', { hasText: `密码试错太多次，请 ${retryAfter} 秒后再试` }).waitFor();
    assert.ok(retryAfter >= 1 && retryAfter <= 5, `wait ${retryAfter} s`);
    // the program takes a password again once the time it named has passed
    await page.waitForTimeout(retryAfter * 1000);

    // the right one, saved with a keyword: the notice names the sender's domain, the attachment turns pending at once
    await row.locator('input[type=password]').fill(LOCKED.password);
    await row.locator('label', { hasText: '保存密码' }).locator('input[type=checkbox]').check();
    await row.locator('input[type=text]').fill('  价目  ');
    // the list's next read is held until the pending state has been seen: the analysis may end
    // before it, and a read on the 15 s round would then show its result in that state's place
    let release;
    const held = new Promise((r) => (release = r));
    const hold = async (route) => {
      await held;
      await route.fallback();
    };
    await page.route(listOf(item), hold);
    await row.locator('button', { hasText: '解密并分析' }).click();
    await page.locator('.toast-message', { hasText: `密码能打开附件的话，系统会记住它；以后 ${LOCKED.domain} 发到这个邮箱的加密附件会自动打开` }).waitFor({ timeout: 20_000 });
    const last = unlocks(sent).at(-1);
    const { attachmentId, ...rest } = JSON.parse(last.body);
    assert.ok(attachmentId);
    assert.deepEqual(rest, { password: LOCKED.password, remember: true, rememberKeyword: '价目' });
    await row.locator('text=附件正在提取和分析').waitFor();
    assert.equal(await row.locator('input[type=password]').count(), 0);
    release();
    await page.unroute(listOf(item), hold);

    // the analysis ends in the background; a later reload shows its result
    await attachmentOnce(page, item.id, LOCKED.file, (a) => a.analysis_status === 'completed', 'the analysis of the opened PDF ends');
    await openMail(page, item);
    await row.locator('.risk-chip', { hasText: '风险：低' }).waitFor();
    await row.locator('text=《价目表.pdf》已读').waitFor();
    await shots(page, 'attachments-analysed', '.reader-attachments-panel', item);
  });

  test('the saved password on the mailboxes screen: listed, its keyword changed, deleted after the confirm', async (t) => {
    const s = await signedIn(t);
    if (!s) return;
    const { page, sent } = s;
    // run alone, the test saves the password itself, as the reader does
    if ((await apiGet(page, '/api/mailboxes/attachment-passwords')).body.passwords.length === 0) {
      const item = await mailOf(page, LOCKED.subject);
      const a = await attachmentOnce(page, item.id, LOCKED.file, (x) => x.password_required === true, 'the round finds the PDF locked');
      const answer = await page.evaluate(
        ([path, body]) => fetch(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.status),
        [`/api/emails/${item.id}/attachments`, { attachmentId: a.id, password: LOCKED.password, remember: true, rememberKeyword: '价目' }],
      );
      assert.equal(answer, 200);
    }
    const saved = await until(
      page,
      () => apiGet(page, '/api/mailboxes/attachment-passwords'),
      // the saved password opens the demo's next locked PDF from the same sender by itself
      (a) => a.status === 200 && a.body.passwords.length === 1 && a.body.passwords[0].hitCount === 1,
      120,
      'the password is saved and used once',
    );
    const [listed] = saved.body.passwords;
    await page.goto(`${prog.base}/mailboxes`);
    const entry = page.locator('.saved-password', { hasText: `来自 ${LOCKED.domain} 的附件` });
    await entry.waitFor({ timeout: 20_000 });
    assert.equal(await entry.locator('.saved-password-keyword').textContent(), '文件名含“价目”');
    assert.match(await entry.textContent(), /适用：demo@tidepost\.test/);
    const text = await entry.textContent();
    assert.ok(text.includes(`自动用过 ${listed.hitCount} 次`), text);
    assert.ok(!text.includes('最近使用：还没用过'), text);
    // the server records who saved it: the user's own password is saved by the user, never an unknown member
    assert.equal(listed.createdBy, '演示用户');
    assert.ok(text.includes('演示用户 记于'), `${text} / ${JSON.stringify(listed)}`);
    await shots(page, 'mailboxes-saved-passwords', '.saved-passwords');

    await entry.locator('button', { hasText: '按文件名区分' }).click();
    const input = entry.locator('input[type=text]');
    assert.equal(await input.inputValue(), '价目');
    assert.equal(await input.getAttribute('maxlength'), '100');
    await input.fill(' 2026 ');
    await entry.locator('button', { hasText: '保存' }).click();
    await entry.locator('.saved-password-keyword', { hasText: '文件名含“2026”' }).waitFor({ timeout: 20_000 });
    const patch = sent.find((r) => r.method === 'PATCH' && r.path === '/api/mailboxes/attachment-passwords');
    assert.equal(JSON.parse(patch.body).filenameKeyword, '2026');

    // a blank keyword removes it
    await entry.locator('button', { hasText: '按文件名区分' }).click();
    await entry.locator('input[type=text]').fill('   ');
    await entry.locator('button', { hasText: '保存' }).click();
    await entry.locator('.saved-password-keyword').waitFor({ state: 'detached', timeout: 20_000 });

    // delete asks first; cancelling keeps it
    await entry.locator('button', { hasText: '删除' }).click();
    const dialog = page.locator('.dialog', { hasText: '删除这条记住的密码？' });
    await dialog.locator(`text=删除后，来自${LOCKED.domain}的加密附件不会再自动打开，需要有人在收件箱重新输入密码。`).waitFor();
    await dialog.locator('button', { hasText: '取消' }).click();
    assert.equal(sent.filter((r) => r.method === 'DELETE').length, 0);
    await entry.locator('button', { hasText: '删除' }).click();
    await page.locator('.dialog .button.danger', { hasText: '删除' }).click();
    await page.locator('text=还没有保存的密码。在收件箱打开有密码的附件时勾选「保存密码」，就会显示在这里。').waitFor({ timeout: 20_000 });
    assert.ok(sent.some((r) => r.method === 'DELETE' && /^\/api\/mailboxes\/attachment-passwords\?id=[0-9a-f-]{36}$/.test(r.path)));
  });

  test('the scan refused by the daily limit: its text, and a retry answered by the same limit', async (t) => {
    const s = await signedIn(t);
    if (!s) return;
    const { page, sent } = s;
    const item = await mailOf(page, SCAN.subject);
    await attachmentOnce(page, item.id, SCAN.file, (a) => a.parser_status === 'failed', 'the round refuses the scan');
    await openMail(page, item);
    const row = rowOf(page, SCAN.file);
    const status = await row.locator('.attachment-status p').textContent();
    assert.match(status, /^没有文字层（可能是扫描件），内置功能读不出里面的字；没有交给 AI 识别：.+，请下载后自己看$/);
    assert.equal(await row.locator('.attachment-mark', { hasText: '可能是扫描件' }).count(), 1);
    const retry = row.locator('button', { hasText: '重新识别' });
    assert.equal(await retry.getAttribute('title'), '重新把原文件交给 AI 读一次（会再花一次 AI 费用；每天的识别上限照算）');
    await retry.click();
    await page.locator('.toast-message', { hasText: /^没有交给 AI 识别：/ }).waitFor({ timeout: 20_000 });
    assert.ok(sent.some((r) => r.method === 'POST' && new RegExp(`^/api/emails/${item.id}/attachments/[^/]+/vision$`).test(r.path)));
    // still refused: the row still offers the retry
    await row.locator('text=没有交给 AI 识别：').waitFor();
  });

  test('previews open and close with Escape; a download gives the browser the file', async (t) => {
    const s = await signedIn(t);
    if (!s) return;
    const { page, sent } = s;
    const item = await mailOf(page, SCAN.subject);
    await openMail(page, item);
    const row = rowOf(page, SCAN.file);

    // a PDF of a shown type comes straight from the file address
    await row.locator('button.attachment-name').click();
    const dialog = page.locator('.dialog', { hasText: SCAN.file });
    const frame = dialog.locator('iframe.attachment-preview-document');
    await frame.waitFor();
    assert.match(await frame.getAttribute('src'), /\/api\/emails\/[^/]+\/attachments\/[^/]+\?inline=1$/);
    assert.equal(await page.evaluate(() => document.body.style.overflow), 'hidden');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.notEqual(await page.evaluate(() => document.body.style.overflow), 'hidden');

    // a PNG sent as octet-stream is fetched and shown as a local object, released on close
    await page.route(listOf(item), async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      const [a] = body.attachments;
      body.attachments.push({ ...a, id: `${a.id}-png`, filename: '现场照片.PNG', content_type: 'application/octet-stream' });
      await route.fulfill({ response: res, json: body });
    });
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
    await page.route(`**/api/emails/${item.id}/attachments/*-png`, (route) => route.fulfill({ body: png, contentType: 'application/octet-stream' }));
    await page.addInitScript(() => {
      window.__revoked = [];
      const revoke = URL.revokeObjectURL.bind(URL);
      URL.revokeObjectURL = (u) => (window.__revoked.push(u), revoke(u));
    });
    await openMail(page, item);
    const pngRow = rowOf(page, '现场照片.PNG');
    assert.match(await pngRow.textContent(), /图片 · 1 KB/);
    await pngRow.locator('button.attachment-name').click();
    const img = page.locator('.dialog img.attachment-preview-image');
    await img.waitFor();
    const src = await img.getAttribute('src');
    assert.match(src, /^blob:/);
    await page.keyboard.press('Escape');
    await img.waitFor({ state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.__revoked), [src]);
    await page.unrouteAll({ behavior: 'wait' });

    // the headless program's page has no desktop to save the file and show
    // it: the browser receives it itself, byte for byte as the mail holds it
    await openMail(page, item);
    const [download] = await Promise.all([page.waitForEvent('download'), row.locator('a.attachment-download').click()]);
    assert.equal(download.suggestedFilename(), SCAN.file);
    assert.ok(readFileSync(await download.path()).equals(scanBytes()), 'the downloaded bytes are the attachment');
    assert.equal(sent.filter((r) => r.path === '/__desktop/command/download_api_file').length, 0);
    const saved = path.join(prog.home, 'Downloads');
    assert.deepEqual(existsSync(saved) ? readdirSync(saved).filter((f) => f.includes('签字页扫描')) : [], []);
  });

  test('a download in the headless page that the program refuses says why, in the page\'s language', async (t) => {
    const s = await signedIn(t);
    if (!s) return;
    const { ctx, page } = s;
    const item = await mailOf(page, SCAN.subject);
    await ctx.addCookies([{ name: 'morvane-lang', value: 'en', url: prog.base }]);
    await openMail(page, item);
    const row = rowOf(page, SCAN.file);
    // the file's content is no longer kept on this computer: the program's answer for that
    await page.route(`**/api/emails/${item.id}/attachments/*`, (route) =>
      new URL(route.request().url()).searchParams.has('inline')
        ? route.fallback()
        : route.fulfill({ status: 410, json: { error: '附件内容未保存或已超过大小限制' } }),
    );
    let downloads = 0;
    page.on('download', () => downloads++);
    await row.locator('a.attachment-download').click();
    await page.getByText("The attachment's content was not kept, or it is over the size limit").waitFor({ timeout: 20_000 });
    assert.equal(downloads, 0);
  });

  test("typing and submitting in one attachment's fields leaves the others' untouched", async (t) => {
    const s = await signedIn(t, { routes: false });
    if (!s) return;
    const { page, sent } = s;
    const item = await mailOf(page, SCAN.subject);
    // the list answer names two locked PDFs and an analysed one; the first unlock is accepted
    const base = { content_type: 'application/pdf', size_bytes: 52_000, extraction_status: 'unsupported', analysis_reason: null, analysis_labels: [], parser_status: null, parsed_by: null, scan_suspected: false };
    const locked = { ...base, password_required: true, analysis_status: 'skipped' };
    const attachments = [
      { ...locked, id: 'first-locked', filename: '一月账单.pdf' },
      { ...locked, id: 'second-locked', filename: '二月账单.pdf' },
      { ...base, id: 'done', filename: '合同.pdf', extraction_status: 'completed', analysis_status: 'completed', analysis_risk_level: 'high', analysis_labels: ['合同', '付款'], analysis_summary: '付款条款' },
    ];
    await page.route(listOf(item), (route) => route.fulfill({ json: { attachments } }));
    // an accepted unlock turns the attachment pending in later reads too, as the program's would
    await page.route((u) => u.pathname === `/api/emails/${item.id}/attachments`, (route) => {
      if (route.request().method() !== 'POST') return route.fallback();
      const { attachmentId } = JSON.parse(route.request().postData());
      const a = attachments.find((x) => x.id === attachmentId);
      Object.assign(a, { password_required: false, extraction_status: 'pending', analysis_status: 'pending' });
      return route.fulfill({ json: { queued: true, remember: false } });
    });
    await openMail(page, item);
    const first = rowOf(page, '一月账单.pdf');
    const second = rowOf(page, '二月账单.pdf');
    await second.locator('input[type=password]').fill('second-secret');
    await second.locator('label', { hasText: '保存密码' }).locator('input[type=checkbox]').check();
    await first.locator('input[type=password]').fill('first-secret');
    await first.locator('button', { hasText: '解密并分析' }).click();
    await first.locator('text=附件正在提取和分析').waitFor();
    assert.deepEqual(JSON.parse(unlocks(sent).at(-1).body), { attachmentId: 'first-locked', password: 'first-secret' });
    assert.equal(await second.locator('input[type=password]').inputValue(), 'second-secret');
    assert.equal(await second.locator('input[type=checkbox]').isChecked(), true);
    assert.equal(await page.locator('.toast-message', { hasText: '密码能打开附件的话' }).count(), 0, 'no notice when nothing is remembered');
    // the analysed one shows its high risk highlighted, its labels and summary
    const done = rowOf(page, '合同.pdf');
    assert.equal(await done.locator('.risk-chip.strong').textContent(), '风险：高');
    assert.deepEqual(await done.locator('.attachment-label').allTextContents(), ['合同', '付款']);
    await done.locator('text=付款条款').waitFor();
    await shots(page, 'attachments-three', '.reader-attachments-panel', item);
  });
  test('a forwarded mail that carries a mail: the attached mail leaves as message/rfc822 in 7bit or 8bit, its bytes and CRLF as stored', async (t) => {
    const s = await signedIn(t, { routes: false });
    if (!s) return;
    const { page } = s;
    const item = await mailOf(page, FORWARDED.subject);
    const listed = await until(page, () => apiGet(page, `/api/emails/${item.id}/attachments?fresh=1`), (a) => a.status === 200 && a.body.attachments.length > 0, 60, 'the attachment list');
    const attached = listed.body.attachments.find((a) => /^message\/rfc822/i.test(a.content_type));
    assert.ok(attached, JSON.stringify(listed.body.attachments));
    const stored = Buffer.from(
      await page.evaluate(async (u) => Array.from(new Uint8Array(await (await fetch(u)).arrayBuffer())), `/api/emails/${item.id}/attachments/${attached.id}`),
    ).toString('latin1');
    assert.match(stored, /^[\s\S]*Subject: /);
    assert.ok(!/(^|[^\r])\n/.test(stored), 'the stored mail has CRLF line ends');

    const before = readdirSync(mail.sentFolder).length;
    await page.goto(`${prog.base}/open/mail/${item.id}?compose=forward`);
    const composer = page.locator('.dialog .composer');
    await composer.waitFor({ timeout: 20_000 });
    await composer.locator('.chip-input').first().fill('archive@example.com');
    await composer.locator('.composer-actions button.primary').click();
    await page.locator('.toast-message', { hasText: /^已转发给 archive@example\.com/ }).waitFor({ timeout: 30_000 });
    const names = await until(page, async () => readdirSync(mail.sentFolder).filter((n) => n.endsWith('.eml')).sort(), (n) => n.length > before, 30, 'the forward at the sink');
    const raw = readFileSync(path.join(mail.sentFolder, names.at(-1)), 'latin1');
    const part = sentParts(raw).find((p) => /^Content-Type: message\/rfc822/im.test(p.headers));
    assert.ok(part, 'the forward carries the mail as message/rfc822');
    assert.match(part.headers, /^Content-Transfer-Encoding: (7bit|8bit)$/im);
    assert.ok(part.body === stored, 'the attached mail leaves byte for byte as stored');
  });
});
