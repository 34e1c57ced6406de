// The notification bell in the demo world (its mail servers, the gateway
// stand-in seeded by scripts/demo-seed.py with a reminder a few seconds
// after sign-in): the seeded notices and the reminder with their count, a
// notice added through the stand-in's control arriving while the page is
// open as a toast and in the list, marking read, a work link opening the
// work, links the page refuses to follow, "tidepost:notification-open" as
// the desktop relays a click on its notification, "全部已读", and 99+.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, restOn } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

const WORK = (n) => `d0000000-0000-4000-9000-${String(n).padStart(12, '0')}`;
const NOTICE = (n) => `d0000000-0000-4000-8000-0000000004${String(n).padStart(2, '0')}`;

describe('the notification bell in the demo', () => {
  let world = { gateway: null, prog: null, skipReason: null };

  before(async () => {
    world = await startDemo({ mail: { count: 6 }, seedArgs: ['--reminder-after', '2'] });
  });

  after(() => world.stop?.());

  /** Adds a notice of the demo user now, through the stand-in's loopback control; its id. */
  async function addNotice(notice) {
    const res = await fetch(`${world.gateway.base}/control/notifications`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ email: DEMO.email, ...notice }),
    });
    const body = await res.json();
    assert.equal(res.status, 200, JSON.stringify(body));
    return body.id;
  }

  test('lists, counts, toasts, marks read and follows links', async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const marks = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/notifications/read') marks.push(JSON.parse(r.postData()));
    });
    await signIn(page, world.prog.base, DEMO, '/dashboard');
    const badge = page.locator('.sidebar .bell .count-badge');
    const panel = page.locator('.popover.notifications');
    const titles = () => panel.locator('.notification-title').allTextContents();
    const unreadTitles = () => panel.locator('.notification.unread .notification-title').allTextContents();

    // the reminder asked for two seconds after sign-in reaches the list: a notice of the work, linking to it
    let reminder = null;
    for (let i = 0; i < 100 && !reminder; i++) {
      const r = await apiGet(page, '/api/notifications');
      // the seeded notice of the same work is already read: the new one is not
      reminder = r.body?.items?.find((it) => it.kind === 'work_reminder' && it.link === `/dashboard?work=${WORK(3)}` && !it.read) ?? null;
      if (!reminder) await page.waitForTimeout(200);
    }
    assert.ok(reminder, 'the sign-in reminder arrived');
    assert.equal(reminder.title, '回复客户问题 3');
    assert.equal(reminder.body, '回信说明处理进度');

    // the personal space's notices and the organisation's, newest first; the team space's is not listed
    await page.reload();
    await badge.filter({ hasText: /^4$/ }).waitFor({ timeout: 15_000 });
    await page.click('.sidebar .bell');
    assert.deepEqual(await titles(), ['回复客户问题 3', '工作今天到期', '工作明天到期', '套餐即将续费', '工作已到期']);
    assert.deepEqual(await unreadTitles(), ['回复客户问题 3', '工作今天到期', '工作明天到期', '套餐即将续费']);
    await page.click('.sidebar .bell');

    // added while the page is open: the change stream tells the page
    // the notice shows as a toast and in the list, and the badge follows
    const added = await addNotice({ title: '新的通知', body: '从控制台加的', link: '/inbox' });
    // (the toast stays while the pointer rests on it)
    const toast = await restOn(page.locator('.toast', { hasText: '新的通知' }), 15_000);
    await badge.filter({ hasText: /^5$/ }).waitFor({ timeout: 15_000 });
    // the toast opens it: marked read, and its link followed in the page
    await toast.locator('.toast-link').click();
    await page.waitForURL((u) => u.pathname === '/inbox', { timeout: 15_000 });
    await badge.filter({ hasText: /^4$/ }).waitFor({ timeout: 15_000 });
    assert.deepEqual(marks.at(-1), { ids: [added] });

    // a work link opens the work through the works list
    await page.click('.sidebar .bell');
    await panel.locator('.notification', { hasText: '工作今天到期' }).click();
    await page.waitForURL((u) => u.pathname === '/works' && u.searchParams.get('work') === WORK(1), { timeout: 15_000 });
    await badge.filter({ hasText: /^3$/ }).waitFor({ timeout: 15_000 });
    assert.deepEqual(marks.at(-1), { ids: [NOTICE(1)] });

    // links that lead off the page are not followed; the notice is only marked read
    const offsite = await addNotice({ title: '别处的链接', link: '/\\evil.example' });
    await badge.filter({ hasText: /^4$/ }).waitFor({ timeout: 15_000 });
    const here = page.url();
    await page.click('.sidebar .bell');
    await panel.locator('.notification', { hasText: '别处的链接' }).click();
    await badge.filter({ hasText: /^3$/ }).waitFor({ timeout: 15_000 });
    assert.deepEqual(marks.at(-1), { ids: [offsite] });
    assert.equal(page.url(), here);

    // a click on the desktop notification, as the desktop relays it: marked read, its work opened
    await page.evaluate(
      (detail) => window.dispatchEvent(new CustomEvent('tidepost:notification-open', { detail })),
      { id: NOTICE(2), link: `/dashboard?work=${WORK(2)}` },
    );
    await page.waitForURL((u) => u.pathname === '/works' && u.searchParams.get('work') === WORK(2), { timeout: 15_000 });
    await badge.filter({ hasText: /^2$/ }).waitFor({ timeout: 15_000 });
    assert.deepEqual(marks.at(-1), { ids: [NOTICE(2)] });
    // and one whose link leads off the page is only marked read
    const before = page.url();
    await page.evaluate(
      (detail) => window.dispatchEvent(new CustomEvent('tidepost:notification-open', { detail })),
      { id: NOTICE(3), link: '//evil.example' },
    );
    await badge.filter({ hasText: /^1$/ }).waitFor({ timeout: 15_000 });
    assert.deepEqual(marks.at(-1), { ids: [NOTICE(3)] });
    assert.equal(page.url(), before);

    // "全部已读" clears the badge, here and on the server
    await page.click('.sidebar .bell');
    const marked = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/notifications/read');
    await panel.getByRole('button', { name: '全部已读' }).click();
    assert.deepEqual(await (await marked).json(), { success: true, unreadCount: 0 });
    assert.deepEqual(marks.at(-1), { all: true });
    assert.equal(await badge.count(), 0);
    assert.deepEqual(await unreadTitles(), []);
    assert.equal((await apiGet(page, '/api/notifications')).body.unreadCount, 0);
    await page.click('.sidebar .bell');

    // 150 unread read "99+"
    for (let i = 0; i < 150; i++) await addNotice({ title: `批量通知 ${i}`, link: '/inbox' });
    await badge.filter({ hasText: /^99\+$/ }).waitFor({ timeout: 15_000 });
  });

  test('a notice added on the server reaches the page through the change stream: a toast with its title, the badge, first in the list', async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, world.prog.base, DEMO, '/dashboard');
    // start from nothing unread, so the badge counts the new notice alone
    const cleared = await page.evaluate(async () => {
      const res = await fetch('/api/notifications/read', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"all":true}' });
      return res.status;
    });
    assert.equal(cleared, 200);
    await page.reload();
    const badge = page.locator('.sidebar .bell .count-badge');
    await page.waitForSelector('.app .nav-item');
    assert.equal(await badge.count(), 0);

    // no page event is sent by hand: only the stand-in's change stream tells the program
    await addNotice({ title: '流里来的通知', body: '服务器上新加的', link: '/inbox' });
    await page.locator('.toast', { hasText: '流里来的通知' }).waitFor({ timeout: 15_000 });
    await badge.filter({ hasText: /^1$/ }).waitFor({ timeout: 15_000 });
    await page.click('.sidebar .bell');
    const first = page.locator('.popover.notifications .notification-title').first();
    assert.equal(await first.textContent(), '流里来的通知');
  });
});
