// The demo world as a newcomer meets it, walked the way a person does: the
// page reloaded again and again (with the browser's back/forward cache on,
// as a browser ships it), the dashboard's chips, a work's card and drawer,
// closing a work with a note, a batch done and undone in the inbox, a wrong
// PDF password in the English page, the Deleted tab across a reload, the
// suggestions bar and the recipients of a reply to all.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { apiGet, signIn } from './account.mjs';
import { browser, CHROMIUM_FLAGS, restOn, screenshot } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

const LOCKED = { subject: '加密价目表', file: '价目表.pdf' };

let world = null;
let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;
let seed = null;

before(async () => {
  world = await startDemo({ mail: { count: 60, readingPaths: true, workMail: 8 } });
  ({ mail, gateway, prog, skipReason, seed } = world);
});

after(() => world?.stop());

/** Waits until `read` answers what `ok` accepts; answers the last answer. */
async function until(page, read, ok, what, tries = 120) {
  let last = null;
  for (let i = 0; i < tries; i++) {
    last = await read();
    if (ok(last)) return last;
    await page.waitForTimeout(500);
  }
  assert.fail(`${what}: ${JSON.stringify(last)?.slice(0, 300)}`);
}

/** The event streams the program keeps open now. */
async function streams() {
  const res = await fetch(prog.base + '/__desktop/state');
  return (await res.json()).eventStreams;
}

async function streamsBecome(page, n, what) {
  await until(page, streams, (c) => c === n, what, 40);
}

async function signedIn(t, { locale = 'zh-CN', next = '/inbox' } = {}) {
  if (skipReason) {
    t.skip(skipReason);
    return null;
  }
  const ctx = await browser({ locale });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  await signIn(page, prog.base, DEMO, next);
  return page;
}

/** The inbox once the demo's mail is in. */
async function screenedInbox(page) {
  const r = await until(
    page,
    () => apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1'),
    (a) => a.status === 200 && a.body.emailTotal >= mail.messages,
    'the demo mail is in',
  );
  return r.body.items;
}

