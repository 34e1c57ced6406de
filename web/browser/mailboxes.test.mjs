// The mailboxes screen end to end: the headless program connects a real
// Dovecot on loopback through the connect dialog (the program trusts the
// throw-away CA through SSL_CERT_FILE), syncs it, and removes it again.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, cleanTemps, screenshots } from './harness.mjs';
import { loopbackName, startMailServer, startWithMail } from './mailserver.mjs';

const ORG = '1c6e7a7e-8f1d-4a43-b1e6-5a2f0d9c4b11';
const PERSONAL = '0f8fad5b-d9cb-469f-a165-70867728950e';
const USER = { email: 'lin@example.cn', code: '246810', profileId: '5b0c8a53-3f7e-4a55-9b54-0d2a4c1f6e01' };
const label = (n, key, name) => ({
  id: `00000000-0000-4000-8000-00000000000${n}`, organization_id: ORG, team_id: PERSONAL, key, name,
  color: 'violet', enabled: true, allow_overlap: true, visibility: 'everyone', visible_profile_ids: [], sort_order: 10 * n,
});

let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;

before(async () => {
  try {
    mail = await startMailServer({ host: await loopbackName() });
  } catch (e) {
    skipReason = `the private mail server is not available: ${e.message}`;
    return;
  }
  ({ gateway, prog, skipReason } = await startWithMail(
    {
      accounts: [
        {
          email: USER.email, code: USER.code, name: '林晓', profileId: USER.profileId, defaultPersonal: true,
          personal: { id: PERSONAL, organizationId: ORG, chainRole: 'team_admin', tenantRole: 'owner' },
        },
      ],
      tables: { email_labels: [label(1, 'orders', '订单'), label(2, 'invoices', '发票')] },
    },
    mail,
  ));
});

after(async () => {
  await prog?.stop();
  await gateway?.stop();
  await mail?.stop();
  cleanTemps();
});

