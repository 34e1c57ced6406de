// The demo world as `scripts/run --demo` makes it: the demo's mail servers
// (build/demo_mail) with messages written by scripts/demo-mail.py, the gateway
// stand-in seeded by scripts/demo-seed.py, and the program pointed at both
// with TIDEPOST_LOCAL_MAIL_HOSTS=localhost. A newcomer signs in with the demo
// account and walks the main road: the mail arrives screened and labelled,
// the inbox shows it, and opening a mail shows what the AI made of it; a
// newsletter shows its picture through the program's image proxy; the works
// hold the mail they came from; the team space's mail is real mail; a name
// saved in "My info" shows everywhere.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, screenshots } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

/** The subjects scripts/demo-mail.py gives its newsletters. */
const NEWSLETTER = /\| 第 \d+ 期$|#\d+: this week's highlights$/;

let world = null;
let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;
let seed = null;

before(async () => {
  world = await startDemo({ mail: { count: 60, appMail: true, workMail: 12 } });
  ({ mail, gateway, prog, skipReason, seed } = world);
});

after(() => world?.stop());

/** The seed's links of a work to its mails. */
const links = (workId) => seed.tables.work_emails.filter((l) => l.work_id === workId);
/** The seeded mails of a work, newest first (as its drawer lists them). */
const linkedMail = (workId) => {
  const ids = new Set(links(workId).map((l) => l.email_id));
  return seed.tables.email_messages.filter((m) => ids.has(m.id)).sort((a, b) => Date.parse(b.received_at) - Date.parse(a.received_at));
};
/** What each mail a work came from names: the bank of a bill, the flight of a trip, the house of a rent, the question of a reply. */
const matterOf = (w) =>
  w.app_id === 'bills' ? w.fields.bank : w.app_id === 'trips' ? w.fields.flightNumber : w.app_id ? w.fields.title : w.title.replace(/^回复/, '');

// Makes the space `teamId` the active one, as the space switcher does; answers the status.
const enterSpace = (page, teamId) =>
  page.evaluate(async (id) => {
    const res = await fetch('/api/context/team', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ teamId: id }) });
    return res.status;
  }, teamId);

