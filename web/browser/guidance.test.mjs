// The AI guidance screen in the demo world: in the demo's team space the
// manager sees the seeded published rules and draft, writes a rule, publishes,
// withdraws, deletes a draft and re-judges older mail; in the personal space,
// where the demo's mail is, a rule for one sender is tried on two e-mails,
// one judged more loosely, and publishing waits for the tick.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

let world = null;
let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;
let seed = null;

before(async () => {
  world = await startDemo({ mail: { count: 12 } });
  ({ mail, gateway, prog, skipReason, seed } = world);
});

after(() => world?.stop());

async function openIn(t, spaceId) {
  const ctx = await browser({ locale: 'zh-CN' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  await signIn(page, prog.base, DEMO, '/dashboard');
  if (spaceId) {
    const switched = await page.evaluate(
      async (id) => (await fetch('/api/context/space', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ spaceId: id }) })).status,
      spaceId,
    );
    assert.equal(switched, 200);
  }
  await page.goto(`${prog.base}/ai-guidance`);
  await page.waitForSelector('.guidance-head');
  return page;
}

const rule = (page, note) => page.locator(`.guidance-rule[data-note="${note}"]`);
const notice = (page) => page.locator('.guidance-page > .banner .banner-text');
const overview = async (page) => (await apiGet(page, '/api/ai-guidance')).body;
const notes = (version) => (version?.content?.examples ?? []).map((e) => e.expected.note);

async function writeRule(page, { domain = '', subject = '', importance = '', note }) {
  await page.locator('.guidance-head button:has-text("新增规则")').click();
  const form = page.locator('form.guidance-editor');
  await form.locator('label:has-text("发件人域名") input').fill(domain);
  await form.locator('label:has-text("主题里的词") input').fill(subject);
  if (importance) await form.locator('label:has-text("重要程度") select').selectOption({ label: importance });
  await form.locator('label:has-text("这一句告诉 AI") textarea').fill(note);
  await form.locator('button[type=submit]').click();
  await page.waitForSelector(`.guidance-rule[data-note="${note}"]`);
}

