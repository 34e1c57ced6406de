// The inbox screen in Chromium against the real program in headless mode and
// the gateway stand-in program seeded with one team: a manager signed in,
// 520 e-mails to do (one conversation of two among them), three AI
// suggestions and two e-mails to triage, two done, and one e-mail under a
// label only another member may see.

import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ARTIFACTS, browser, desktopEventsAfter, restOn, screenshot, startSignedIn } from './harness.mjs';

const ORG = '0a000000-0000-4000-8000-000000000001';
const TEAM = '0a000000-0000-4000-8000-000000000002';
const EMAIL = 'lin@example.cn';
const CODE = '135790';
const TODO = 520;

const uuid = (kind, n) => `${kind}0000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const todoId = (n) => uuid('1', n);
const pad = (n) => String(n).padStart(3, '0');
const NOW = Date.now();
const at = (minutesAgo) => new Date(NOW - minutesAgo * 60_000).toISOString();

function mail(id, extra) {
  return {
    id,
    organization_id: ORG,
    team_id: TEAM,
    sender_name: '王磊',
    sender_address: 'wang@partner.example',
    body_preview: '请查收附件里的对账单。',
    processing_status: 'completed',
    importance: 'medium',
    action_type: 'action_required',
    is_read: false,
    has_attachments: false,
    ai_labels: [],
    ...extra,
  };
}

// The focused e-mail heads a conversation of two on the second page of "to-do".
const FOCUS_AT = 70;
const CONVERSATION = uuid('c', 1);

function seed() {
  const rows = [];
  for (let i = 1; i <= TODO; i++) {
    const extra = { subject: `待办邮件 ${pad(i)}`, received_at: at(i), handling_state: 'open', ai_summary: `第 ${i} 封的摘要`, ai_labels: i % 3 === 0 ? ['invoices'] : ['orders'] };
    if (i === FOCUS_AT) Object.assign(extra, { conversation_id: CONVERSATION, conversation_latest_at: at(i), conversation_sort_at: at(i) });
    rows.push(mail(todoId(i), extra));
  }
  rows.push(
    mail(uuid('2', 1), {
      subject: '会话里较早的一封',
      received_at: at(FOCUS_AT + 0.5),
      handling_state: 'open',
      conversation_id: CONVERSATION,
      conversation_hidden: true,
      conversation_latest_at: at(FOCUS_AT),
      conversation_sort_at: at(FOCUS_AT),
    }),
  );
  for (let i = 1; i <= 3; i++) {
    rows.push(mail(uuid('3', i), { subject: `活动通知 ${i}`, received_at: at(i + 0.2), handling_state: 'triaging', action_type: 'fyi', importance: 'low', ai_summary: `促销活动 ${i}` }));
  }
  for (let i = 1; i <= 2; i++) {
    rows.push(mail(uuid('4', i), { subject: `需要判断 ${i}`, received_at: at(i + 0.4), handling_state: 'triaging', action_type: 'reply_required', importance: 'high' }));
    rows.push(mail(uuid('5', i), { subject: `已办完 ${i}`, received_at: at(i + 0.6), handling_state: 'done' }));
  }
  rows.push(mail(uuid('6', 1), { subject: '机密邮件', received_at: at(0.5), handling_state: 'open', ai_labels: ['secret'] }));
  const label = (key, name, extra = {}) => ({ id: `l-${key}`, organization_id: ORG, team_id: TEAM, key, name, color: 'violet', enabled: true, ...extra });
  return {
    accounts: [
      {
        email: EMAIL,
        profileId: 'p-lin',
        name: '林晓',
        code: CODE,
        teams: [{ id: TEAM, organizationId: ORG, name: '销售一组', teamType: 'general', chainRole: 'team_admin', tenantRole: 'owner' }],
      },
      {
        email: 'zhou@example.cn',
        profileId: 'p-zhou',
        name: '周敏',
        code: CODE,
        teams: [{ id: TEAM, organizationId: ORG, name: '销售一组', teamType: 'general', chainRole: 'member' }],
      },
    ],
    tables: {
      email_labels: [
        label('orders', '订单', { sort_order: 1 }),
        label('invoices', '发票', { sort_order: 2, parent_id: 'l-orders' }),
        label('secret', '机密', { sort_order: 3, visibility: 'members', visible_profile_ids: ['p-zhou'] }),
      ],
      email_messages: rows,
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

/** A fresh browser on the inbox; records the local API requests the page sends. */
async function openInbox(t, search = '', { viewport, beforeGoto } = {}) {
  if (skipReason) {
    t.skip(skipReason);
    return null;
  }
  const ctx = await browser({ locale: 'zh-CN' });
  const page = await ctx.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const sent = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.pathname.startsWith('/api/') || u.pathname.startsWith('/__desktop/command/'))
      sent.push({ at: Date.now(), method: req.method(), path: u.pathname, query: u.searchParams, body: req.postData() });
  });
  if (beforeGoto) await beforeGoto(page);
  await page.goto(prog.base + '/inbox' + search);
  await page.waitForSelector('.inbox-row[data-id], .inbox-empty', { timeout: 20_000 });
  t.after(() => ctx.close());
  return { ctx, page, sent };
}

const rowOf = (page, subject) => page.locator('.inbox-row', { has: page.locator('.inbox-subject', { hasText: subject }) });
// (a toast goes by itself after some seconds: the pointer rests on one before its undo is clicked)
const toastText = (page) => page.locator('#tidepost-toasts .toast .toast-message').allTextContents();
async function waitToast(page, re, timeout = 10_000) {
  await page.waitForFunction(
    (src) => [...document.querySelectorAll('#tidepost-toasts .toast-message')].some((el) => new RegExp(src).test(el.textContent ?? '')),
    re.source,
    { timeout },
  );
}
/** Presses "加载更多" until at least `n` e-mails of the to-do tab are loaded or all are. */
async function loadUntil(page, n) {
  const { total } = await page.evaluate(async () => (await fetch('/api/inbox?tab=todo&limit=1&offset=0&fresh=1')).json());
  for (let i = 0; i < 20; i++) {
    const end = (await page.textContent('.inbox-list-end')) ?? '';
    const left = /还有 (\d+) 件/.exec(end);
    if (!left || total - Number(left[1]) >= n) return;
    await page.click('.inbox-list-end button');
    await page.waitForFunction((b) => (document.querySelector('.inbox-list-end')?.textContent ?? '') !== b, end, { timeout: 15_000 });
  }
}

const inboxLoads = (sent) => sent.filter((r) => r.method === 'GET' && r.path === '/api/inbox');

describe('inbox screen', () => {
  test('first load: to-do chosen, tab counts, today line, label tree with counts; a members-only label of another member hides its rows', async (t) => {
    const o = await openInbox(t);
    if (!o) return;
    const { page } = o;
    await page.waitForFunction(() => new URL(location.href).searchParams.get('tab') === 'todo');
    const answer = await page.evaluate(async () => (await fetch('/api/inbox?tab=todo&limit=50&offset=0&fresh=1')).json());
    await page.waitForFunction((n) => document.querySelector('.inbox-tab')?.textContent === `待办${n}`, answer.stats.todo);
    const tabs = await page.locator('.inbox-tab').allTextContents();
    assert.deepEqual(tabs.map((x) => x.replace(/\d+$/, '')), ['待办', '待判定', '无需处理', '已完成', '全部', '已删除']);
    assert.equal(tabs[0], `待办${answer.stats.todo}`);
    assert.equal(tabs[1], `待判定${answer.stats.triaging}`);
    // (the organisation's zone is named when this browser's differs)
    assert.match(await page.textContent('.inbox-today'), /^今日(（[^）]+）)?新增 \d+ · 本周完成 \d+$/);
    assert.equal(await page.locator('.inbox-row[data-id]').first().locator('.inbox-subject').textContent(), '待办邮件 001');

    await page.click('[aria-label="展开分类栏"]');
    await page.waitForSelector('.inbox-label-name:has-text("订单")');
    const labels = await page.locator('.inbox-label .inbox-label-name').allTextContents();
    assert.deepEqual(labels.map((x) => x.replace(/\d+$/, '')), ['全部', '未分类', '订单']);
    await page.click('.inbox-branch-toggle');
    const counts = Object.fromEntries(answer.labelCounts.map((c) => [c.label, c.count]));
    assert.equal(await page.locator('.inbox-label.child .inbox-label-name').textContent(), `发票${counts.invoices ?? 0}`);

    // the members-only label of 周敏 is neither in the tree nor are its e-mails anywhere in the list
    assert.ok(!answer.meta.labels.some((l) => l.key === 'secret'));
    await page.fill('.inbox-search input', '机密');
    await page.waitForSelector('.inbox-empty >> text=在全部邮件中没有搜到');
    assert.equal(await rowOf(page, '机密邮件').count(), 0);

    for (const [w, h] of [
      [1280, 800],
      [360, 760],
    ]) {
      await page.fill('.inbox-search input', '');
      await page.setViewportSize({ width: w, height: h });
      await page.waitForSelector('.inbox-row[data-id]');
      await page.waitForTimeout(400);
      await screenshot(page, `inbox-zh-${w}x${h}`);
    }
  });

  test('search waits 300 ms after the last key; Escape clears it', async (t) => {
    // the page's clock stands still while the keys go in and moves only as the test moves it, so a
    // busy machine neither sends a search between two keys nor makes the wait after the last look shorter
    const o = await openInbox(t, '?tab=todo', { beforeGoto: (page) => page.clock.install() });
    if (!o) return;
    const { page, sent } = o;
    await page.waitForSelector('.inbox-row[data-id]');
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    await page.click('.inbox-search input');
    await page.keyboard.type('邮件 01', { delay: 60 });
    const searched = () => inboxLoads(sent).filter((r) => r.query.has('q'));
    await page.clock.runFor(250);
    const early = searched().length;
    await page.clock.runFor(100);
    await page.waitForFunction(() => [...document.querySelectorAll('.inbox-subject')].every((el) => el.textContent.includes('邮件 01')));
    const searches = searched();
    assert.deepEqual(
      searches.map((r) => r.query.get('q')),
      ['邮件 01'],
      'one request, with the whole text',
    );
    assert.equal(early, 0, 'sent within 250 ms of the last key');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('.inbox-search input'), '');
    await page.waitForFunction(() => document.querySelectorAll('.inbox-row[data-id]').length >= 50);
  });

  test('a navigation away is not undone when the inbox changes while it is on its way', async (t) => {
    const o = await openInbox(t, '?tab=todo');
    if (!o) return;
    const { page } = o;
    await page.waitForSelector('.nav-item[href="/dashboard"]');
    // The router moves to another screen as a transition, so the inbox stays
    // mounted until it commits; a change of the inbox's state in the same
    // moment (a tab here; in use, as well a list answer) must not put its address back.
    await page.evaluate(() => {
      document.querySelector('.nav-item[href="/dashboard"]').click();
      [...document.querySelectorAll('.inbox-tab')].find((b) => b.textContent.startsWith('全部')).click();
    });
    await page.waitForFunction(() => document.querySelector('.dashboard') || new URL(location.href).searchParams.get('tab') === 'all');
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    assert.equal(await page.$('.inbox-tab'), null);
  });

  test('an unread e-mail left 1 s stays unread; after 2 s its read mark is in the stand-in', async (t) => {
    // The page's clock stands still once the list is there and moves only when the test moves it: a
    // busy machine cannot stretch the second the first mail stays open past the 2 s.
    const o = await openInbox(t, '?tab=todo', { beforeGoto: (page) => page.clock.install() });
    if (!o) return;
    const { page, sent } = o;
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    const row = rowOf(page, '待办邮件 005');
    const next = rowOf(page, '待办邮件 006');
    const id = await row.getAttribute('data-id');
    await row.click();
    await page.waitForSelector(`.inbox-row[data-id="${id}"][aria-selected="true"]`);
    await page.clock.runFor(1000);
    await next.click();
    await page.waitForSelector(`.inbox-row[data-id="${await next.getAttribute('data-id')}"][aria-selected="true"]`);
    const marked = page.waitForResponse((r) => r.request().method() === 'PATCH' && new URL(r.url()).pathname === '/api/emails', { timeout: 20_000 });
    await page.clock.runFor(2500);
    await marked;
    await page.waitForFunction((el) => !el.classList.contains('unread'), await next.elementHandle(), { timeout: 10_000 });
    const marks = sent.filter((r) => r.method === 'PATCH' && r.path === '/api/emails').map((r) => JSON.parse(r.body));
    assert.deepEqual(marks, [{ id: await next.getAttribute('data-id'), isRead: true }]);
    assert.match(await row.getAttribute('class'), /unread/);
    assert.doesNotMatch(await next.getAttribute('class'), /unread/);
    const fresh = await page.evaluate(async () => (await fetch('/api/inbox?tab=todo&limit=20&offset=0&fresh=1')).json());
    const read = Object.fromEntries(fresh.items.map((i) => [i.subject, i.isRead]));
    assert.deepEqual([read['待办邮件 005'], read['待办邮件 006']], [false, true]);
    assert.ok(id);
  });

  test('a detail that arrives after the 2 s read mark shows the mail as read', async (t) => {
    const o = await openInbox(t, '?tab=todo');
    if (!o) return;
    const { page, sent } = o;
    const row = rowOf(page, '待办邮件 007');
    const id = await row.getAttribute('data-id');
    // the detail is read from the program at once but reaches the page only after the read mark went through
    let marked;
    const markDone = new Promise((r) => (marked = r));
    page.on('response', (res) => {
      if (res.request().method() === 'PATCH' && new URL(res.url()).pathname === '/api/emails') marked();
    });
    await page.route(
      (u) => u.pathname === `/api/inbox/${id}`,
      async (route) => {
        const answer = await route.fetch();
        await markDone;
        await route.fulfill({ response: answer });
      },
    );
    await row.click();
    await page.waitForSelector('.reader-toolbar', { timeout: 15_000 });
    const marks = sent.filter((r) => r.method === 'PATCH' && r.path === '/api/emails').map((r) => JSON.parse(r.body));
    assert.deepEqual(marks, [{ id, isRead: true }]);
    const fresh = await page.evaluate(async (x) => (await fetch(`/api/inbox/${x}?fresh=1`)).json(), id);
    assert.equal(fresh.item.isRead, true, 'the program holds the mail as read');
    // the toolbar's read toggle follows reply, reply all and forward
    assert.equal((await page.textContent('.reader-toolbar button:has-text("标为") >> nth=0')).trim(), '标为未读');
  });

  test('confirming 3 suggestions, then "撤销", sends "undo_no_action" for exactly the undo ids', async (t) => {
    const o = await openInbox(t, '?tab=triaging');
    if (!o) return;
    const { page, sent } = o;
    await page.waitForSelector('.inbox-confirm-page');
    assert.match(await page.textContent('.inbox-suggestions .inbox-bar-text'), /AI 建议 3 封无需处理（仅知会 \/ 营销）· 本页 3 封/);
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/emails/batch-state'));
    await page.click('.inbox-confirm-page');
    const first = await (await answered).json();
    assert.equal(first.undoIds.length, 3);
    await waitToast(page, /已确认无需处理 3 封/);
    await (await restOn(page.locator('#tidepost-toasts .toast button:has-text("撤销")').first())).click();
    await waitToast(page, /已撤销 3 封/);
    const bodies = sent.filter((r) => r.path === '/api/emails/batch-state').map((r) => JSON.parse(r.body));
    assert.equal(bodies.length, 2);
    assert.equal(bodies[0].action, 'no_action');
    assert.deepEqual(bodies[1], { ids: first.undoIds, action: 'undo_no_action' });
    await page.waitForFunction(() => document.querySelectorAll('.inbox-row[data-id]').length === 5);
  });

  test('a batch done with one refused e-mail warns with the count and the first error, and offers undo', async (t) => {
    const o = await openInbox(t, '?tab=todo');
    if (!o) return;
    const { page } = o;
    const a = rowOf(page, '待办邮件 010');
    const b = rowOf(page, '待办邮件 011');
    await a.locator('.inbox-check-box').click();
    await b.locator('.inbox-check-box').click();
    assert.equal(await page.textContent('.inbox-batch .inbox-bar-text'), '已选 2 封');
    // another manager deletes one of them meanwhile
    const gone = await b.getAttribute('data-id');
    assert.equal(await page.evaluate(async (id) => (await fetch(`/api/emails/${id}`, { method: 'DELETE' })).status, gone), 200);
    await page.click('.inbox-batch button:has-text("完成")');
    await page.waitForSelector('#tidepost-toasts .toast-warning');
    const text = (await toastText(page)).join('\n');
    assert.match(text, /已完成 1 封，1 封没处理（.+）/);
    assert.equal(await page.locator('#tidepost-toasts .toast-warning button:has-text("撤销")').count(), 1);
    await page.evaluate(async (id) => fetch(`/api/emails/${id}/restore`, { method: 'POST' }), gone);
  });

  test('deleting one does not ask, two ask; undo restores', async (t) => {
    const o = await openInbox(t, '?tab=todo');
    if (!o) return;
    const { page, sent } = o;
    const one = rowOf(page, '待办邮件 020');
    await one.hover();
    await one.locator('[aria-label="更多操作"]').click();
    await page.click('.inbox-row-menu >> text=删除');
    await waitToast(page, /已删除 1 封，30 天内可恢复/);
    assert.equal(await page.locator('[role=alertdialog]').count(), 0, 'no confirm for one');
    assert.equal(await rowOf(page, '待办邮件 020').count(), 0);
    await (await restOn(page.locator('#tidepost-toasts .toast button:has-text("撤销")').first())).click();
    await waitToast(page, /已撤销 1 封/);
    await rowOf(page, '待办邮件 020').waitFor();
    assert.equal(sent.filter((r) => r.path.endsWith('/restore')).length, 1);

    await rowOf(page, '待办邮件 021').locator('.inbox-check-box').click();
    await rowOf(page, '待办邮件 022').locator('.inbox-check-box').click();
    await page.click('.inbox-batch button:has-text("删除")');
    await page.waitForSelector('[role=alertdialog]');
    assert.equal(await page.textContent('#confirm-title'), '确定删除选中的 2 封邮件吗？30 天内可在“已删除”中恢复。');
    await page.click('[role=alertdialog] button.danger');
    await waitToast(page, /已删除 2 封，30 天内可恢复/);
    assert.equal(await rowOf(page, '待办邮件 021').count(), 0);
    assert.equal(await rowOf(page, '待办邮件 022').count(), 0);
  });

  test('deleted tab: restore and purge', async (t) => {
    const o = await openInbox(t, '?tab=todo');
    if (!o) return;
    const { page } = o;
    await page.click('.inbox-tab:has-text("已删除")');
    await rowOf(page, '待办邮件 021').click();
    await page.click('.inbox-deleted-actions button:has-text("恢复") >> nth=0');
    await waitToast(page, /邮件已恢复到收件箱/);
    assert.equal(await rowOf(page, '待办邮件 021').count(), 0);
    await rowOf(page, '待办邮件 022').click();
    await page.click('.inbox-deleted-actions button:has-text("彻底删除")');
    await page.waitForSelector('#dialog-title:has-text("彻底删除这封邮件？")');
    assert.match(await page.textContent('.dialog-body'), /^“待办邮件 022” 的正文、附件和 AI 摘要会被立即清除，之后无法恢复。邮箱服务器上的原邮件不受影响。$/);
    await page.click('.dialog button.danger');
    await waitToast(page, /邮件已彻底删除/);
    assert.equal(await rowOf(page, '待办邮件 022').count(), 0);
    await page.click('.inbox-tab:has-text("待办")');
    await rowOf(page, '待办邮件 021').waitFor();
  });

  test('mark all read tells how many; export gives the browser a CSV of the current tab', async (t) => {
    const o = await openInbox(t, '?tab=todo');
    if (!o) return;
    const { page, sent } = o;
    await page.click('[aria-label="全部已读"]');
    await waitToast(page, /^已把 \d+ 封标为已读$/);
    assert.deepEqual(JSON.parse(sent.find((r) => r.path === '/api/inbox/read-all').body), {});

    // the headless program's page has no desktop to save the file: the browser receives it
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.inbox-export')]);
    assert.match(download.suggestedFilename(), /\.csv$/);
    assert.ok(sent.some((r) => r.path === '/api/inbox/export' && r.query.toString() === 'tab=todo'));
    assert.equal(sent.filter((r) => r.path === '/__desktop/command/download_api_file').length, 0);
    const csv = readFileSync(await download.path(), 'utf8');
    assert.match(csv, /待办邮件 021/);
  });

  test('a focus id on page 2 is selected, its detail shown and its group opened', async (t) => {
    const o = await openInbox(t, `?tab=todo&focus=${todoId(FOCUS_AT)}`);
    if (!o) return;
    const { page, sent } = o;
    await page.waitForSelector(`.reader-subject:has-text("待办邮件 ${pad(FOCUS_AT)}")`);
    assert.equal(inboxLoads(sent)[0].query.get('focus'), todoId(FOCUS_AT));
    await page.click('.inbox-list-end button');
    const row = rowOf(page, `待办邮件 ${pad(FOCUS_AT)}`);
    await row.waitFor();
    assert.match(await row.getAttribute('class'), /selected/);
    assert.equal(await row.locator('.inbox-group-toggle').getAttribute('aria-expanded'), 'true');
    await rowOf(page, '会话里较早的一封').waitFor();
  });

  test('the program tells the page of inbox changes: "tidepost:changed" {inbox} on its own event stream', async (t) => {
    const o = await openInbox(t, '?tab=todo');
    if (!o) return;
    const { page } = o;
    // an e-mail of the space changes on the server (deleted and restored): the server announces it on
    // the change stream, and the program tells the page the inbox changed
    const id = await rowOf(page, '待办邮件 012').getAttribute('data-id');
    const changed = /event: tidepost:changed\ndata: [^\n]*"inbox":true/;
    const text = await desktopEventsAfter(prog.base, async () => {
      assert.equal(await page.evaluate(async (x) => (await fetch(`/api/emails/${x}`, { method: 'DELETE' })).status, id), 200);
      await page.evaluate(async (x) => fetch(`/api/emails/${x}/restore`, { method: 'POST' }), id);
    }, changed);
    assert.match(text, changed);
  });

  test('the page reloads the list once, after the push delay, when a "tidepost:changed" {inbox} event reaches it', async (t) => {
    // The page's clock stands still once the list is there and moves only as the test moves it, so
    // the delay is counted in the page's own time, whatever a busy machine adds between the steps.
    let release;
    const gate = new Promise((r) => (release = r));
    const o = await openInbox(t, '?tab=todo', {
      beforeGoto: async (page) => {
        await page.clock.install();
        await page.route('**/__desktop/events', async (route) => {
          await gate;
          await route.fulfill({
            status: 200,
            headers: { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' },
            body: 'retry: 3600000\nevent: tidepost:changed\ndata: {"inbox":true}\n\n',
          });
        });
      },
    });
    if (!o) return;
    const { page, sent } = o;
    // (stopped 10 s on: a busy machine may take longer than a second between reading the time and stopping it)
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    // the page's reads of the local API in flight
    const reading = new Set();
    page.on('request', (r) => new URL(r.url()).pathname.startsWith('/api/') && reading.add(r));
    for (const ended of ['requestfinished', 'requestfailed']) page.on(ended, (r) => reading.delete(r));
    const quiet = async () => {
      // (a read the page started before this one went out is seen before it is answered)
      await page.evaluate(() => fetch('/api/desktop/shell').then((r) => r.text()));
      for (let i = 0; i < 600 && reading.size > 0; i++) await new Promise((r) => setTimeout(r, 50));
      assert.equal(reading.size, 0, `the page's reads are answered: ${[...reading].map((r) => r.url())}`);
    };
    const shell = await page.evaluate(async () => (await fetch('/api/desktop/shell')).json());
    const delay = shell.inboxPushDelayMs ?? 5000;
    // answers the page cache kept from earlier visits are revalidated on load, which may announce a
    // change of its own: its reload, after the delay, goes first
    await quiet();
    await page.clock.runFor(delay);
    await quiet();

    await page.evaluate(() => {
      window.__inboxChanged = 0;
      window.addEventListener('tidepost:inbox-changed', () => window.__inboxChanged++);
    });
    release();
    await page.waitForFunction(() => window.__inboxChanged > 0);
    await quiet();
    await page.clock.runFor(delay - 100);
    await quiet();
    const before = inboxLoads(sent).length;
    // the reload comes when the delay is over; then room for a wrong second one
    await page.clock.runFor(100);
    for (let i = 0; i < 600 && inboxLoads(sent).length === before; i++) await new Promise((r) => setTimeout(r, 50));
    await quiet();
    await page.clock.runFor(2 * delay);
    await quiet();
    const reloads = inboxLoads(sent).slice(before);
    assert.equal(reloads.length, 1, `delay ${delay}: ${JSON.stringify(reloads.map((r) => r.query.toString()))}`);
    assert.equal(reloads[0].query.get('limit'), '50');
  });

  test('shift-click checks the rows from the one clicked before, each box ticked, without scrolling', async (t) => {
    const o = await openInbox(t, '?tab=todo');
    if (!o) return;
    const { page } = o;
    const box = (n) => rowOf(page, `待办邮件 ${pad(n)}`).locator('.inbox-check-box');
    await box(1).waitFor();
    const scrollTop = () => page.evaluate(() => document.querySelector('.inbox-list').scrollTop);
    const top = await scrollTop();
    // [first click, shift-click, rows checked], one after another as a person clicks them:
    // the second range starts at the row the first one ended on
    const cases = [
      [1, 4, [1, 2, 3, 4]],
      [3, 1, [1, 2, 3]],
    ];
    for (const [a, b, want] of cases) {
      if (await page.isVisible('.inbox-batch')) await page.click('.inbox-batch [aria-label="取消选择"]');
      await page.waitForSelector('.inbox-batch', { state: 'detached' });
      await box(a).click();
      await box(b).click({ modifiers: ['Shift'] });
      await page.waitForFunction((n) => document.querySelector('.inbox-batch .inbox-bar-text')?.textContent === `已选 ${n} 封`, want.length, { timeout: 5_000 }).catch(() => {});
      assert.equal(await page.textContent('.inbox-batch .inbox-bar-text'), `已选 ${want.length} 封`, `${a} then shift ${b}`);
      const ticked = [];
      for (let n = 1; n <= 5; n++) if (await box(n).isChecked()) ticked.push(n);
      assert.deepEqual(ticked, want, `boxes ticked after ${a} then shift ${b}`);
    }
    assert.equal(await scrollTop(), top, 'the list did not scroll between the clicks');
  });

  test('shift-click over 150 rows checks 100 and warns', async (t) => {
    const o = await openInbox(t, '?tab=todo');
    if (!o) return;
    const { page } = o;
    await loadUntil(page, 155);
    // The list is scrolled step by step, as a person scrolls it, until the row is in view
    // (rows just outside the view are drawn too).
    const scrollTo = async (subject, dy) => {
      for (let i = 0; i < 300; i++) {
        const seen = await page.evaluate((want) => {
          const row = [...document.querySelectorAll('.inbox-row')].find((r) => r.querySelector('.inbox-subject')?.textContent === want);
          const area = document.querySelector('.inbox-list').getBoundingClientRect();
          const box = row?.getBoundingClientRect();
          return !!box && box.top >= area.top && box.bottom <= area.bottom;
        }, subject);
        if (seen) return;
        await page.evaluate((by) => new Promise((r) => {
          document.querySelector('.inbox-list').scrollBy(0, by);
          requestAnimationFrame(() => requestAnimationFrame(r));
        }), dy);
      }
    };
    const first = rowOf(page, '待办邮件 001').locator('.inbox-check-box');
    await scrollTo('待办邮件 001', -300);
    await first.click();
    await page.waitForFunction(() => document.querySelector('.inbox-batch .inbox-bar-text')?.textContent === '已选 1 封', null, { timeout: 15_000 });
    // Every toast shown from here on is kept, so a slow machine cannot miss one that has gone again.
    await page.evaluate(() => {
      window.__toastsSeen = [];
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('#tidepost-toasts .toast-message')) window.__toastsSeen.push(el.textContent ?? '');
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await scrollTo('待办邮件 152', 300);
    await rowOf(page, '待办邮件 152').locator('.inbox-check-box').click({ modifiers: ['Shift'] });
    await page.waitForFunction(() => document.querySelector('.inbox-batch .inbox-bar-text')?.textContent === '已选 100 封', null, { timeout: 15_000 });
    await page.waitForFunction(() => window.__toastsSeen.some((t) => t.includes('一次最多选 100 封，先处理完这批再选')), null, { timeout: 15_000 });
  });

  test('narrow window: the detail pushes a history entry and Back closes it', async (t) => {
    const o = await openInbox(t, '?tab=todo', { viewport: { width: 360, height: 760 } });
    if (!o) return;
    const { page } = o;
    const depth = await page.evaluate(() => history.length);
    await rowOf(page, '待办邮件 003').click();
    await page.waitForSelector('.reader-subject:has-text("待办邮件 003")');
    assert.equal(await page.evaluate(() => history.length), depth + 1);
    assert.ok(new URL(page.url()).searchParams.get('mail'));
    await page.waitForTimeout(300);
    await screenshot(page, 'inbox-zh-360x760-detail');
    await page.goBack();
    await page.waitForSelector('.inbox-row[data-id]');
    assert.equal(await page.locator(".reader-main").count(), 0);
    assert.equal(new URL(page.url()).searchParams.has('mail'), false);
  });

  test('500 rows: time to render and scroll, recorded only', async (t) => {
    const o = await openInbox(t, '?tab=todo');
    if (!o) return;
    const { page } = o;
    const started = Date.now();
    await loadUntil(page, 500);
    const loaded = Date.now() - started;
    const figures = await page.evaluate(async () => {
      const list = document.querySelector('.inbox-list');
      const drawn = document.querySelectorAll('.inbox-row[data-id]').length;
      const t0 = performance.now();
      for (let y = 0; y < list.scrollHeight; y += 400) {
        list.scrollTop = y;
        await new Promise((r) => requestAnimationFrame(() => r()));
      }
      return { drawn, scrollMs: Math.round(performance.now() - t0), height: list.scrollHeight };
    });
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(path.join(ARTIFACTS, 'inbox-500-rows.json'), JSON.stringify({ loadMs: loaded, ...figures }, null, 2));
    t.diagnostic(`loaded in ${loaded} ms, ${figures.drawn} rows drawn, scrolled ${figures.height}px in ${figures.scrollMs} ms`);
  });
});
