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
import { browser, cleanTemps, ROOT, startWorld } from './harness.mjs';
import { demoSeed, startMailServer, startWithMail } from './mailserver.mjs';

const DEMO = { email: 'demo@tidepost.test', code: '123456' };

/** Waits for a toast with the text and answers it. */
async function toast(page, text) {
  const el = page.locator('.toast', { hasText: text });
  await el.first().waitFor({ timeout: 15_000 });
  return el.first();
}

/** Reads a work through the local API, past the page's answer cache. */
async function workOf(page, id) {
  const r = await apiGet(page, `/api/works/${id}?fresh=1`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.work;
}

describe('closing and reopening works in the demo', () => {
  let mail = null;
  let world = { gateway: null, prog: null, skipReason: null };
  let seed = null;

  before(async () => {
    try {
      mail = await startMailServer({ host: 'localhost', user: DEMO.email, count: 6 });
    } catch (e) {
      world.skipReason = `the demo's mail servers are not available: ${e.message}`;
      return;
    }
    seed = demoSeed(mail, DEMO);
    world = await startWithMail(seed, mail);
  });

  after(async () => {
    await world.prog?.stop();
    await world.gateway?.stop();
    await mail?.stop();
    cleanTemps();
  });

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
};

function teamSeed() {
  const made = spawnSync(
    'python3',
    ['-c', `import json, sys; sys.path.insert(0, "scripts"); import demo_works; print(json.dumps(demo_works.generate("${ORG}", "${TEAM}", "${PEOPLE.bo.profileId}", count=16, personal=False)))`],
    { cwd: ROOT, encoding: 'utf8' },
  );
  if (made.status !== 0) throw new Error(`demo_works failed: ${made.stderr}`);
  const works = JSON.parse(made.stdout);
  const people = Object.values(PEOPLE);
  return {
    accounts: people.map((p) => ({
      email: p.email,
      name: p.name,
      code: '123456',
      profileId: p.profileId,
      teams: [{ id: TEAM, organizationId: ORG, name: '销售组', chainRole: p.chainRole, tenantRole: p.chainRole === 'team_admin' ? 'owner' : 'member' }],
    })),
    tables: {
      teams: [{ id: TEAM, organization_id: ORG, name: '销售组', team_type: 'general', status: 'active', space_kind: 'team', created_by: PEOPLE.bo.profileId }],
      team_members: people.map((p) => ({ team_id: TEAM, organization_id: ORG, profile_id: p.profileId, status: 'active', role: p.chainRole })),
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
    world = await startWorld(seed, 3);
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
    for (const page of [ann, cy]) {
      await page.getByRole('tab', { name: '未指派' }).click();
      await page.locator(`.work-row[data-work-id="${claimed.id}"]`).waitFor({ timeout: 20_000 });
    }
    const annRow = ann.locator(`.work-row[data-work-id="${claimed.id}"]`);
    // a member may not close an unassigned work: only the claim is offered
    assert.equal(await annRow.locator('.work-row-actions .icon-button').count(), 0);
    await annRow.getByRole('button', { name: '认领' }).click();
    await toast(ann, '已认领，这项工作现在归你');
    assert.equal((await workOf(ann, claimed.id)).ownerId, PEOPLE.ann.profileId);

    // Cy's list still shows it unassigned: the claim comes too late
    await cy.locator(`.work-row[data-work-id="${claimed.id}"]`).getByRole('button', { name: '认领' }).click();
    await toast(cy, '这项工作已经有人认领了，请刷新后再看');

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
});