describe('the AI guidance screen in the demo', () => {
  test('the team space: seeded rules, write, publish, withdraw, delete a draft and re-judge older mail', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const team = seed.accounts[0].teams[0].id;
    const page = await openIn(t, team);

    // the seeded draft first, then the two published rules, with their summary lines
    await page.waitForSelector('.guidance-rule');
    const statuses = await page.locator('.guidance-rule').evaluateAll((rows) => rows.map((r) => [r.dataset.note, r.dataset.status]));
    assert.deepEqual(statuses, [
      ['供应商发来的发票只需知会财务。', 'draft'],
      ['客户询价要尽快回信，算重要。', 'published'],
      ['这个发件人的邮件都是推广，不用处理。', 'published'],
    ]);
    assert.equal(await rule(page, '这个发件人的邮件都是推广，不用处理。').locator('.guidance-rule-summary').textContent(), '只看 newsletter.example.com · 营销与自动通知 · 低');

    // a new rule is a draft
    await writeRule(page, { subject: '对账单', note: '对账单只需知会。' });
    assert.equal(await notice(page).textContent(), '已存成草稿。新邮件还不会用它，发布之后才用。');
    assert.ok(notes((await overview(page)).draft).includes('对账单只需知会。'));
    assert.equal(await rule(page, '对账单只需知会。').getAttribute('data-status'), 'draft');

    // publishing it puts it in the active guidance
    await rule(page, '对账单只需知会。').locator('button:has-text("发布")').click();
    await page.waitForSelector('.guidance-rule[data-note="对账单只需知会。"][data-status="published"]');
    assert.equal(await notice(page).textContent(), '这一条已经发布。之后新收到的邮件会用上它。');
    assert.ok(notes((await overview(page)).active).includes('对账单只需知会。'));

    // withdrawing asks first and brings it back to the draft
    await rule(page, '对账单只需知会。').locator('button:has-text("停用")').click();
    await page.locator('#dialog-title:has-text("停用这条规则？")').waitFor();
    await page.locator('.dialog-actions button:has-text("停用")').click();
    await page.waitForSelector('.guidance-rule[data-note="对账单只需知会。"][data-status="draft"]');
    assert.equal(await notice(page).textContent(), '已停用，回到草稿。新邮件不再用它。');
    assert.ok(!notes((await overview(page)).active).includes('对账单只需知会。'));

    // deleting a draft asks first and takes it out of the draft
    await rule(page, '供应商发来的发票只需知会财务。').locator('button:has-text("删除")').click();
    await page.locator('#dialog-title:has-text("删除这条草稿？")').waitFor();
    await page.locator('.dialog-actions button:has-text("删除")').click();
    await rule(page, '供应商发来的发票只需知会财务。').waitFor({ state: 'detached' });
    assert.equal(await notice(page).textContent(), '这条草稿已删除');
    assert.ok(!notes((await overview(page)).draft).includes('供应商发来的发票只需知会财务。'));

    // re-judging older mail: tick a published rule, see the count, confirm
    const rejudge = page.locator('.guidance-head button:has-text("用到旧邮件")');
    assert.equal(await rejudge.isDisabled(), true);
    await rule(page, '客户询价要尽快回信，算重要。').locator('input[type=checkbox]').check();
    await rejudge.click();
    const count = (await apiGet(page, '/api/ai-guidance/rescreen?includeCurrent=1')).body;
    await page.locator('#dialog-title:has-text("重新判断旧邮件")').waitFor();
    const text = await page.locator('.dialog-body').textContent();
    assert.ok(text.startsWith(`勾选了 1 条已发布的规则。待判定、由 AI 判过、人还没处理的邮件里，这次先处理最近的 ${Math.min(count.count, 200)} 封`), text);
    await page.locator('.dialog-actions button:has-text("开始重新判断")').click();
    await page.waitForFunction(() => document.querySelector('.guidance-page > .banner .banner-text')?.textContent !== '这条草稿已删除');
    // the demo team has mail the AI judged that nobody handled: it is queued again
    assert.ok(count.count > 0, JSON.stringify(count));
    assert.equal(await notice(page).textContent(), `已交给 AI 重新判断 ${Math.min(count.count, 200)} 封`);
    assert.equal(await rule(page, '客户询价要尽快回信，算重要。').locator('input[type=checkbox]').isChecked(), false);
  });

  test('the personal space: a rule tried on two e-mails, one judged looser; publishing needs the tick', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const page = await openIn(t, null);

    // wait for the demo's mail to be in and offered for trying
    let emails = [];
    for (let i = 0; i < 120; i++) {
      const r = await apiGet(page, '/api/ai-guidance/test?q=');
      emails = r.status === 200 ? r.body.emails : [];
      const domains = new Set(emails.map((e) => (e.senderAddress ?? '').split('@')[1]));
      if (domains.size >= 2) break;
      await page.waitForTimeout(500);
    }
    const first = emails[0];
    const domain = first.senderAddress.split('@')[1];
    const second = emails.find((e) => e.senderAddress.split('@')[1] !== domain);
    assert.ok(first && second, 'two e-mails from different senders');

    const note = '这个发件人的信都不重要。';
    await writeRule(page, { domain, importance: '低', note });
    await rule(page, note).locator('button:has-text("试一试")').click();
    const panel = page.locator('.guidance-panel');
    await panel.waitFor();
    for (const e of [first, second]) await panel.locator(`.guidance-email[data-id="${e.id}"] input[type=checkbox]`).check();
    assert.equal(await panel.locator('text=已选 2/5').count(), 1);
    await panel.locator('button:has-text("看这 2 封会怎么变")').click();
    await panel.locator('.guidance-looser').waitFor({ timeout: 60_000 });
    assert.deepEqual(await panel.locator('.guidance-row').evaluateAll((rows) => rows.map((r) => r.dataset.state)), ['done', 'done']);
    assert.match(await panel.locator('.guidance-looser p').textContent(), /^看下来，有 1 封会判得更松/);
    assert.match(await panel.locator('.guidance-looser li').textContent(), /importance:medium->low/);

    // publishing waits for the tick, then goes through with confirmLooser
    const publish = panel.locator('.guidance-panel-actions button:has-text("发布")');
    assert.equal(await publish.isDisabled(), true);
    await panel.locator('label:has-text("我看过了，仍然让新邮件按这个来") input').check();
    await publish.click();
    await panel.waitFor({ state: 'detached' });
    assert.equal(await notice(page).textContent(), '这一条已经发布。之后新收到的邮件会用上它。');
    assert.ok(notes((await overview(page)).active).includes(note));

    // Escape closes the panel
    await writeRule(page, { subject: '周报', note: '周报只需知会。' });
    await rule(page, '周报只需知会。').locator('button:has-text("试一试")').click();
    await panel.waitFor();
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
  });
});