describe('the demo world', () => {
  test('sign in as the demo user: new mail is screened and labelled, the inbox shows it, a mail shows its AI summary', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    // smart categories are on for the demo's space: no banner says they are
    // off once the shell's extras (the space's enabled apps) are in
    await page.locator('text=智能分类已停用').waitFor({ state: 'hidden', timeout: 20_000 });
    // the labels screen's workflow counts read the demo's one workflow
    const flows = await apiGet(page, '/api/mail-workflows?view=labels&fresh=1');
    assert.equal(flows.status, 200);
    assert.deepEqual(flows.body.workflows.map((w) => w.labelKeys), [['orders', 'quotes']]);
    // the personal space's owner is its active member: the seeded workflow, which names the user, can be changed
    const renamed = await page.evaluate(async (id) => {
      const res = await fetch(`/api/mail-workflows/${id}`, {
        method: 'PATCH',
        headers: { 'content-type': 'application/json', 'x-ui-lang': 'zh' },
        body: JSON.stringify({ name: '订单和报价（改）' }),
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    }, flows.body.workflows[0].id);
    assert.equal(renamed.status, 200, JSON.stringify(renamed.body));

    // the first sync takes the mail in; the screening works through all of it within a minute
    const names = new Map(seed.tables.email_labels.map((l) => [l.key, l.name]));
    // (the mails of one work show under its row)
    let items = [];
    let all = [];
    for (let i = 0; i < 120; i++) {
      const r = await apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1');
      items = r.status === 200 ? r.body.items : [];
      all = items.flatMap((it) => [it, ...(it.relatedEmails ?? [])]);
      if (all.length === mail.messages && all.every((it) => it.processingStatus === 'completed')) break;
      await page.waitForTimeout(500);
    }
    assert.equal(all.length, mail.messages, 'every demo message is in the inbox');
    assert.deepEqual([...new Set(all.map((it) => it.processingStatus))], ['completed'], 'every one screened');
    // the platform's notices, vouched for by the demo mailbox's own receiving server, are settled without AI
    const notices = all.filter((it) => it.senderAddress === 'notice@notice.tidepost.test');
    assert.ok(notices.length > 0, 'the demo has platform notices');
    for (const it of notices) assert.equal(it.ai.reason, '平台系统通知，未调用 AI', it.subject);
    const labelled = all.filter((it) => it.labels.length > 0);
    assert.ok(labelled.length > 0, 'some are labelled');
    for (const it of labelled) {
      const name = names.get(it.labels[0]);
      assert.ok(name && it.subject.toLowerCase().includes(name.toLowerCase()), `${it.subject}: ${it.labels}`);
    }

    // the inbox shows a labelled one where screening placed it, with its label and summary
    const mailItem = items.find((it) => it.labels.length > 0);
    await page.goto(`${prog.base}/inbox?tab=${mailItem.displayState}`);
    const row = page.locator(`.inbox-row[data-id="${mailItem.id}"]`);
    // it may be on a later page: the list's end offers more until it is there
    // (looked at only once the first page is in, on a slow machine too)
    await page.locator('.inbox-row').first().waitFor({ timeout: 20_000 });
    const more = page.locator('.inbox-list-end button');
    for (let i = 0; i < 40 && !(await row.count()); i++) {
      if (await more.count()) await more.click();
      await page.waitForTimeout(500);
    }
    await row.waitFor({ timeout: 20_000 });
    assert.equal(await row.locator('.inbox-label-chip').first().textContent(), names.get(mailItem.labels[0]));
    assert.equal(await row.locator('.inbox-preview').textContent(), mailItem.ai.summary);

    // opening it shows what the AI made of it
    await row.click();
    const summary = page.locator('.app-summary');
    await summary.waitFor({ timeout: 20_000 });
    assert.equal(await summary.textContent(), mailItem.ai.summary);
    assert.ok(mailItem.ai.summary, 'the screening left a summary');
    await screenshots(page, 'demo-main-road');
  });

  test("the demo space's works: the list, the plug-in's presentation, a work's detail and the workbench", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    const seeded = seed.tables.works.filter((w) => w.team_id === seed.accounts[0].personal.id); // the personal space's
    // the demo's business mail is screened with a work item, and the server's
    // claim jobs turn each such mail into a work of its own
    const words = seed.aiWorkflows['morvane-email-screening'].workFor;
    const inbox = (await apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1')).body.items;
    const fromMail = inbox.filter((it) => words.some((w) => it.subject.toLowerCase().includes(w)));
    assert.ok(fromMail.length > 0, 'some demo mail calls for a work');
    const open = seeded.filter((w) => w.status === 'todo');
    const seededIds = new Set(seeded.map((w) => w.id));

    let list = null;
    for (let i = 0; i < 120; i++) {
      list = await apiGet(page, '/api/works');
      if (list.status === 200 && list.body.items.length >= open.length + fromMail.length) break;
      await page.waitForTimeout(500);
    }
    assert.equal(list.status, 200);
    assert.equal(list.body.hasMore, false);
    const ids = list.body.items.map((w) => w.id);
    assert.deepEqual(ids.filter((id) => seededIds.has(id)).sort(), open.map((w) => w.id).sort(), 'every seeded open work');
    const made = list.body.items.filter((w) => !seededIds.has(w.id));
    assert.equal(made.length, fromMail.length, 'one work for each such mail');
    // a bank's statement, an airline's notice and mail of the switched-on
    // electricity plug-in become works of their apps, titled from what was read;
    // the rest are generic works titled by their subjects
    const byApp = (app) => made.filter((w) => (app === 'us:' ? w.appId?.startsWith('us:') : w.appId === app));
    assert.equal(byApp('bills').length, 1);
    assert.equal(byApp('trips').length, 1);
    assert.equal(byApp('us:').length, 1);
    const [bill, trip, power] = [byApp('bills')[0], byApp('trips')[0], byApp('us:')[0]];
    assert.deepEqual(bill.fields.amountDue, [{ amount: 3280.5, currency: 'CNY' }]);
    assert.match(bill.title, /招商银行/);
    assert.equal(trip.fields.flightNumber, 'MU5137');
    assert.match(trip.title, /MU5137/);
    assert.equal(power.appName, '电费账单');
    assert.equal(power.title, '电费 本月电费账单');
    const generic = made.filter((w) => !w.appId);
    assert.deepEqual(generic.map((w) => w.title).sort(),
      fromMail.filter((it) => !['信用卡电子账单', '航班提醒', '本月电费账单'].some((p) => it.subject.includes(p))).map((it) => it.subject).sort());
    for (const w of made) assert.equal(w.status, 'todo');
    for (const w of [...generic, bill, trip]) assert.ok(w.dueAt, `${w.title} is due`);
    // the works screen shows the bill and the flight in their presenters'
    // titles, and the plug-in's work under the plug-in's name
    for (const [app, w, title] of [['bills', bill, /招商银行.*账单/], ['trips', trip, /MU5137/], [power.appId, power, /本月电费账单/]]) {
      await page.goto(`${prog.base}/works?app=${encodeURIComponent(app)}`);
      const row = page.locator(`.work-row[data-work-id="${w.id}"]`);
      await row.waitFor({ timeout: 20_000 });
      assert.match(await row.locator('.work-row-title').textContent(), title);
      if (w === power) assert.equal(await row.locator('.work-app').textContent(), '电费账单');
    }
    await screenshots(page, 'demo-app-works');
    // dated works first, soonest due first
    const dated = list.body.items.filter((w) => w.dueAt);
    assert.deepEqual(dated, list.body.items.slice(0, dated.length));
    for (let i = 1; i < dated.length; i++) assert.ok(Date.parse(dated[i - 1].dueAt) <= Date.parse(dated[i].dueAt));
    // the custom plug-in's works are titled by its definition and named after it
    const plugin = list.body.items.find((w) => w.appId?.startsWith('us:') && w.fields.title);
    assert.equal(plugin.appName, '房租');
    assert.equal(plugin.title, `房租 ${plugin.fields.title}`);
    assert.equal(plugin.doneLabel, '已交');

    const page2 = await apiGet(page, '/api/works?status=todo&limit=20&offset=20&q=' + encodeURIComponent('账单'));
    assert.equal(page2.status, 200);
    assert.ok(page2.body.items.every((w) => w.title.includes('账单')));

    const detail = await apiGet(page, `/api/works/${plugin.id}`);
    assert.equal(detail.status, 200);
    assert.equal(detail.body.work.id, plugin.id);
    assert.equal(detail.body.events[0].kind, 'created');

    const bench = await apiGet(page, '/api/works/summary');
    assert.equal(bench.status, 200);
    assert.equal(bench.body.todo, open.length + made.length);
    assert.ok(bench.body.plugins.some((p) => p.appName === '房租'));
  });

  test('the works screen walks the demo works: pages as the list scrolls, filters in the address, the drawer and its keys', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    // the details the page cache has fetched ahead
    const fetchedAhead = new Set();
    page.on('request', (r) => /\/api\/works\/[0-9a-f-]{36}$/.test(r.url()) && fetchedAhead.add(r.url().slice(-36)));
    // The list pages as the page itself was answered: works the demo's mail
    // becomes meanwhile may come between a read of the test's own and the page's.
    const listPage = (offset) =>
      page.waitForResponse((r) => {
        const u = new URL(r.url());
        return u.pathname === '/api/works' && r.request().method() === 'GET' && u.searchParams.get('offset') === String(offset);
      }, { timeout: 60_000 });
    const firstPage = listPage(0);
    await signIn(page, prog.base, DEMO, '/works');
    const open = (await apiGet(page, '/api/works')).body.items;
    assert.ok(open.length > 100, 'the demo has more open works than two pages');

    // the first page in the server's order, then more as the list's end comes near
    const rows = page.locator('.work-row');
    await rows.first().waitFor({ timeout: 20_000 });
    const listed = (await (await firstPage).json()).items;
    assert.equal(await rows.count(), 50);
    assert.deepEqual(await rows.evaluateAll((els) => els.slice(0, 5).map((e) => e.dataset.workId)), listed.slice(0, 5).map((w) => w.id));
    assert.equal(await rows.first().locator('.work-row-title').textContent(), listed[0].title);
    const secondPage = listPage(50);
    await page.locator('.works-more').scrollIntoViewIfNeeded();
    listed.push(...(await (await secondPage).json()).items);
    await page.waitForFunction(() => document.querySelectorAll('.work-row').length === 100);
    const shown = await rows.evaluateAll((els) => els.map((e) => e.dataset.workId));
    assert.equal(new Set(shown).size, 100, 'no work twice');
    assert.deepEqual(shown, listed.map((w) => w.id));
    // the overview stands beside the list while no work is open
    assert.match(await page.locator('.works-overview-total').textContent(), /^待办 \d{3,} 项$/);

    // a row opens its drawer and names it in the address; j and k step through the list, Escape closes
    // The page cache fetches details ahead at its own pace, also while the
    // test runs (the demo's mail keeps making works, which moves the list).
    // From here every detail request is held, so the drawer of a work not
    // fetched before can only show the list row (provisional) until its
    // request, the one meant, is let go.
    let release;
    const held = new Promise((r) => (release = r));
    const heldPaths = new Set();
    let heldOne = () => {};
    const detailPath = (url) => /^\/api\/works\/[0-9a-f-]{36}$/.test(url.pathname);
    await page.route(detailPath, async (route) => {
      heldPaths.add(new URL(route.request().url()).pathname);
      heldOne();
      await held;
      await route.continue();
    });
    const plugin = listed.find((w, i) => i < 50 && !fetchedAhead.has(w.id) && w.appId?.startsWith('us:') && w.fields.title);
    const asked = new Promise((r) => {
      heldOne = () => heldPaths.has(`/api/works/${plugin.id}`) && r();
      heldOne();
    });
    // the page cache answers at once from the list row (provisional), then with the real detail
    await page.locator(`.work-row[data-work-id="${plugin.id}"] .work-row-main`).click();
    const drawer = page.locator('.work-drawer');
    await drawer.locator('.work-drawer-title', { hasText: plugin.title }).waitFor({ timeout: 20_000 });
    await asked;
    assert.equal(await drawer.getAttribute('aria-busy'), 'true');
    assert.equal(await drawer.locator('.work-timeline').count(), 0);
    release();
    await drawer.locator('.work-timeline li').first().waitFor({ timeout: 20_000 });
    assert.equal(await drawer.getAttribute('aria-busy'), 'false');
    await page.unroute(detailPath);
    assert.equal(await drawer.locator('.work-drawer-title').textContent(), plugin.title);
    assert.equal(new URL(page.url()).searchParams.get('work'), plugin.id);
    assert.equal(await drawer.locator('.work-timeline li span').first().textContent(), '建立');
    if (!links(plugin.id).length) assert.equal(await drawer.locator('.work-section', { hasText: '关联邮件' }).locator('p').textContent(), '没有关联邮件');
    else assert.deepEqual(await drawer.locator('.work-emails li a').allTextContents(), linkedMail(plugin.id).map((m) => m.subject));
    const at = shown.indexOf(plugin.id);
    await page.keyboard.press('j');
    await page.waitForFunction((id) => new URL(location.href).searchParams.get('work') === id, shown[at + 1]);
    await drawer.locator('.work-drawer-title', { hasText: listed[at + 1].title }).waitFor();
    await page.keyboard.press('k');
    await page.waitForFunction((id) => new URL(location.href).searchParams.get('work') === id, plugin.id);
    await page.keyboard.press('Escape');
    await page.locator('.works-overview').waitFor();
    assert.equal(new URL(page.url()).searchParams.get('work'), null);

    // filters live in the address, defaults left out
    await page.getByRole('tab', { name: '已完成' }).click();
    await page.waitForFunction(() => new URL(location.href).search === '?status=done');
    await rows.first().waitFor();
    const done = (await apiGet(page, '/api/works?status=done&limit=50&offset=0')).body.items;
    assert.equal(await rows.first().locator('.work-row-title').textContent(), done[0].title);
    await page.getByRole('tab', { name: '待办' }).click();
    await page.waitForFunction(() => new URL(location.href).search === '');

    // a link to a work beyond the first page opens its drawer on arrival
    const far = open[120];
    await page.goto(`${prog.base}/works?work=${far.id}`);
    await drawer.locator('.work-drawer-title', { hasText: far.title }).waitFor({ timeout: 20_000 });
    await page.setViewportSize({ width: 360, height: 760 });
    await drawer.locator('.work-drawer-title').waitFor();
    assert.equal(await page.locator('.works-list-pane').count(), 0, 'a narrow window shows the drawer alone');
    await screenshots(page, 'works-drawer');

    // an unknown app falls back to all; an app without works says so
    await page.goto(`${prog.base}/works?app=Bills`);
    await rows.first().waitFor({ timeout: 20_000 });
    assert.equal(new URL(page.url()).search, '');
    await page.goto(`${prog.base}/works?app=no-such-app`);
    await page.locator('.works-empty', { hasText: '这里还没有工作' }).waitFor({ timeout: 20_000 });

    // "open/work/:id" resolves to the works screen with the work open
    await page.goto(`${prog.base}/open/work/${plugin.id}`);
    await page.waitForURL((u) => u.pathname === '/works' && u.searchParams.get('work') === plugin.id, { timeout: 20_000 });
    await drawer.locator('.work-drawer-title', { hasText: plugin.title }).waitFor();
  });

  test('the dashboard lands on the demo works by urgency: counts, sections, the drawer and recently done', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/dashboard');
    const sum = (await apiGet(page, '/api/works/summary')).body;
    const focus = (await apiGet(page, '/api/works?status=todo&due=focus&limit=20')).body.items;

    const section = page.locator('.section-focus');
    await section.locator('.work-row').first().waitFor({ timeout: 20_000 });
    assert.match(await page.locator('.dashboard-greeting').textContent(), /^(早上好|下午好|晚上好)/);
    assert.equal(await page.locator('.dashboard-chips .chip', { hasText: '已逾期' }).locator('b').textContent(), String(sum.overdue));
    assert.equal(await page.locator('.dashboard-chips .chip', { hasText: '待处理' }).locator('b').textContent(), String(sum.todo));
    // needs attention: the focus works in the server's order, its total the larger of summary and list
    assert.deepEqual(await section.locator('.work-row').evaluateAll((els) => els.map((e) => e.dataset.workId)), focus.map((w) => w.id));
    const total = Math.max(sum.overdue + sum.dueSoon, focus.length);
    assert.equal(await section.locator('.dashboard-total').textContent(), String(total));
    if (total > focus.length) {
      const all = section.locator('.dashboard-see-all');
      assert.equal(await all.textContent(), `查看全部 ${total} 项`);
      assert.equal(await all.getAttribute('href'), '/works?due=focus');
    }
    for (const id of ['upcoming', 'anytime']) assert.equal(await page.locator(`.section-${id} .dashboard-section-head button`).count(), 1, id);
    await page.locator('.dashboard-card', { hasText: '最近完成' }).locator('.dashboard-done li').first().waitFor();

    // the overdue chip keeps only overdue works and hides the other sections
    await page.locator('.dashboard-chips .chip', { hasText: '已逾期' }).click();
    await page.waitForFunction(() => !document.querySelector('.section-upcoming'));
    assert.equal(await section.locator('.work-row').count(), focus.filter((w) => w.overdue).length);
    await page.locator('.dashboard-chips .chip', { hasText: '待处理' }).click();

    // a section's collapse state outlives a reload
    await page.locator('.section-anytime .dashboard-section-head button').click();
    await page.reload();
    await section.locator('.work-row').first().waitFor({ timeout: 20_000 });
    assert.equal(await page.locator('.section-anytime .work-row').count(), 0);
    assert.equal(await page.locator('.section-anytime .dashboard-section-head button').getAttribute('aria-expanded'), 'false');

    // a row opens the drawer in the side panel's place; Escape brings the panel back
    await section.locator('.work-row-main').first().click();
    await page.locator('.work-drawer .work-drawer-title', { hasText: focus[0].title }).waitFor({ timeout: 20_000 });
    await screenshots(page, 'dashboard-drawer');
    await page.keyboard.press('Escape');
    await page.locator('.dashboard-side').waitFor();
    await screenshots(page, 'dashboard');
  });

  test('bill and trip works show their built-in presentation: list, drawer facts, and the dashboard lines', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/works?app=bills');

    // the seeded bills are titled from their fields, not by their stored titles
    const seeded = new Map(seed.tables.works.map((w) => [w.id, w]));
    // (the demo's card statement, claimed from the synced mail, is not among them)
    const listedBills = (await apiGet(page, '/api/works?app=bills&limit=50')).body.items;
    const bills = listedBills.filter((w) => seeded.has(w.id));
    assert.ok(bills.length > 10);
    for (const w of bills) {
      assert.equal(w.appName, '账单管家');
      assert.match(w.title, /^\S+ (尾号 \d{4}|信用卡)( · \d{1,2} 月账单| 信用卡账单)$/, w.title);
      assert.notEqual(w.title, seeded.get(w.id).title);
    }
    const rows = page.locator('.work-row');
    await rows.first().waitFor({ timeout: 20_000 });
    assert.equal(await rows.first().locator('.work-row-title').textContent(), listedBills[0].title);
    assert.equal(await rows.first().locator('.work-app').textContent(), '账单管家');

    // a bill with an amount and a due date: its next step, highlighted facts and done label
    const paying = bills.find((w) => seeded.get(w.id).fields.dueDate && w.nextStep.startsWith('还款 ') && !w.suggestClose);
    await page.locator(`.work-row[data-work-id="${paying.id}"] .work-row-main`).click();
    const drawer = page.locator('.work-drawer');
    await drawer.locator('.work-drawer-title', { hasText: paying.title }).waitFor({ timeout: 20_000 });
    await drawer.locator('.work-facts .highlight dt', { hasText: '应还金额' }).waitFor();
    await drawer.locator('.work-facts .highlight dt', { hasText: '还款日' }).waitFor();
    assert.match(paying.nextStep, /^还款 (¥|\$)[\d,.]+，\d{1,2}月\d{1,2}日前$/);
    assert.equal(await drawer.getByRole('button', { name: '已还款', exact: true }).count(), 1);
    await screenshots(page, 'works-bill-drawer');

    // trips: flight titles with their route; a cancelled one says so
    await page.locator('.works-app').selectOption('trips');
    const listedTrips = (await apiGet(page, '/api/works?app=trips&limit=50')).body.items;
    const trips = listedTrips.filter((w) => seeded.has(w.id));
    await page.locator('.work-row-title', { hasText: listedTrips[0].title }).first().waitFor({ timeout: 20_000 });
    for (const w of trips) {
      assert.equal(w.appName, '行程管家');
      assert.match(w.title, /^\S+ [A-Z0-9]{2}\d{4}/, w.title);
    }
    const cancelled = trips.find((w) => seeded.get(w.id).fields.status === 'cancelled');
    if (cancelled) assert.equal(cancelled.nextStep, '航班已取消，请确认退款或改签');

    // the dashboard's side panel has a line for each kind
    await page.goto(`${prog.base}/dashboard`);
    await page.locator('.dashboard-card', { hasText: '账单管家' }).locator('p', { hasText: /本月待还|本月没有待还的账单/ }).waitFor({ timeout: 20_000 });
    await page.locator('.dashboard-card', { hasText: '行程管家' }).locator('p', { hasText: / 个航班：/ }).waitFor();
  });

  test('a works summary read before the enabled apps are known is read again once they are: the dashboard gains its bill line', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    // the sign-in clears the desktop's enabled apps, and the frame's reads of them wait until the test
    // lets them go; the desktop's change events, which also have the page read works again, do not
    // reach this page
    let release;
    const released = new Promise((r) => (release = r));
    let reached;
    const asked = new Promise((r) => (reached = r));
    await page.route('**/api/desktop/shell/extras', async (route) => {
      reached();
      await released;
      await route.continue();
    });
    await page.route('**/__desktop/events', (route) => route.abort());
    t.after(() => release());
    await signIn(page, prog.base, DEMO, '/works');
    await asked;
    const early = (await apiGet(page, '/api/works/summary?fresh=1')).body;
    assert.ok(early.todo > 0);
    assert.equal(early.sceneWorks, undefined, 'no bills or trips are known to be switched on yet');

    // once the frame knows the apps (smart categories shows in the sidebar), the dashboard has the bill line
    release();
    await page.locator('.nav-item[href="/email-labels"]').waitFor({ timeout: 20_000 });
    await page.locator('.nav-item[href="/dashboard"]').click();
    await page.locator('.dashboard-card', { hasText: '账单管家' }).locator('p', { hasText: /本月待还|本月没有待还的账单/ }).waitFor({ timeout: 20_000 });
  });

  test("a seeded work's drawer lists only its own mails, the ones it came from", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/works');
    const personal = seed.accounts[0].personal.id;
    const seeded = seed.tables.works.filter((w) => w.team_id === personal);
    // a work of each kind that holds mail: a bill, a trip, a rent of the plug-in, a generic one
    const kinds = new Map();
    for (const w of seeded) {
      const kind = w.app_id?.startsWith('us:') ? 'us:' : w.app_id ?? 'generic';
      if (w.email_count > 0 && !kinds.has(kind)) kinds.set(kind, w);
    }
    assert.ok(kinds.size >= 3, `works of several kinds hold mail: ${[...kinds.keys()]}`);
    const drawer = page.locator('.work-drawer');
    for (const w of kinds.values()) {
      const mails = linkedMail(w.id);
      assert.equal(mails.length, w.email_count, w.title);
      for (const m of mails) assert.ok(m.subject.includes(matterOf(w)), `${w.title}: ${m.subject}`);
      const listed = (await apiGet(page, `/api/works/${w.id}`)).body.work;
      await page.goto(`${prog.base}/works?work=${w.id}`);
      await drawer.locator('.work-drawer-title', { hasText: listed.title }).waitFor({ timeout: 20_000 });
      await page.waitForFunction(() => document.querySelector('.work-drawer')?.getAttribute('aria-busy') === 'false', null, { timeout: 20_000 });
      // the drawer lists these mails and no other, each leading to the mail itself
      const items = drawer.locator('.work-emails li a');
      assert.deepEqual((await items.allTextContents()).sort(), mails.map((m) => m.subject).sort(), w.title);
      const ids = (await items.evaluateAll((as) => as.map((a) => a.getAttribute('href')))).map((h) => new URLSearchParams(h.split('?')[1]).get('focus'));
      assert.deepEqual(ids.sort(), mails.map((m) => m.id).sort(), w.title);
    }
    await screenshots(page, 'demo-work-mail');
  });

  test('a mail of the team space opens with its body and attachments, also after a reload', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    const team = seed.tables.teams.find((row) => row.space_kind === 'team' && row.name === '演示团队');
    const quote = seed.tables.email_messages.find((row) => row.team_id === team.id && row.subject === '报价单：不锈钢阀门');
    assert.ok(quote, 'the team has the quotation mail');
    assert.equal(await enterSpace(page, team.id), 200);
    // the team's inbox lists it; opened, it shows its text and its attachment, and so after a reload
    await page.goto(`${prog.base}/inbox?tab=all`);
    const row = page.locator(`.inbox-row[data-id="${quote.id}"]`);
    for (const reload of [false, true]) {
      if (reload) await page.reload();
      await row.waitFor({ timeout: 30_000 });
      await row.click();
      await page.locator('.reader-subject', { hasText: quote.subject }).waitFor({ timeout: 30_000 });
      await page.locator('.reader-body-text', { hasText: '附件是不锈钢阀门的报价单' }).waitFor({ timeout: 30_000 });
      await page.locator('.attachment-name', { hasText: '报价单-不锈钢阀门.pdf' }).waitFor({ timeout: 60_000 });
      assert.equal(await page.locator('.reader-body', { hasText: '取不到正文' }).count(), 0);
    }
    await screenshots(page, 'demo-team-mail');
  });

  test('"My info": a saved name shows in the sidebar, the greeting and the shell answer at once and after a reload', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/dashboard');
    const before = (await apiGet(page, '/api/desktop/shell')).body.user.name;
    const renamed = `${before} 二号`;
    t.after(async () => {
      // the demo user's name as it was, for the tests that follow
      await page.evaluate(async (name) => {
        await fetch('/api/me/profile', { method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ displayName: name }) });
      }, before).catch(() => {});
    });
    await page.locator('.dashboard-greeting', { hasText: before }).waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: '账户菜单' }).click();
    await page.getByRole('button', { name: '我的信息' }).click();
    const dialog = page.getByRole('dialog');
    await page.waitForFunction((name) => document.querySelector('[role=dialog] input')?.value === name, before);
    await dialog.locator('input').first().fill(renamed);
    const isSave = (r) => r.url().endsWith('/api/me/profile') && r.request().method() === 'PUT';
    const saved = page.waitForResponse(isSave);
    // the page asks for the shell again once the name is saved: the first such request sent after the save's answer
    let answered = false;
    page.on('response', (r) => isSave(r) && (answered = true));
    const refreshed = new Promise((resolve) =>
      page.on('request', (r) => answered && new URL(r.url()).pathname === '/api/desktop/shell' && !r.url().includes('cached=1') && resolve(r)),
    );
    await dialog.getByRole('button', { name: '保存' }).click();
    assert.equal((await (await saved).json()).displayName, renamed);
    assert.equal((await (await (await refreshed).response()).json()).user.name, renamed);
    const shown = async (when) => {
      await page.locator('.account-name', { hasText: renamed }).waitFor({ timeout: 20_000 });
      await page.locator('.dashboard-greeting', { hasText: renamed }).waitFor({ timeout: 20_000 });
      assert.equal((await apiGet(page, '/api/desktop/shell')).body.user.name, renamed, when);
      assert.equal((await apiGet(page, '/api/desktop/shell?cached=1')).body.user.name, renamed, when);
    };
    await shown('after the save');
    const fresh = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/desktop/shell' && !r.url().includes('cached=1'));
    await page.reload();
    await fresh;
    await shown('after a reload');
    await screenshots(page, 'demo-my-info');
  });

  test("a newsletter shows its picture, fetched through the program's image proxy and never from the picture's host", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');

    // the demo's newsletters load their pictures over plain http from loopback
    let letter = null;
    for (let i = 0; i < 120 && !letter; i++) {
      const r = await apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1');
      letter = (r.status === 200 ? r.body.items : []).find((it) => NEWSLETTER.test(it.subject)) ?? null;
      if (!letter) await page.waitForTimeout(500);
    }
    assert.ok(letter, 'a newsletter is in the inbox');

    await page.goto(`${prog.base}/inbox?tab=${letter.displayState}&focus=${letter.id}`);
    await page.waitForSelector(`.reader-subject:has-text(${JSON.stringify(letter.subject)})`, { timeout: 20_000 });
    const frame = await (await page.waitForSelector('iframe.reader-frame')).contentFrame();
    const picture = await frame.waitForSelector('img', { timeout: 20_000 });
    await frame.waitForFunction(() => document.querySelector('img').complete, null, { timeout: 20_000 });
    assert.ok(await picture.evaluate((img) => img.naturalWidth > 0), 'the picture shows');

    // it came through the program's proxy route, which fetched it from the picture's host
    const src = await picture.getAttribute('src');
    assert.ok(src.startsWith(`${prog.base}/tidepost-img/?u=`), src);
    const original = new URL(src).searchParams.get('u');
    assert.ok(original.startsWith(mail.imagesUrl) && /newsletter-\d+\.png$/.test(original), original);
    // what the mail's frame loaded (its own record: the frame may run apart from the page)
    const loaded = await frame.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
    assert.ok(loaded.includes(src), `${src} in ${loaded}`);
    assert.deepEqual(loaded.filter((u) => new URL(u).port === new URL(mail.imagesUrl).port), [], 'nothing straight from the host');
    assert.ok(mail.imagesLog().includes(`"GET ${new URL(original).pathname} HTTP/1.1" 200`), mail.imagesLog());
    await screenshots(page, 'demo-newsletter');
  });
  test('the demo team space designs its categories with AI: a suggested workflow with its estimate, a stored rule draft', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    const team = seed.tables.teams.find((row) => row.space_kind === 'team' && row.name === '演示团队');
    assert.equal(await enterSpace(page, team.id), 200);
    // 合同 has no workflow yet: the AI drafts one, with the estimate computed in the page
    await page.goto(`${prog.base}/email-labels?key=contracts`);
    await page.waitForSelector('.label-row.current[data-key="contracts"]');
    await page.waitForSelector('.wf-suggestion-name');
    assert.match(await page.textContent('.wf-estimate'), /^近 30 天预计进来 1 封/);
    // 发票 has a stored draft, shown at once in its rule chat
    await page.click('.label-row[data-key="invoices"]');
    await page.click('button:has-text("和 AI 优化判断规则")');
    await page.waitForSelector('.rule-draft textarea[name=ruleDescription]');
    assert.equal(await page.inputValue('.rule-draft textarea[name=ruleDescription]'), '供应商和客户寄来的发票、开票通知和发票更正');
  });
  test("the personal feedback chat opens on a team work's mail: the opening turn, built without AI", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    const team = seed.tables.teams.find((row) => row.space_kind === 'team' && row.name === '演示团队');
    const link = seed.tables.work_emails.find((row) => row.team_id === team.id);
    const work = seed.tables.works.find((row) => row.id === link.work_id);
    const turn = await page.evaluate(async ({ teamId, emailId }) => {
      const entered = await fetch('/api/context/team', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ teamId }) });
      if (entered.status !== 200) return { status: entered.status, body: null };
      const res = await fetch('/api/works/feedback-chat', {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-ui-lang': 'zh' },
        body: JSON.stringify({ emailId, messages: [] }),
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    }, { teamId: team.id, emailId: link.email_id });
    assert.equal(turn.status, 200, JSON.stringify(turn.body));
    assert.equal(turn.body.reply, `这封判成了需要处理，所以建了一项工作『${work.title}』。以后这类邮件怎么处理？`);
    assert.equal(turn.body.proposal, null);
    assert.equal(turn.body.replies.at(-1), '我来说明');
  });
  test('the team feedback chat answers one turn about a team mail through the page', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    const team = seed.tables.teams.find((row) => row.space_kind === 'team' && row.name === '演示团队');
    const mail = seed.tables.email_messages.find((row) => row.team_id === team.id);
    const turn = await page.evaluate(async ({ teamId, emailId }) => {
      const entered = await fetch('/api/context/team', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ teamId }) });
      if (entered.status !== 200) return { status: entered.status, body: null };
      const res = await fetch('/api/ai-guidance/feedback-chat', {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-ui-lang': 'zh' },
        body: JSON.stringify({ emailId, messages: [{ role: 'user', content: '分类打错了' }] }),
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    }, { teamId: team.id, emailId: mail.id });
    assert.equal(turn.status, 200, JSON.stringify(turn.body));
    // the user said the categories are wrong: the chat proposes on them at once, without asking which area again
    assert.equal(turn.body.proposal?.issueType, 'classification', JSON.stringify(turn.body));
    assert.deepEqual(turn.body.replies, []);
    assert.equal(turn.body.canManageTeam, true);
    assert.ok(turn.body.flows.some((f) => f.name === '订单交给我'));
  });
  test("the demo's custom plug-ins: one is read whole, and its preview counts the partner's synced mail", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    const own = seed.tables.user_scenes.find((s) => s.name === '华信贸易订单');
    const read = await apiGet(page, `/api/user-scenes/${own.id}?fresh=1`);
    assert.equal(read.status, 200, JSON.stringify(read.body));
    assert.equal(read.body.item.origin, 'mine');
    assert.deepEqual(read.body.item.definition.domains, ['huaxin-trade.cn']);
    // another organisation's draft is not there; its public one shows its published version
    const hidden = seed.tables.user_scenes.find((s) => s.status === 'draft' && s.organization_id !== own.organization_id);
    assert.equal((await apiGet(page, `/api/user-scenes/${hidden.id}?fresh=1`)).status, 404);
    const community = seed.tables.user_scenes.find((s) => s.status === 'public' && s.organization_id !== own.organization_id);
    const shown = await apiGet(page, `/api/user-scenes/${community.id}?fresh=1`);
    assert.equal(shown.body.item.origin, 'community');
    assert.equal(shown.body.item.definition.titleTemplate, '电费 {title}');
    // the partner's mail arrives with the first sync; the preview counts it
    let preview = null;
    for (let i = 0; i < 60; i++) {
      preview = await page.evaluate(async (id) => {
        const res = await fetch(`/api/user-scenes/${id}/preview`, { method: 'POST', headers: { 'content-type': 'application/json', 'x-ui-lang': 'zh' }, body: '{}' });
        return { status: res.status, body: await res.json().catch(() => null) };
      }, own.id);
      if (preview.status !== 200 || preview.body.count > 0) break;
      await new Promise((r) => setTimeout(r, 1000));
    }
    assert.equal(preview.status, 200, JSON.stringify(preview.body));
    assert.ok(preview.body.count > 0, 'the partner\'s mail is counted');
    for (const s of preview.body.samples) assert.match(s.senderAddress, /[@.]huaxin-trade\.cn$/i);
  });
  test('the plug-in road answers in the demo: the catalogue, the sample picker over the synced mail, and a draft from two samples', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    const list = await apiGet(page, '/api/user-scenes?fresh=1');
    assert.equal(list.status, 200, JSON.stringify(list.body));
    assert.ok(list.body.items.some((s) => s.name === '华信贸易订单'));
    let samples = null;
    for (let i = 0; i < 60; i++) {
      samples = await apiGet(page, '/api/user-scenes/samples?fresh=1');
      if (samples.status !== 200 || samples.body.items.length >= 2) break;
      await new Promise((r) => setTimeout(r, 1000));
    }
    assert.equal(samples.status, 200, JSON.stringify(samples.body));
    assert.equal(samples.body.days, 30);
    const ids = samples.body.items.slice(0, 2).map((m) => m.id);
    assert.equal(ids.length, 2);
    const draft = await page.evaluate(async (emailIds) => {
      const res = await fetch('/api/user-scenes/draft', {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-ui-lang': 'zh' },
        body: JSON.stringify({ prompt: '供应商的订单和账单', emailIds }),
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    }, ids);
    assert.equal(draft.status, 200, JSON.stringify(draft.body));
    assert.ok(draft.body.draft.name.length >= 2);
    assert.ok(Array.isArray(draft.body.draft.definition.fields));
  });
  // The works screen's "feature_used", walked here.
  test('opening the works screen records "feature_used" once: the analytics service receives it with no address or subject', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    await page.goto(`${prog.base}/works`);
    await page.locator('.works-header').waitFor({ timeout: 20_000 });
    await page.goto(`${prog.base}/inbox`);
    await page.goto(`${prog.base}/works`);  // a second visit in the same session records nothing more

    // the sender goes at most every 30 seconds while under 20 events are queued
    let events = [];
    for (let i = 0; i < 180; i++) {
      const r = await fetch(`${gateway.base}/control/analytics`);
      events = (await r.json()).batches.flatMap((b) => b.events ?? []);
      if (events.some((e) => e.event_name === 'feature_used')) break;
      await page.waitForTimeout(500);
    }
    const used = events.filter((e) => e.event_name === 'feature_used' && e.properties.feature === 'works');
    assert.equal(used.length, 1, JSON.stringify(events.map((e) => e.event_name)));
    assert.equal(new Set(events.map((e) => e.event_id)).size, events.length, 'no event twice');
    // no property anywhere holds the demo address, a mail subject or an address at all
    const subjects = (await apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1')).body.items.map((it) => it.subject);
    for (const e of events) {
      const props = JSON.stringify(e.properties);
      assert.ok(!props.includes(DEMO.email) && !/[^\s"@]@[^\s"]*\./.test(props), props);
      for (const subject of subjects) if (subject) assert.ok(!props.includes(subject), `${subject} in ${props}`);
    }
  });

  test('"Upload logs" in the About dialog: a storage failure is told in English, the next try lands in the storage', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'en-US' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    const stored = async () => (await (await fetch(`${gateway.base}/control/uploads`)).json()).stored.filter((s) => s.kind === 'log');
    const before = (await stored()).length;

    await page.getByRole('button', { name: 'Account menu' }).click();
    await page.getByRole('menuitem', { name: 'About' }).click();
    await page.locator('.about-head').waitFor();
    // the storage refuses the next PUT
    const failing = await fetch(`${gateway.base}/control/uploads`, { method: 'POST', body: JSON.stringify({ fail: 503 }) });
    assert.equal(failing.status, 200);
    await page.getByRole('button', { name: 'Upload logs' }).click();
    await page.locator('.inline-error').getByText('Upload failed: the cloud storage answered HTTP 503').waitFor({ timeout: 60_000 });
    assert.equal((await stored()).length, before);

    await page.getByRole('button', { name: 'Upload logs' }).click();
    const done = page.locator('.inline-success');
    await done.getByText(/^Uploaded/).waitFor({ timeout: 60_000 });
    const logs = await stored();
    assert.equal(logs.length, before + 1, JSON.stringify(logs));
    const bundle = logs[logs.length - 1];
    assert.ok(bundle.size > 0 && bundle.object.startsWith('logs/'), JSON.stringify(bundle));
    // the dialog names the stored object by its short id
    assert.equal(await done.textContent(), `Uploaded · ID ${bundle.object.split('/').pop().split('-')[1].slice(0, 8)}`);
    await screenshots(page, 'demo-logs-uploaded');
  });
});
