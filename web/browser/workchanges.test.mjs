// Changing works from the works screen. In the demo world (its mail servers,
// the gateway stand-in seeded by scripts/demo-seed.py) the demo user closes a
// work from the drawer with a note, undoes it, and reopens a closed one. In a
// team space (members Ann and Cy, manager Bo, each on a program of their own)
// a member claims an unassigned work, a second member's late claim shows the
// route's refusal, and the manager assigns a work by the member menu.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, restOn, ROOT, startWorld } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

/**
 * Waits for a toast with the text and answers it, with the pointer resting on
 * it (the test may check other things before it uses the toast's undo).
 */
const toast = (page, text) => restOn(page.locator('.toast', { hasText: text }).first(), 15_000);

/** Reads a work through the local API, past the page's answer cache. */
async function workOf(page, id) {
  const r = await apiGet(page, `/api/works/${id}?fresh=1`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.work;
}

const BILL = 'd0000000-0000-4000-9000-00000000b111';

describe('closing and reopening works in the demo', () => {
  let world = { gateway: null, prog: null, skipReason: null };
  let seed = null;

  before(async () => {
    world = await startDemo({
      mail: { count: 6 },
      shape: (seed) => {
        // a bill with nothing to pay, a month overdue (first on the dashboard),
        // that the server does not suggest closing: its presenter does
        const model = seed.tables.works.find((w) => w.status === 'todo' && w.app_id === null);
        seed.tables.works.push({
          ...model,
          id: BILL,
          app_id: 'bills',
          matter_key: 'bill-cmb-8888-2026-11',
          title: '账单',
          next_step: '',
          due_at: new Date(Date.now() - 30 * 86_400_000).toISOString(),
          fields: { bank: 'cmb', last4: '8888', period: '2026-11', amountDue: [{ amount: 0, currency: 'CNY' }], dueDate: '2026-11-20' },
          suggest_close: false,
          suggest_close_reason: '',
          search_text: '账单',
        });
      },
    });
    ({ seed } = world);
  });

  after(() => world.stop?.());

  test('done with a note from the drawer, undo, and reopen from the done tab', async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, world.prog.base, DEMO, '/works');

    // a generic open work the AI does not suggest closing: its button reads "完成"
    const target = seed.tables.works.find((w) => w.status === 'todo' && w.app_id === null && !w.suggest_close && w.due_at);
    await page.goto(`${world.prog.base}/works?work=${target.id}`);
    const drawer = page.locator('.work-drawer');
    await drawer.locator('.work-drawer-title', { hasText: target.title }).waitFor({ timeout: 20_000 });
    await drawer.locator('textarea').fill('  已回复客户 ');
    await drawer.getByRole('button', { name: '完成', exact: true }).click();
    const notice = await toast(page, '已完成');
    assert.equal((await workOf(page, target.id)).status, 'done');
    assert.equal((await workOf(page, target.id)).closeNote, '已回复客户');
    // the work left the todo list
    await page.locator(`.work-row[data-work-id="${target.id}"]`).waitFor({ state: 'detached', timeout: 15_000 });

    // undo sends reopen
    await notice.getByRole('button', { name: '撤销' }).click();
    await toast(page, '已撤销');
    assert.equal((await workOf(page, target.id)).status, 'todo');

    // a closed work reopens from the done tab's drawer
    const closed = seed.tables.works.find((w) => w.status === 'done');
    await page.goto(`${world.prog.base}/works?status=done&work=${closed.id}`);
    // titled as the page presents it (a bill or trip by its fields)
    const closedTitle = (await workOf(page, closed.id)).title;
    await drawer.locator('.work-drawer-title', { hasText: closedTitle }).waitFor({ timeout: 20_000 });
    assert.ok(await drawer.locator('.work-closed').count(), 'the close state shows');
    await drawer.getByRole('button', { name: '重新打开' }).click();
    await toast(page, '已重新打开');
    assert.equal((await workOf(page, closed.id)).status, 'todo');
    // a reopen offers no undo
    assert.equal(await page.locator('.toast', { hasText: '已重新打开' }).getByRole('button', { name: '撤销' }).count(), 0);
    await page.locator(`.work-row[data-work-id="${closed.id}"]`).waitFor({ state: 'detached', timeout: 15_000 });

    // "e" closes the open work and the drawer moves to the work that took its place
    await page.goto(`${world.prog.base}/works`);
    await page.locator('.work-row').nth(2).waitFor({ timeout: 20_000 });
    const ids = await page.locator('.work-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-work-id')));
    await page.locator(`.work-row[data-work-id="${ids[0]}"] .work-row-main`).click();
    await drawer.locator('.work-drawer-title').waitFor({ timeout: 20_000 });
    await page.locator('.works-title').click();
    const second = await page.locator(`.work-row[data-work-id="${ids[1]}"] .work-row-title`).textContent();
    await page.keyboard.press('e');
    await drawer.locator('.work-drawer-title', { hasText: second }).waitFor({ timeout: 15_000 });
    assert.notEqual((await workOf(page, ids[0])).status, 'todo');
    assert.match(new URL(page.url()).search, new RegExp(`work=${ids[1]}`));
  });

  test("the dashboard's row menu by right click and the menu key: a bill's own offer to close, done and undo", async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, world.prog.base, DEMO, '/works');
    // the bill is the first work by due date: another test's "e" on the first row may have closed it
    const reopened = await page.evaluate(
      async (id) => (await fetch(`/api/works/${id}`, { method: 'PATCH', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ action: 'reopen' }) })).status,
      BILL,
    );
    assert.equal(reopened, 200);
    await page.goto(`${world.prog.base}/dashboard`);
    const row = page.locator(`.section-focus .work-row[data-work-id="${BILL}"]`);
    await row.waitFor({ timeout: 40_000 });
    // the presenter's texts and its offer to close reach the row
    assert.equal(await row.locator('.work-row-title').textContent(), '招商银行 尾号 8888 · 11 月账单');
    assert.equal(await row.locator('.work-row-next').textContent(), '本期无需还款');
    assert.equal(await row.locator('.work-suggest').count(), 1);

    // right click: details, the suggested closing and skip
    await row.locator('.work-row-main').click({ button: 'right' });
    const menu = page.getByRole('menu');
    await menu.waitFor();
    assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['查看详情', '确认完成', '不处理']);
    await menu.getByRole('menuitem', { name: '确认完成' }).click();
    // closed with done and the reason as note: the server made no suggestion to confirm
    const notice = await toast(page, '已完成');
    const closed = await workOf(page, BILL);
    assert.deepEqual([closed.status, closed.closeNote], ['done', '本期无需还款']);
    await row.waitFor({ state: 'detached', timeout: 15_000 });
    await notice.getByRole('button', { name: '撤销' }).click();
    await toast(page, '已撤销');
    assert.equal((await workOf(page, BILL)).status, 'todo');
    await row.waitFor({ timeout: 15_000 });

    // the menu key on the focused row: Escape closes the menu, "查看详情" opens the drawer
    await row.locator('.work-row-main').focus();
    await page.keyboard.press('ContextMenu');
    await menu.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '查看详情');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    await row.locator('.work-row-main').focus();
    await page.keyboard.press('Shift+F10');
    await menu.getByRole('menuitem', { name: '查看详情' }).click();
    await page.locator('.work-drawer .work-drawer-title', { hasText: '招商银行 尾号 8888 · 11 月账单' }).waitFor({ timeout: 15_000 });

    // "不处理" from the menu of the next row, undone as well
    const next = page.locator('.section-focus .work-row').nth(1);
    const nextId = await next.getAttribute('data-work-id');
    await next.locator('.work-row-main').click({ button: 'right' });
    await menu.getByRole('menuitem', { name: '不处理' }).click();
    const skipped = await toast(page, '已标为不处理');
    assert.equal((await workOf(page, nextId)).status, 'dismissed');
    await skipped.getByRole('button', { name: '撤销' }).click();
    await toast(page, '已撤销');
    assert.equal((await workOf(page, nextId)).status, 'todo');
  });

  test('batch done: check boxes, a Shift range and x select; one refused work leaves a partial notice; undo reopens the rest', async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, world.prog.base, DEMO, '/works');
    await page.locator('.work-row').nth(4).waitFor({ timeout: 20_000 });
    const ids = (await page.locator('.work-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-work-id')))).slice(0, 4);
    const check = (id) => page.locator(`.work-row[data-work-id="${id}"] .work-row-check`);
    const bar = page.locator('.works-batch');

    // a click, then Shift-click two rows further: three rows
    await check(ids[0]).click();
    await check(ids[2]).click({ modifiers: ['Shift'] });
    await bar.locator('.works-batch-count', { hasText: '已选 3 项' }).waitFor();
    // x on the cursor row (the first, after j) clears it and selects it again
    await page.locator('.works-title').click();
    await page.keyboard.press('j');
    await page.keyboard.press('x');
    await bar.locator('.works-batch-count', { hasText: '已选 2 项' }).waitFor();
    await page.keyboard.press('x');
    await bar.locator('.works-batch-count', { hasText: '已选 3 项' }).waitFor();
    // Shift-click on a selected row clears the range back to the last clicked row
    await check(ids[3]).click();
    await check(ids[1]).click({ modifiers: ['Shift'] });
    await bar.locator('.works-batch-count', { hasText: '已选 1 项' }).waitFor();
    await check(ids[1]).click({ modifiers: ['Shift'] });
    await check(ids[2]).click();
    await bar.locator('.works-batch-count', { hasText: '已选 3 项' }).waitFor();
    assert.deepEqual(await page.locator('.work-row[data-selected="true"]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-work-id'))), ids.slice(0, 3));

    // the second work is skipped elsewhere meanwhile: the route refuses to close it
    const skipped = await page.evaluate(async (id) => (await fetch(`/api/works/${id}`, { method: 'PATCH', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ action: 'dismiss' }) })).status, ids[1]);
    assert.equal(skipped, 200);
    await bar.getByRole('button', { name: '完成', exact: true }).click();
    const notice = await toast(page, '2 项已处理，1 项没有成功，请稍后重试。');
    for (const id of [ids[0], ids[2]]) assert.equal((await workOf(page, id)).status, 'done');
    await page.locator(`.work-row[data-work-id="${ids[0]}"]`).waitFor({ state: 'detached', timeout: 15_000 });

    // undo reopens the two that were closed, not the one skipped elsewhere
    await notice.getByRole('button', { name: '撤销' }).click();
    await toast(page, '已撤销');
    for (const id of [ids[0], ids[2]]) assert.equal((await workOf(page, id)).status, 'todo');
    assert.equal((await workOf(page, ids[1])).status, 'dismissed');
    // Escape clears what is left of the selection
    await page.locator(`.work-row[data-work-id="${ids[3]}"]`).waitFor({ timeout: 15_000 });
    await check(ids[3]).click();
    await bar.waitFor();
    await page.locator('.works-title').click();
    await page.keyboard.press('Escape');
    await bar.waitFor({ state: 'detached' });
  });
});