describe('the demo as a new user meets it', () => {
  test('ten reloads two seconds apart each come back at once; a left or hidden page holds no event stream', async (t) => {
    if (skipReason) return t.skip(skipReason);
    // the browser's own back/forward cache, which the test driver turns off by default
    const shipped = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_FLAGS,
      ignoreDefaultArgs: ['--disable-back-forward-cache'],
    });
    t.after(() => shipped.close());
    const ctx = await shipped.newContext({ locale: 'zh-CN', viewport: { width: 1280, height: 800 } });
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    await page.locator('.inbox-row').first().waitFor({ timeout: 30_000 });

    // A stream held by a page gone fills the browser's connections to the
    // program: a load then waits for one to close, most of a minute. The
    // streams the program holds are counted after each reload (a busy
    // machine may take some seconds over a reload whatever it holds).
    const took = [];
    const held = [];
    for (let i = 0; i < 10; i++) {
      await page.waitForTimeout(2_000);
      const started = Date.now();
      await page.reload({ timeout: 90_000 });
      await page.locator('.inbox-row').first().waitFor({ timeout: 90_000 });
      took.push(Date.now() - started);
      held.push(await streams());
    }
    t.diagnostic(`reloads took ${took.join(', ')} ms; the program held ${held.join(', ')} streams after them`);
    assert.ok(Math.max(...held) <= 4, `the program keeps a few streams at most: ${held.join(', ')}`);

    // leaving the page closes its stream; coming back opens it again
    await streamsBecome(page, 1, 'the live page has its stream');
    await page.goto('about:blank');
    await streamsBecome(page, 0, 'a left page holds no stream');
    await page.goBack({ waitUntil: 'commit' });
    await page.locator('.inbox-row').first().waitFor({ timeout: 30_000 });
    await streamsBecome(page, 1, 'the page back again has its stream');

    // a hidden page closes its stream, and opens it when shown again
    const show = (state) =>
      page.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    await show('hidden');
    await streamsBecome(page, 0, 'a hidden page holds no stream');
    await show('visible');
    await streamsBecome(page, 1, 'a page shown again has its stream');
  });

  test('the dashboard\'s "due within 3 days" chip lists the works it counts, and the counts follow the source', async (t) => {
    const page = await signedIn(t, { next: '/dashboard' });
    if (!page) return;
    const sum = (await apiGet(page, '/api/works/summary')).body;
    assert.ok(sum.overdue > 20, 'more overdue works than the focus section lists');
    assert.ok(sum.dueSoon > 0);
    const section = page.locator('.section-focus');
    await section.locator('.work-row').first().waitFor({ timeout: 20_000 });
    const chip = page.locator('.dashboard-chips .chip', { hasText: '3 天内到期' });
    assert.equal(await chip.locator('b').textContent(), String(sum.dueSoon));
    const first = (await apiGet(page, '/api/works?status=todo&due=soon&limit=1')).body.items[0];
    await chip.click();
    await page.waitForFunction((id) => document.querySelector('.section-focus .work-row')?.dataset.workId === id, first.id, { timeout: 20_000 });
    const ids = await section.locator('.work-row').evaluateAll((els) => els.map((e) => e.dataset.workId));
    assert.equal(ids.length, Math.min(sum.dueSoon, 20));
    assert.equal(await page.locator('.works-empty').count(), 0, 'no "no tasks" beside a count');
    // every work listed is due within the next three days (the demo's mail may add more meanwhile)
    const soon = (await apiGet(page, '/api/works?status=todo&due=soon&limit=50')).body.items;
    const soonIds = new Set(soon.map((w) => w.id));
    for (const id of ids) assert.ok(soonIds.has(id), id);
    const now = Date.now();
    for (const w of soon) assert.ok(Date.parse(w.dueAt) >= now - 120_000 && Date.parse(w.dueAt) <= now + 72 * 3_600_000, w.dueAt);
    await screenshot(page, 'newuser-dashboard-due-soon');

    // the counts follow the chosen source
    const bills = sum.apps.find((a) => a.appId === 'bills');
    await page.locator('.dashboard-app select').selectOption('bills');
    await page.waitForFunction((n) => document.querySelector('.dashboard-chips .chip.active b')?.textContent === String(n), bills.dueSoon, {
      timeout: 20_000,
    });
  });

  test('a work\'s card counts the mails its drawer lists, each the demo\'s own mail, once in the inbox; a note typed above "Confirm done" is kept', async (t) => {
    const page = await signedIn(t, { next: '/works' });
    if (!page) return;
    const personal = seed.accounts[0].personal.id;
    const seeded = new Map(seed.tables.works.filter((w) => w.team_id === personal).map((w) => [w.id, w]));
    const open = (await apiGet(page, '/api/works?status=todo&limit=50&offset=0')).body.items;
    const withMail = open.find((w) => seeded.has(w.id) && w.emailCount > 1);
    assert.ok(withMail, 'the first open works hold some of the demo mail');
    const without = open.find((w) => seeded.has(w.id) && w.emailCount === 0);
    const drawer = page.locator('.work-drawer');
    for (const w of [withMail, without]) {
      assert.equal(w.emailCount, seeded.get(w.id).email_count, w.title);
      if (w === withMail) {
        const row = page.locator(`.work-row[data-work-id="${w.id}"]`);
        await row.waitFor({ timeout: 20_000 });
        assert.equal(await row.getByText(`${w.emailCount} 封邮件`).count(), 1, 'the card counts them');
      }
      await page.goto(`${prog.base}/works?work=${w.id}`);
      await drawer.locator('.work-drawer-title', { hasText: w.title }).waitFor({ timeout: 20_000 });
      await page.waitForFunction(() => document.querySelector('.work-drawer')?.getAttribute('aria-busy') === 'false', null, { timeout: 20_000 });
      if (!w.emailCount) {
        assert.equal(await drawer.locator('.work-section p', { hasText: '没有关联邮件' }).count(), 1, w.title);
        continue;
      }
      // the drawer lists as many as the card counts, each a mail of the demo's inbox under the same id
      assert.equal(await drawer.locator('.work-emails li').count(), w.emailCount, w.title);
      for (const href of await drawer.locator('.work-emails li a').evaluateAll((as) => as.map((a) => a.getAttribute('href')))) {
        const id = new URLSearchParams(href.split('?')[1]).get('focus');
        await until(page, () => apiGet(page, `/api/inbox/${id}`), (a) => a.status === 200, `the linked mail ${id} is in the inbox`);
      }
    }
    // the seeded links name the mail the program synced: no mail shows twice
    await screenedInbox(page);
    const all = await until(
      page,
      () => apiGet(page, '/api/inbox?tab=all&limit=1&offset=0&fresh=1'),
      (a) => a.status === 200 && a.body.emailTotal === mail.messages,
      'the inbox holds each demo mail once',
      20,
    );
    assert.equal(all.body.emailTotal, mail.messages);

    const suggested = open.find((w) => w.suggestClose && w.status === 'todo');
    await page.goto(`${prog.base}/works?work=${suggested.id}`);
    await drawer.locator('.work-drawer-title', { hasText: suggested.title }).waitFor({ timeout: 20_000 });
    await drawer.locator('textarea').fill('  已电话确认，款已到  ');
    await drawer.locator('button', { hasText: '确认完成' }).click();
    const detail = await until(
      page,
      () => apiGet(page, `/api/works/${suggested.id}?fresh=1`),
      (a) => a.status === 200 && a.body.work.status === 'done',
      'the work closes',
      40,
    );
    assert.equal(detail.body.work.closeNote, '已电话确认，款已到');
  });

  test('"done" on three to-do mails, then undo: every row comes back with its own reason before the notice', async (t) => {
    const page = await signedIn(t);
    if (!page) return;
    await screenedInbox(page);
    const todo = (
      await until(
        page,
        () => apiGet(page, '/api/inbox?tab=todo&limit=100&offset=0&fresh=1'),
        (a) => a.status === 200 && a.body.items.filter((it) => it.stateReason).length >= 3,
        'three to-do mails with a reason',
      )
    ).body.items.filter((it) => it.stateReason);
    await page.goto(`${prog.base}/inbox?tab=todo`);
    const picked = todo.slice(0, 3);
    for (const it of picked) await page.locator(`.inbox-row[data-id="${it.id}"] .inbox-check-box`).click({ timeout: 20_000 });
    await page.click('.inbox-batch button:has-text("完成")');
    // the notice with its undo stays while the pointer rests on it
    const undo = await restOn(page.locator('#tidepost-toasts .toast button:has-text("撤销")').first());
    for (const it of picked) await page.locator(`.inbox-row[data-id="${it.id}"]`).waitFor({ state: 'detached', timeout: 20_000 });
    await undo.click();
    await page.locator('#tidepost-toasts .toast', { hasText: /已撤销 3 封/ }).waitFor({ timeout: 20_000 });
    // when the notice shows, the list shows all three again
    for (const it of picked) assert.equal(await page.locator(`.inbox-row[data-id="${it.id}"]`).count(), 1, it.subject);
    const after = (await apiGet(page, '/api/inbox?tab=todo&limit=100&offset=0&fresh=1')).body.items;
    for (const it of picked) assert.equal(after.find((x) => x.id === it.id)?.stateReason, it.stateReason, it.subject);
  });

  test('a wrong PDF password in the English page: one message, in English', async (t) => {
    const page = await signedIn(t, { locale: 'en-US' });
    if (!page) return;
    const items = await screenedInbox(page);
    const item = items.find((it) => it.subject === LOCKED.subject);
    await until(
      page,
      () => apiGet(page, `/api/emails/${item.id}/attachments?fresh=1`),
      (a) => a.status === 200 && a.body.attachments.some((x) => x.filename === LOCKED.file && x.password_required === true),
      'the round finds the PDF locked',
    );
    await page.goto(`${prog.base}/inbox?tab=${item.displayState}&focus=${item.id}`);
    const subject = page.locator('.reader-subject', { hasText: item.subject });
    await subject.or(page.locator(`.inbox-row[data-id="${item.id}"]`)).first().waitFor({ timeout: 20_000 });
    if (!(await subject.isVisible())) await page.locator(`.inbox-row[data-id="${item.id}"]`).click();
    const row = page.locator('.reader-attachments-panel .attachment', { hasText: LOCKED.file });
    await row.locator('input[type=password]').waitFor({ timeout: 20_000 }).catch(async (e) => {
      await screenshot(page, 'newuser-password-missing');
      throw e;
    });
    await row.locator('input[type=password]').fill('wrong-password');
    await row.locator('button', { hasText: 'Decrypt & analyze' }).click();
    await row.locator('.form-error', { hasText: 'Wrong password. Try again.' }).waitFor({ timeout: 20_000 });
    const text = (await row.textContent()).replace(LOCKED.file, ''); // the file's own name stays as it is
    assert.doesNotMatch(text, /[\u4e00-\u9fff]/, `no Chinese beside it: ${text}`);
    assert.doesNotMatch(text, /Could not submit/);
    assert.equal(await row.locator('.form-error').count(), 1);
  });

  test('the Deleted tab stays across a reload; the suggestions bar offers no empty "organise by sender"', async (t) => {
    const page = await signedIn(t);
    if (!page) return;
    await page.locator('.inbox-tab', { hasText: '已删除' }).click();
    await page.waitForFunction(() => new URL(location.href).searchParams.get('tab') === 'deleted');
    await page.reload();
    await page.locator('.inbox-tab.current', { hasText: '已删除' }).waitFor({ timeout: 20_000 });

    await screenedInbox(page);
    await page.goto(`${prog.base}/inbox?tab=triaging`);
    await page.locator('.inbox-suggestions').waitFor({ timeout: 20_000 });
    assert.equal(await page.locator('.inbox-suggestions button', { hasText: '按发件人整理' }).count(), 0);
  });

  test('reply all lists the addresses it goes to', async (t) => {
    const page = await signedIn(t);
    if (!page) return;
    const items = await screenedInbox(page);
    let found = null;
    for (const it of items) {
      const d = await apiGet(page, `/api/inbox/${it.id}`);
      const cc = d.body?.email?.cc_recipients;
      if (Array.isArray(cc) && cc.length) {
        found = { it, cc: cc.map((c) => (c.address ?? c).toLowerCase()) };
        break;
      }
    }
    assert.ok(found, 'a demo mail with Cc');
    await page.goto(`${prog.base}/inbox?tab=${found.it.displayState}&focus=${found.it.id}`);
    await page.locator('.reader-subject', { hasText: found.it.subject }).waitFor({ timeout: 20_000 });
    await page.locator('button', { hasText: '回复全部' }).first().click();
    const head = page.locator('.composer-editor');
    await head.locator('.composer-header-line').first().waitFor({ timeout: 20_000 });
    const text = (await head.locator('.composer-header-line').allTextContents()).join('\n');
    assert.match(text, new RegExp(`收件人：.*${found.it.senderAddress.toLowerCase().replace(/[.]/g, '\\.')}`));
    for (const a of found.cc) assert.ok(text.includes(a), `${a} in: ${text}`);
  });

  test('the English page: each navigation entry opens a screen of that name, none only "not available yet"', async (t) => {
    const page = await signedIn(t, { locale: 'en-US', next: '/inbox' });
    if (!page) return;
    assert.equal((await page.locator('.space-title').first().textContent()).trim(), 'Tide Post');
    assert.equal(await page.title(), 'Tide Post', 'the window title names the product as the page does');
    await page.locator('.nav-item[href="/email-labels"]').waitFor({ timeout: 20_000 }); // once the space's apps are read
    const nav = await page.locator('.nav-item[href]').evaluateAll((els) =>
      els.map((e) => ({ href: e.getAttribute('href'), label: e.querySelector('.nav-label')?.textContent.trim() })),
    );
    t.diagnostic(JSON.stringify(nav));
    for (const n of nav) {
      await page.locator(`.nav-item[href="${n.href}"]`).click();
      await page.locator(`.nav-item.current[href="${n.href}"]`).waitFor({ timeout: 20_000 });
      assert.equal(await page.getByText('Not available in the desktop app yet').count(), 0, `${n.label} (${n.href})`);
    }
    // a screen is titled as its entry names it
    const title = (href) => nav.find((n) => n.href === href)?.label;
    for (const href of ['/dashboard', '/email-labels', '/ai-guidance', '/apps']) {
      await page.goto(`${prog.base}${href}`);
      await page.locator('.page-title').first().waitFor({ timeout: 20_000 });
      assert.equal((await page.locator('.page-title').first().textContent()).trim(), title(href), href);
    }
    // the inbox's label sidebar takes the same word, and the filters' × closes the filters
    await page.goto(`${prog.base}/inbox`);
    await page.locator('.inbox-sidebar.collapsed button[aria-label="Expand categories"]').click({ timeout: 20_000 });
    await page.locator('.inbox-sidebar .eyebrow').first().waitFor({ timeout: 20_000 });
    assert.equal((await page.locator('.inbox-sidebar .eyebrow').first().textContent()).trim(), 'Categories');
    await page.locator('button.chip[aria-expanded]', { hasText: 'Filters' }).click();
    await page.locator('.inbox-filter-actions button[aria-label="Close filters"]').click();
    await page.locator('.inbox-filter-actions').waitFor({ state: 'detached', timeout: 20_000 });
  });

  test('"new today" counts the day the listed mail calls today, and names the zone where the computer\'s day is another', async (t) => {
    const page = await signedIn(t, { locale: 'en-US', next: '/inbox' });
    if (!page) return;
    await screenedInbox(page);
    // the demo's organisation keeps the computer's own zone: the count is the mail listed since midnight here
    const read = () =>
      page.evaluate(async () => {
        const items = [];
        for (let offset = 0; ; ) {
          const a = await (await fetch(`/api/inbox?tab=all&limit=100&offset=${offset}&fresh=1`)).json();
          items.push(...a.items);
          if (!a.items.length || a.nextOffset >= a.total) {
            const midnight = new Date();
            midnight.setHours(0, 0, 0, 0);
            const today = new Set();
            for (const it of items) for (const m of [it, ...(it.relatedEmails ?? [])]) if (Date.parse(m.receivedAt) >= midnight.getTime()) today.add(m.id);
            return { stats: a.stats, today: today.size, midnight: midnight.toISOString() };
          }
          offset = a.nextOffset;
        }
      });
    const counted = await read();
    t.diagnostic(JSON.stringify(counted));
    assert.equal(counted.stats.todayNew, counted.today, 'the count is the mail listed since midnight');
    const line = page.locator('.inbox-today');
    await line.waitFor({ timeout: 20_000 });
    assert.match(await line.textContent(), /^\d+ new today · \d+ done this week$/);

    // seen from a computer half a world away, the count names the organisation's zone
    const zone = counted.stats.timeZone;
    const away = (await page.evaluate(() => new Date().getTimezoneOffset())) === 0 ? 'Pacific/Kiritimati' : 'UTC';
    const ctx = await browser({ locale: 'en-US', timezoneId: away });
    t.after(() => ctx.close());
    const there = await ctx.newPage();
    await signIn(there, prog.base, DEMO, '/inbox');
    const far = there.locator('.inbox-today');
    await far.waitFor({ timeout: 20_000 });
    const farText = await far.textContent();
    assert.ok(farText.includes(`(${zone})`), farText);
    assert.ok((await far.getAttribute('title')).includes(zone));
  });
  test('the dashboard\'s "not sorted yet" count is the count the triage tab it opens shows', async (t) => {
    const page = await signedIn(t, { locale: 'en-US', next: '/dashboard' });
    if (!page) return;
    // once the screening has been through the demo mail, the counts hold still
    await until(
      page,
      () => apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1'),
      (a) => a.status === 200 && a.body.emailTotal >= mail.messages && a.body.items.flatMap((it) => [it, ...(it.relatedEmails ?? [])]).every((it) => it.processingStatus === 'completed'),
      'the demo mail is screened',
    );
    await page.goto(`${prog.base}/dashboard`);
    const card = page.locator('.dashboard-card', { hasText: 'been sorted yet' });
    await card.waitFor({ timeout: 20_000 });
    const said = Number((await card.locator('p').textContent()).match(/^(\d+) /)?.[1]);
    assert.ok(said > 0, await card.textContent());
    await card.locator('a[href="/inbox?tab=triaging"]').click();
    const tab = page.locator('.inbox-tab.current .inbox-tab-count');
    await tab.waitFor({ timeout: 20_000 });
    assert.equal(Number(await tab.textContent()), said, 'the tab counts what the card said');
  });

  test('every screen of the English page speaks English: no Chinese in its own texts, only in the data it shows', async (t) => {
    const page = await signedIn(t, { locale: 'en-US', next: '/dashboard' });
    if (!page) return;
    // What the demo holds is its data, in whatever language it was written:
    // every text of the seed, and what the screening and the works made of
    // the mail. A run of Chinese in the page that is none of it is the page's own.
    const data = new Set();
    const collect = (v) => {
      if (typeof v === 'string') data.add(v);
      else if (Array.isArray(v)) v.forEach(collect);
      else if (v && typeof v === 'object') Object.values(v).forEach(collect);
    };
    collect(seed);
    const readData = async () => {
      const r = await apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1');
      if (r.status === 200) collect(r.body.items);
      for (const status of ['todo', 'done'])
        for (let offset = 0; offset < 1000; offset += 50) {
          const w = await apiGet(page, `/api/works?status=${status}&limit=50&offset=${offset}&owner=all&fresh=1`);
          if (w.status !== 200) break;
          collect(w.body.items);
          if (!w.body.hasMore) break;
        }
    };
    await readData();
    const corpus = () => [...data].join('\n');
    // Texts the page shows in English too because they are given only in Chinese, each with why.
    const CHINESE_ONLY = [
      [/^AI 判定：/, "the screening's reasons are given only in Chinese"],
      [/应用 Secret/, 'the integrations\' "应用 Secret" is given only in Chinese'],
    ];
    const HAN = /[\p{Script=Han}\u3000-\u303f\uff00-\uffef]+/gu;
    const PUNCT_ONLY = /^[\u3000-\u303f\uff00-\uffef]+$/u;
    const own = async (where) => {
      const texts = await page.evaluate(() => {
        const out = [];
        const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          const el = n.parentElement;
          if (!el || el.closest('script,style,iframe') || !el.getClientRects().length) continue;
          const text = n.textContent.trim();
          if (text) out.push(text);
        }
        for (const el of document.querySelectorAll('[placeholder],[aria-label],[title]'))
          for (const a of ['placeholder', 'aria-label', 'title']) if (el.getAttribute(a)) out.push(el.getAttribute(a).trim());
        return out;
      });
      const all = corpus();
      const found = [];
      for (const text of texts) {
        if (!text.match(HAN) || all.includes(text) || CHINESE_ONLY.some(([re]) => re.test(text))) continue;
        // a run of Chinese inside a text of the page's own: data only when the data has it, punctuation never
        const bad = text.match(HAN).filter((run) => PUNCT_ONLY.test(run) || !all.includes(run));
        if (bad.length) found.push(`${where}: ${JSON.stringify(text)} (${bad.join(' ')})`);
      }
      return found;
    };
    // the page's reads of the local API in flight (the event stream never ends, so it is left out,
    // and so is the sign-in keep-alive: the page reads only the status of its answer, so the
    // browser never reports it finished, and each wait below ran out its 10 s on it)
    const reading = new Set();
    page.on('request', (r) => {
      const p = new URL(r.url()).pathname;
      if (p.startsWith('/api/') && p !== '/api/cairn-sso/refresh') reading.add(r);
    });
    for (const ended of ['requestfinished', 'requestfailed']) page.on(ended, (r) => reading.delete(r));
    const quiet = async () => {
      for (let i = 0; i < 100 && (reading.size > 0 || (await page.locator('.loading-view').count())); i++) await page.waitForTimeout(100);
    };
    const visit = async (path, ready = '.nav-item.current, .page-title, h1') => {
      reading.clear(); // what the page before asked is no longer waited for
      await page.goto(`${prog.base}${path}`);
      await page.locator(ready).first().waitFor({ timeout: 20_000 });
      await quiet();
      await readData(); // the works made from the mail meanwhile are data too
      return own(path);
    };
    const found = [];
    const SCREENS = ['/dashboard', '/works', '/works?status=done', '/inbox', '/inbox?tab=triaging', '/mail-tidy', '/apps', '/ai-guidance', '/email-labels', '/mailboxes', '/reminders', '/teams', '/integrations', '/billing'];
    for (const path of SCREENS) found.push(...(await visit(path)));
    // a work's drawer
    await page.goto(`${prog.base}/works`);
    await page.locator('.work-row').first().click({ timeout: 20_000 });
    await page.locator('.work-drawer').waitFor({ timeout: 20_000 });
    await quiet();
    await readData();
    found.push(...(await own('/works (drawer)')));

    // a tidy-up paused by its manager: the card says so in English
    const started = await page.evaluate(async () => {
      const post = (p, b) => fetch(p, { method: 'POST', headers: { 'content-type': 'application/json', 'x-ui-lang': 'en' }, body: JSON.stringify(b ?? {}) });
      const r = await post('/api/mail-tidy', { steps: ['relabel'], days: 30, mailboxIds: [], untaggedOnly: true, confirm: true, confirmCost: true });
      if (r.status !== 200) return r.status;
      return (await post('/api/mail-tidy/pause')).status;
    });
    if (started === 200) {
      found.push(...(await visit('/mail-tidy', '.tidy-card')));
      await page.evaluate(() => fetch('/api/mail-tidy/cancel', { method: 'POST' }));
    } else t.diagnostic(`no tidy-up to pause (${started})`);

    // the team space: its works with their urgency levels, its inbox
    const team = seed.accounts[0].teams.find((x) => x.name === '演示团队') ?? seed.accounts[0].teams[0];
    const switched = await page.evaluate(
      async (id) => (await fetch('/api/context/space', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ spaceId: id }) })).status,
      team.id,
    );
    assert.equal(switched, 200);
    await readData();
    const members = await apiGet(page, '/api/works/assignees');
    if (members.status === 200) collect(members.body);
    for (const path of ['/dashboard?owner=all', '/works?owner=all', '/inbox', '/mail-workflow', '/ai-guidance', '/apps']) found.push(...(await visit(path)));
    assert.deepEqual(found, [], 'Chinese in the English page');
  });
});