describe('mailboxes screen', () => {
  test('connect a Dovecot mailbox through the dialog, watch it sync, remove it with the category warning', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    try {
      const page = await ctx.newPage();
      await signIn(page, prog.base, USER, '/mailboxes');
      await page.waitForSelector('.mailbox-empty:has-text("还没有连接邮箱")');
      await page.click('button:has-text("连接第一个邮箱")');

      // a known provider guides; Microsoft cannot be connected; an unknown one opens the servers
      await page.fill('input[name=email]', 'lin@gmail.com');
      await page.waitForSelector('.provider-guide[data-provider="gmail"]');
      assert.equal(await page.textContent('.connect-fields .field-label >> nth=0'), '粘贴应用专用密码');
      await page.fill('input[name=email]', 'lin@outlook.com');
      assert.equal(await page.textContent('.provider-guide p'), '微软邮箱需要授权登录，暂不支持。');
      assert.ok(await page.isDisabled('input[name=password]'));
      assert.ok(await page.isDisabled('.connect-form button[type=submit]'));
      await page.fill('input[name=email]', mail.user);
      await page.click('.dialog-head h2'); // leave the address field
      await page.waitForSelector('.unknown-provider');
      // the servers Microsoft filled in went with it
      assert.equal(await page.inputValue('input[name=host]'), '');
      await page.fill('input[name=host]', mail.host);
      await page.click('.dialog-head h2');
      assert.equal(await page.inputValue('input[name=smtpHost]'), '', 'no "imap." prefix, no SMTP guess');
      await page.fill('input[name=port]', String(mail.imapPort));
      await page.fill('input[name=smtpHost]', mail.host);
      await page.fill('input[name=smtpPort]', String(mail.smtpPort));
      assert.equal(await page.inputValue('select[name=smtpSecurity]'), 'tls');

      // The stages as the program reports them, on the page's own event stream: the page
      // may paint several of them in one frame, so their order is read from here.
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const reported = (window.__reported = []);
            const source = new EventSource('/__desktop/events');
            source.addEventListener('tidepost:mailbox-connect-progress', (e) => reported.push(JSON.parse(e.data)));
            source.addEventListener('open', () => resolve(), { once: true });
          }),
      );

      // a wrong password: the receiving stage fails with the program's text
      await page.fill('input[name=password]', 'wrong-password');
      await page.click('.connect-form button[type=submit]');
      await page.waitForSelector('.connect-step[data-stage="imap"][data-state="failed"]', { timeout: 30_000 });
      assert.equal(await page.textContent('.connect-error'), '邮箱认证失败，请检查账号和应用专用密码');
      assert.equal(await page.getAttribute('.connect-step[data-stage="smtp"]', 'data-state'), 'pending');
      await screenshots(page, 'mailboxes-connect');

      // the right one: the program goes through the three stages in order and the dialog closes;
      // the steps shown only ever move forward (any of them may be skipped between two frames)
      await page.evaluate(() => {
        const frames = (window.__frames = []);
        new MutationObserver(() => {
          const steps = [...document.querySelectorAll('.connect-step')];
          const frame = steps.map((el) => `${el.getAttribute('data-stage')}:${el.getAttribute('data-state')}`).join(' ');
          if (frame && frames[frames.length - 1] !== frame) frames.push(frame);
        }).observe(document.body, { subtree: true, attributes: true, childList: true, attributeFilter: ['data-state'] });
      });
      // the receiving server's id, which alone can prove a notice of the platform, is kept with the settings
      await page.fill('input[name=authservId]', ' localhost ');
      await page.fill('input[name=password]', mail.password);
      // the notice goes by itself after some seconds: looked for from before it can show
      const added = page.waitForSelector('.toast:has-text("邮箱已添加，正在首次同步")', { timeout: 60_000 });
      await page.click('.connect-form button[type=submit]');
      await page.waitForSelector('.connect-form', { state: 'detached', timeout: 60_000 });
      await added;
      const listed = await apiGet(page, '/api/mailboxes');
      assert.equal(listed.body.mailboxes[0].settings.authservId, 'localhost');
      await page.waitForFunction(() => window.__reported.some((r) => r.stage === 'save'), null, { timeout: 15_000 });
      const attempts = new Map();
      for (const r of await page.evaluate(() => window.__reported)) attempts.set(r.id, [...(attempts.get(r.id) ?? []), r.stage]);
      assert.deepEqual([...attempts.values()], [['imap'], ['imap', 'smtp', 'save']]);
      const frames = await page.evaluate(() => window.__frames);
      // the first attempt's failure may still be shown when the observer starts
      const shown = frames.slice(Math.max(0, frames.findIndex((f) => !f.includes(':failed'))));
      const rank = { pending: 0, active: 1, done: 2 };
      for (const stage of ['imap', 'smtp', 'save']) {
        const ranks = shown.map((f) => rank[f.split(' ').find((x) => x.startsWith(`${stage}:`))?.split(':')[1]]);
        assert.ok(ranks.every((r, i) => r !== undefined && (i === 0 || r >= ranks[i - 1])), `${stage} in ${shown.join(' | ')}`);
      }

      // the new row waits for its first sync, then shows its time
      const row = '.mailbox-row';
      await page.waitForSelector(row);
      const texts = [];
      for (let i = 0; i < 900; i++) {
        const s = await page.textContent(`${row} .mailbox-sync`);
        if (texts[texts.length - 1] !== s) texts.push(s);
        if (s.startsWith('上次同步：')) break;
        await page.waitForTimeout(100);
      }
      // a first sync of a few messages may end before the row is first drawn
      assert.ok(texts[0] === '首次同步中' || /^上次同步：/.test(texts[0]), texts.join(' | '));
      assert.ok(texts.slice(1).every((s) => /^上次同步：/.test(s)), texts.join(' | '));
      assert.match(texts[texts.length - 1], /^上次同步：/);
      assert.equal(await page.textContent(`${row} .mailbox-state`), '连接正常');
      assert.equal(await page.textContent('[data-figure="healthy"]'), '1');
      await screenshots(page, 'mailboxes-list');

      const inbox = await apiGet(page, '/api/inbox?tab=all&limit=50&offset=0&fresh=1');
      assert.equal(inbox.status, 200);
      assert.ok(inbox.body.items.length > 0, 'the synced mail is in the inbox');
      // the inbox screen shows it (and keeps its list), then the user goes back to remove the mailbox
      await page.goto(`${prog.base}/inbox?tab=all`);
      await page.waitForSelector('.inbox-row[data-id]', { timeout: 20_000 });
      await page.goto(`${prog.base}/mailboxes`);
      await page.waitForSelector(row);

      // removing the last mailbox of the personal space names its categories, then clears them
      await page.click(`${row} .mailbox-remove`);
      await page.waitForSelector('.remove-last-warning');
      assert.equal(
        await page.textContent('.remove-last-warning'),
        '这是最后一个邮箱，删除后 2 个分类和它们的判断规则也会一起删除，接入新邮箱后重新归纳。',
      );
      await page.click('.dialog button:has-text("彻底删除")');
      await page.waitForSelector('.mailbox-empty');
      const labels = await apiGet(page, '/api/email-labels?fresh=1');
      assert.deepEqual(labels.body.labels, []);

      // its mail left with it: the inbox screen shows none of it (its list, read seconds before the
      // removal, is not served again), the inbox is empty and "mark all read" finds nothing to mark
      await page.goto(`${prog.base}/inbox?tab=all`);
      await page.waitForSelector('.inbox-row[data-id], .inbox-empty', { timeout: 20_000 });
      assert.equal(await page.locator('.inbox-row[data-id]').count(), 0);
      const emptied = await apiGet(page, '/api/inbox?tab=all&limit=50&offset=0&fresh=1');
      assert.deepEqual(emptied.body.items, []);
      const marked = await page.evaluate(async () => {
        const res = await fetch('/api/inbox/read-all', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
        return res.json();
      });
      assert.deepEqual(marked, { success: true, marked: 0 });
    } finally {
      await ctx.close();
    }
  });
});