const ORG = 'e0000000-0000-4000-8000-000000000001';
const TEAM = 'e0000000-0000-4000-8000-000000000002';
const PEOPLE = {
  ann: { email: 'ann@team.test', name: '安', profileId: 'e0000000-0000-4000-8000-0000000000a1', chainRole: 'member' },
  cy: { email: 'cy@team.test', name: '西', profileId: 'e0000000-0000-4000-8000-0000000000c1', chainRole: 'member' },
  bo: { email: 'bo@team.test', name: '波', profileId: 'e0000000-0000-4000-8000-0000000000b1', chainRole: 'team_admin' },
  vi: { email: 'vi@team.test', name: '维', profileId: 'e0000000-0000-4000-8000-0000000000d1', chainRole: 'viewer' },
};
// Ann's second team, with one work of its own
const TEAM2 = 'e0000000-0000-4000-8000-000000000003';
const TEAM2_WORK = 'e0000000-0000-4000-9000-000000000301';

function teamSeed() {
  const made = spawnSync(
    'python3',
    ['-c', `import json, sys; sys.path.insert(0, "scripts"); import demo_works; print(json.dumps(demo_works.generate("${ORG}", "${TEAM}", "${PEOPLE.bo.profileId}", count=16, personal=False)))`],
    { cwd: ROOT, encoding: 'utf8' },
  );
  if (made.status !== 0) throw new Error(`demo_works failed: ${made.stderr}`);
  const works = JSON.parse(made.stdout);
  const people = Object.values(PEOPLE);
  const model = works.works.find((w) => w.status === 'todo' && w.app_id === null);
  works.works.push({ ...model, id: TEAM2_WORK, team_id: TEAM2, matter_key: null, title: '核对采购单', next_step: '对一下数量', owner_profile_id: PEOPLE.ann.profileId, search_text: '核对采购单 对一下数量' });
  const purchasing = { id: TEAM2, organizationId: ORG, name: '采购组', chainRole: 'member', tenantRole: 'member' };
  return {
    accounts: people.map((p) => ({
      email: p.email,
      name: p.name,
      code: '123456',
      profileId: p.profileId,
      teams: [
        { id: TEAM, organizationId: ORG, name: '销售组', chainRole: p.chainRole, tenantRole: p.chainRole === 'team_admin' ? 'owner' : 'member' },
        ...(p === PEOPLE.ann ? [purchasing] : []),
      ],
    })),
    tables: {
      teams: [
        { id: TEAM, organization_id: ORG, name: '销售组', team_type: 'general', status: 'active', space_kind: 'team', created_by: PEOPLE.bo.profileId },
        { id: TEAM2, organization_id: ORG, name: '采购组', team_type: 'general', status: 'active', space_kind: 'team', created_by: PEOPLE.ann.profileId },
      ],
      team_members: [
        ...people.map((p) => ({ team_id: TEAM, organization_id: ORG, profile_id: p.profileId, status: 'active', role: p.chainRole })),
        { team_id: TEAM2, organization_id: ORG, profile_id: PEOPLE.ann.profileId, status: 'active', role: 'member' },
      ],
      profiles: people.map((p) => ({ id: p.profileId, display_name: p.name, email: p.email })),
      ...works,
    },
  };
}

describe('claiming and assigning works in a team', () => {
  let world = null;
  let seed = null;

  before(async () => {
    seed = teamSeed();
    world = await startWorld(seed, 4);
  });
  after(async () => world?.stop());

  const signedIn = async (t, i, who, next) => {
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, world.programs[i].base, { email: who.email, code: '123456' }, next);
    return page;
  };

  test('a member claims an unassigned work; a second member sees the refusal; the manager assigns by the menu', async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const unassigned = seed.tables.works.filter((w) => w.status === 'todo' && !w.owner_profile_id);
    const [claimed, assigned] = unassigned;

    // both members look at the unassigned tab before either claims
    const ann = await signedIn(t, 0, PEOPLE.ann, '/works');
    const cy = await signedIn(t, 1, PEOPLE.cy, '/works');
    // Cy's program hears of Ann's claim through the change feed and may
    // re-read the list before Cy clicks: Cy's list answers stay as they
    // were before the claim, so the click is surely a late one.
    let frozen = false;
    const lists = new Map();
    await cy.route(
      (u) => u.pathname === '/api/works',
      async (route) => {
        const url = route.request().url();
        if (!frozen || !lists.has(url)) {
          const response = await route.fetch();
          lists.set(url, { status: response.status(), headers: response.headers(), body: await response.text() });
        }
        await route.fulfill(lists.get(url));
      },
    );
    for (const page of [ann, cy]) {
      await page.getByRole('tab', { name: '未指派' }).click();
      await page.locator(`.work-row[data-work-id="${claimed.id}"]`).waitFor({ timeout: 20_000 });
    }
    const annRow = ann.locator(`.work-row[data-work-id="${claimed.id}"]`);
    // a member may not close an unassigned work: only the claim is offered
    assert.equal(await annRow.locator('.work-row-actions .icon-button').count(), 0);
    frozen = true;
    await annRow.getByRole('button', { name: '认领' }).click();
    await toast(ann, '已认领，这项工作现在归你');
    assert.equal((await workOf(ann, claimed.id)).ownerId, PEOPLE.ann.profileId);

    // Cy's list still shows it unassigned: the claim comes too late
    await cy.locator(`.work-row[data-work-id="${claimed.id}"]`).getByRole('button', { name: '认领' }).click();
    await toast(cy, '这项工作已经有人认领了，请刷新后再看');
    frozen = false;

    // Ann now owns it: it shows under "我的" with "负责人：我" and may be closed
    await ann.getByRole('tab', { name: '我的' }).click();
    const mine = ann.locator(`.work-row[data-work-id="${claimed.id}"]`);
    await mine.waitFor({ timeout: 20_000 });
    assert.equal(await mine.locator('.work-owner').textContent(), '负责人：我');
    assert.equal(await mine.locator('.work-row-actions .icon-button').count(), 1, 'the owner may close it');

    // the manager assigns another unassigned work to Ann by the member menu
    const bo = await signedIn(t, 2, PEOPLE.bo, '/works?owner=all');
    const boRow = bo.locator(`.work-row[data-work-id="${assigned.id}"]`);
    await boRow.waitFor({ timeout: 20_000 });
    await boRow.getByLabel('指派').selectOption(PEOPLE.ann.profileId);
    await toast(bo, '已指派');
    await bo.locator(`.work-row[data-work-id="${assigned.id}"] .work-owner`, { hasText: '负责人：安' }).waitFor({ timeout: 15_000 });
    // the level shows under the team's name for it
    const level = seed.tables.works.find((w) => w.id === assigned.id).level;
    const names = { P0: '立即', P1: '当天', P2: '3 天内', P3: '1 周内' };
    assert.equal(await bo.locator(`.work-row[data-work-id="${assigned.id}"] .work-level`).textContent(), names[level]);

    // a batch of works nobody owns closes none for a member: claim first
    const third = unassigned[2];
    await cy.reload();
    const cyRow = cy.locator(`.work-row[data-work-id="${third.id}"]`);
    await cyRow.waitFor({ timeout: 20_000 });
    await cyRow.locator('.work-row-check').click();
    await cy.locator('.works-batch').getByRole('button', { name: '完成', exact: true }).click();
    await toast(cy, '选中的工作里没有你能处理的：只有负责人或管理者能完成、不处理，未指派的先认领');
    assert.equal((await workOf(cy, third.id)).status, 'todo');
  });
  test('a read-only member sees the works and the notice, and no control to change them', async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const page = await signedIn(t, 3, PEOPLE.vi, '/works?owner=all');
    await page.locator('.works-readonly', { hasText: '你是只读成员，只能查看。' }).waitFor({ timeout: 20_000 });
    const rows = page.locator('.work-row');
    await rows.first().waitFor({ timeout: 20_000 });
    assert.ok((await rows.count()) > 1);
    // no close, no claim or assign on any row
    assert.equal(await page.locator('.work-row-actions').locator('button, select').count(), 0);
    // the drawer shows the work without the closing form; "e" changes nothing
    const first = await rows.first().getAttribute('data-work-id');
    await rows.first().locator('.work-row-main').click();
    const drawer = page.locator('.work-drawer');
    await drawer.locator('.work-drawer-title').waitFor({ timeout: 15_000 });
    assert.equal(await drawer.locator('.work-close-form').count(), 0);
    assert.equal(await drawer.getByRole('button', { name: '认领' }).count(), 0);
    await page.keyboard.press('e');
    assert.equal((await workOf(page, first)).status, 'todo');
    // the route refuses a change sent anyway
    const refused = await page.evaluate(
      async (id) => (await fetch(`/api/works/${id}`, { method: 'PATCH', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ action: 'dismiss' }) })).json(),
      first,
    );
    assert.equal(refused.error, '只读权限不能执行这个操作');
  });

  test("a link to another team's work switches to that team and opens its drawer", async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const page = await signedIn(t, 0, PEOPLE.ann, '/works');
    await page.locator('.space-title', { hasText: '销售组' }).waitFor({ timeout: 20_000 });
    await page.goto(`${world.programs[0].base}/open/work/${TEAM2_WORK}`);
    await page.waitForURL((u) => u.pathname === '/works' && u.searchParams.get('work') === TEAM2_WORK, { timeout: 20_000 });
    await page.locator('.work-drawer .work-drawer-title', { hasText: '核对采购单' }).waitFor({ timeout: 20_000 });
    await page.locator('.space-title', { hasText: '采购组' }).waitFor({ timeout: 15_000 });
    // the list beside it is the other team's
    await page.locator(`.work-row[data-work-id="${TEAM2_WORK}"]`).waitFor({ timeout: 15_000 });
    assert.equal(await page.locator('.work-row').count(), 1);
  });
});
