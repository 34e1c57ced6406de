// The mail tidy-up screen in the demo world (demo mail servers, the seed of
// scripts/demo-seed.py, the headless program): a team member is turned
// away; the demo user, who manages the space, sees the estimate, starts a
// job (confirming the AI use the remote count's uncertainty brings), then
// pauses, resumes and cancels it, and closes the finished card for good.
// A finished job with many failed e-mails links at most 500 of them.
// A job over the demo's older mail, in a world of its own: the running
// card's numbers rise, come back unchanged after the program is stopped and
// started again on its data, and rise on; the label classifier put out of
// reach pauses the job with its note, which also outlives a restart; resumed,
// the job finishes and its card shows the job's counters.
// In a third world with more older mail than a first sync takes, a grouping
// job fetches it and, the AI balance used up right after its start, pauses
// in the wait for screening with the quota note.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { apiGet, signIn } from './account.mjs';
import { browser, dataDir, holdAtGateway, restartProgram, screenshots } from './harness.mjs';
import { DEMO, demoSeed, startDemo, startMailServer, startWithMail } from './mailserver.mjs';

const MEMBER = { email: 'member@tidepost.test', code: '123456' };

let world = null;
let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;

before(async () => {
  world = await startDemo({
    mail: { count: 8 },
    shape: (seed) => {
      seed.aiWorkflows = { ...(seed.aiWorkflows ?? {}), 'desktop-zul-classify': { delayMs: 3000 } };
    },
  });
  ({ mail, gateway, prog, skipReason } = world);
});

after(() => world?.stop());

/** Waits until `count` (all the demo's) e-mails are in and screened, so the estimate has something to count. */
async function mailScreened(page, count = mail.messages) {
  for (let i = 0; i < 120; i++) {
    const r = await apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1');
    // a work's mails come as one row with the others under it
    const items = (r.status === 200 ? r.body.items : []).flatMap((it) => [it, ...(it.relatedEmails ?? [])]);
    if (items.length >= count && items.every((it) => it.processingStatus === 'completed')) return;
    await page.waitForTimeout(500);
  }
  assert.fail('the demo mail was not screened in time');
}

describe('the mail tidy-up screen', () => {
  test('a team member is told only managers tidy mail', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, MEMBER, '/mail-tidy');
    await page.getByText('只有团队管理者可以整理邮件。').waitFor();
    assert.equal(await page.getByRole('button', { name: '开始整理' }).count(), 0);
  });

  test('the manager estimates, starts with the AI confirmed, pauses, resumes, cancels and closes the card', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    await mailScreened(page);
    // the mail servers do not answer in time: the count is unknown, starting is still allowed
    await page.route('**/api/mail-tidy/remote-count**', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ missing: 0, earliest: null, unreachable: 1, timedOut: 1 }) }),
    );
    const starts = [];
    page.on('request', (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/mail-tidy' && starts.push(r.postDataJSON()));
    await page.goto(`${prog.base}/mail-tidy`);
    const start = page.getByRole('button', { name: '开始整理' });
    await page.getByText('整理所选时间范围内的邮件', { exact: false }).waitFor();
    await page.getByLabel('只整理未分类的邮件').uncheck();
    await page.getByText(/将处理 \d+ 封邮件/).waitFor();
    await page.getByText('1 个邮箱没能及时查到数量，开始后仍会尝试同步').waitFor();
    await screenshots(page, 'tidy-form');

    // no step: no estimate, no start
    await page.getByLabel('按现有分类重新分类').uncheck();
    await page.getByText(/将处理/).waitFor({ state: 'hidden' });
    assert.equal(await start.isDisabled(), true);

    // grouping with an unknown remote count uses the AI: asked first, then sent with confirmCost
    await page.getByLabel('按现有分类重新分类').check();
    await page.getByLabel('把同一件事的邮件归到一起').check();
    await page.getByText(/将处理 \d+ 封邮件/).waitFor();
    // The job runs until the test has paused, resumed and cancelled it: the stand-in holds its
    // first classification call, so it cannot end by itself meanwhile (a few e-mails take it
    // little time).
    const classify = await holdAtGateway(gateway, 'POST', '/workflow/quillhub/desktop-zul-classify');
    await start.click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('会先同步更早的邮件并交给 AI 分析，数量暂时查不到').waitFor();
    await dialog.getByText('判断为需要处理的邮件会进入待办', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: '确认开始' }).click();
    await page.getByText('整理中', { exact: true }).waitFor();
    assert.equal(starts.length, 1);
    assert.deepEqual(starts[0], { steps: ['relabel', 'group'], days: 30, mailboxIds: [], untaggedOnly: false, confirm: true, confirmCost: true });
    await classify.reached();
    await screenshots(page, 'tidy-running');

    await page.getByRole('button', { name: '暂停' }).click();
    await page.getByText('已暂停', { exact: true }).first().waitFor();
    await page.getByRole('button', { name: '继续' }).click();
    await page.getByText('整理中', { exact: true }).waitFor();
    await page.getByRole('button', { name: '取消整理' }).click();
    await page.getByText('已取消', { exact: true }).waitFor();
    await classify.release();
    const current = await apiGet(page, '/api/mail-tidy/current?fresh=1');
    assert.equal(current.body.job.state, 'cancelled');
    await screenshots(page, 'tidy-finished');

    // a closed finished card stays closed after a reload
    await page.reload();
    await page.getByText('已取消', { exact: true }).waitFor();
    await page.getByRole('button', { name: '关闭' }).click();
    await page.reload();
    await page.getByText('整理所选时间范围内的邮件', { exact: false }).waitFor();
    assert.equal(await page.getByText('已取消', { exact: true }).count(), 0);
  });

  test('the failed e-mails link carries at most 500 ids', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, prog.base, DEMO, '/inbox');
    const failed = Array.from({ length: 600 }, (_, i) => `f-${i}`);
    const job = {
      id: 'j-many', state: 'done', phase: 'done', steps: ['group'], createdAt: '2026-01-01T00:00:00.000Z', finishedAt: '2026-01-01T01:00:00.000Z',
      total: 600, processed: 600, counters: { emails: 600, changed: 0, failed: 600 }, changedIds: [], failedIds: failed, failedCount: 600, note: null,
      groupProgress: { total: 600, completed: 0, pending: 0, failed: 600, cancelled: 0, failedIds: failed.slice(0, 500), settled: true, refreshed: true, backgroundEnabled: true },
    };
    await page.route('**/api/mail-tidy/current**', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ job, sortingEnabled: true }) }),
    );
    await page.goto(`${prog.base}/mail-tidy`);
    const link = page.getByRole('link', { name: '查看失败的 600 封邮件' });
    await link.waitFor();
    const ids = new URL(await link.getAttribute('href'), prog.base).searchParams.get('ids').split(',');
    assert.equal(ids.length, 500);
    const counted = page.locator('.tidy-counts a').nth(2);
    assert.equal(new URL(await counted.getAttribute('href'), prog.base).searchParams.get('ids').split(',').length, 500);
  });
});

const ZUL_NOTE = '连续多封邮件调不通 ZUL，已自动暂停，请检查网络或网关后点继续';

/**
 * A world of its own for a describe block: the demo's mail with `older`
 * messages beyond the newest, the stand-in (its label classifier scripted
 * by `zul` when given) and the program; started before the block's tests
 * and stopped after them.
 */
function olderMailWorld(older, zul = null) {
  const world = { mail: null, gateway: null, prog: null, skipReason: null };
  before(async () => {
    try {
      world.mail = await startMailServer({ host: 'localhost', user: DEMO.email, count: 8, older });
    } catch (e) {
      world.skipReason = `the demo's mail servers are not available: ${e.message}`;
      return;
    }
    const seed = demoSeed(world.mail, DEMO);
    if (zul) seed.aiWorkflows = { ...(seed.aiWorkflows ?? {}), 'desktop-zul-classify': zul };
    Object.assign(world, await startWithMail(seed, world.mail));
  });
  after(async () => {
    await world.prog?.stop();
    await world.gateway?.stop();
    await world.mail?.stop();
  });
  return world;
}

/** Posts `body` to the stand-in's loopback control route `name`. */
async function control(world, name, body) {
  const res = await fetch(`${world.gateway.base}/control/${name}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200);
}

describe('a tidy-up job over the older mail', () => {
  const OLDER = 150;
  // Each label decision takes a while, so a relabel page of 15 e-mails
  // lasts seconds and the card's numbers move in steps the page can see.
  const world = olderMailWorld(OLDER, { delayMs: 1000 });

  /** Puts the label classifier out of reach (or back). */
  const classifierUnreachable = (on) => control(world, 'zul', { unreachable: on });

  /** Waits until the card says "已整理 X / Y 封" with X above `above`; answers {done: X, of: Y, line}. */
  async function tidiedAbove(page, above) {
    const got = await page.waitForFunction(
      (n) => {
        for (const p of document.querySelectorAll('.tidy-card p')) {
          const m = /^已整理 (\d+) \/ (\d+) 封$/.exec(p.textContent.trim());
          if (m && Number(m[1]) > n) return { done: Number(m[1]), of: Number(m[2]), line: m[0] };
        }
        return null;
      },
      above,
      { timeout: 240_000, polling: 100 },
    );
    return got.jsonValue();
  }

  /** The job row as the program saved it (read once the program has ended). */
  function savedJob(id) {
    const file = path.join(dataDir(world.prog.home), 'quillhub.db');
    const script =
      'import json, sqlite3, sys\n' +
      'c = sqlite3.connect(sys.argv[1])\n' +
      'r = c.execute("SELECT state, processed, total, note FROM mail_tidy_jobs WHERE id = ?", (sys.argv[2],)).fetchone()\n' +
      'print(json.dumps(r))\n';
    const [state, processed, total, note] = JSON.parse(execFileSync('python3', ['-c', script, file, id]).toString());
    return { state, processed, total, note };
  }

  /** Stops the program, answers its saved job row, starts it again on the same data and opens the screen there. */
  async function restart(page, id) {
    await world.prog.stop();
    const saved = savedJob(id);
    world.prog = await restartProgram(world.prog);
    await page.goto(`${world.prog.base}/mail-tidy`);
    return saved;
  }

  test('the numbers rise, survive a restart and rise again; the ZUL pause shows and survives one; the finished card shows the counters', async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, world.prog.base, DEMO, '/inbox');
    // a hundred screened at least: the relabel pages outlast what the test does while they run
    await mailScreened(page, 100);

    // relabel everything, the older mail still on the server included
    await page.goto(`${world.prog.base}/mail-tidy`);
    await page.getByText('整理所选时间范围内的邮件', { exact: false }).waitFor();
    await page.getByLabel('全部', { exact: true }).check();
    await page.getByLabel('只整理未分类的邮件').uncheck();
    await page.getByText(/将处理 \d+ 封邮件/).waitFor();
    await page.getByRole('button', { name: '开始整理' }).click();
    await page.getByText('整理中', { exact: true }).waitFor();
    const id = (await apiGet(page, '/api/mail-tidy/current?fresh=1')).body.job.id;

    // the running card's numbers rise
    const first = await tidiedAbove(page, 0);
    const second = await tidiedAbove(page, first.done);

    // stopped and started on the same data: the card goes on from what was saved, then rises again
    const saved = await restart(page, id);
    assert.equal(saved.state, 'running');
    assert.ok(saved.processed >= second.done, `saved ${saved.processed} after the page showed ${second.done}`);
    const back = await tidiedAbove(page, -1);
    assert.ok(back.done >= saved.processed, `after the restart the card shows ${back.done}, ${saved.processed} were saved`);
    assert.equal(back.of, saved.total);
    const again = await tidiedAbove(page, back.done);
    assert.equal(await page.getByText(ZUL_NOTE).count(), 0);

    // the classifier out of reach: the job pauses with its note, the numbers stand
    await classifierUnreachable(true);
    await page.getByText(ZUL_NOTE).waitFor({ timeout: 240_000 });
    const card = page.getByRole('region', { name: '已暂停' });
    await card.getByText('已暂停', { exact: true }).waitFor();
    const pausedAt = await tidiedAbove(page, again.done - 1);
    await screenshots(page, 'tidy-zul-paused');

    // and so they come back after a restart, the note with them
    const held = await restart(page, id);
    assert.deepEqual([held.state, held.processed, held.note], ['paused', pausedAt.done, ZUL_NOTE]);
    await page.getByText(ZUL_NOTE).waitFor();
    assert.deepEqual(await tidiedAbove(page, -1), pausedAt);

    // reachable again and resumed: the numbers rise on to the finished card
    await classifierUnreachable(false);
    await page.getByRole('button', { name: '继续' }).click();
    await page.getByText('整理中', { exact: true }).waitFor();
    await tidiedAbove(page, pausedAt.done);
    const finished = page.getByRole('region', { name: '整理完成' });
    await finished.waitFor({ timeout: 300_000 });
    await screenshots(page, 'tidy-done');

    // the finished card's numbers are the job's counters as the local API has them
    const { job } = (await apiGet(page, '/api/mail-tidy/current?fresh=1')).body;
    assert.equal(job.state, 'done');
    const shown = (await finished.locator('.tidy-counts a').allTextContents()).map(Number);
    assert.deepEqual(shown, [job.counters.emails, job.counters.changed, job.failedCount]);
    // the e-mails the classifier could not be reached for failed, one page's worth at least
    assert.ok(job.failedCount >= 10, `${job.failedCount} failed`);
    const details = await finished.locator('.tidy-details li').allTextContents();
    const expected = [
      ['unmatched', '{e} 封拿不准，保持原分类'],
      ['skippedManual', '{e} 封人手改过分类，已跳过'],
      ['fetched', '同步了 {e} 封更早的邮件'],
    ];
    for (const [key, text] of expected) {
      const n = job.counters[key] ?? 0;
      if (n > 0) assert.ok(details.includes(text.replace('{e}', String(n))), `${key} ${n} is not among ${JSON.stringify(details)}`);
      else assert.ok(!details.some((d) => d === text.replace('{e}', String(n))));
    }
  });
});

const QUOTA_NOTE = 'AI 额度用完，刚同步到本地的邮件没分析完。补充额度后点继续，或取消整理';

describe('the AI quota used up while fetched mail waits for screening', () => {
  // more than the first sync takes (the newest 200), so a job has mail to fetch
  const OLDER = 230;
  const world = olderMailWorld(OLDER);

  test('a grouping job pauses in the wait with the quota note', async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, world.prog.base, DEMO, '/inbox');
    // the first sync is in: the older mail beyond it is what the job fetches
    for (let i = 0; ; i++) {
      const r = await apiGet(page, '/api/mail-tidy/estimate?steps=group&days=all');
      if (r.status === 200 && r.body.scope >= 200) break;
      if (i >= 240) assert.fail(`the first sync did not come in: ${JSON.stringify(r.body)}`);
      await page.waitForTimeout(500);
    }
    // counted in full once (a count that ran out of time is asked again); the page then has it from the cache
    for (let i = 0; ; i++) {
      const r = await apiGet(page, '/api/mail-tidy/remote-count?days=all');
      if (r.status === 200 && r.body.timedOut === 0 && r.body.missing > 0) break;
      if (i >= 240) assert.fail(`the mailbox was not counted: ${JSON.stringify(r.body)}`);
      await page.waitForTimeout(500);
    }
    // the balance is used up as soon as the job exists: its start was still paid for
    await page.route('**/api/mail-tidy', async (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      const response = await route.fetch();
      if (response.status() === 200) {
        await control(world, 'billing', { exhaust: DEMO.email });
      }
      await route.fulfill({ response });
    });

    await page.goto(`${world.prog.base}/mail-tidy`);
    await page.getByText('整理所选时间范围内的邮件', { exact: false }).waitFor();
    await page.getByLabel('全部', { exact: true }).check();
    await page.getByLabel('按现有分类重新分类').uncheck();
    await page.getByLabel('把同一件事的邮件归到一起').check();
    const remote = page.getByText(/邮箱里还有 \d+ 封本地没有/);
    await remote.waitFor();
    const missing = Number(/还有 (\d+) 封/.exec(await remote.textContent())[1]);
    // more than one screening round takes, so some of it still waits when the balance is gone
    assert.ok(missing > 20, `${missing} still on the server`);
    await page.getByRole('button', { name: '开始整理' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '确认开始' }).click();

    const card = page.getByRole('region', { name: '已暂停' });
    await card.getByText(QUOTA_NOTE).waitFor({ timeout: 240_000 });
    await card.getByText(/^等待 AI 分析刚同步到本地的邮件：已分析 \d+ \/ \d+ 封$/).waitFor();
    await screenshots(page, 'tidy-quota-paused');
    const { job } = (await apiGet(page, '/api/mail-tidy/current?fresh=1')).body;
    assert.deepEqual([job.state, job.phase, job.note], ['paused', 'wait', QUOTA_NOTE]);
    assert.ok(job.counters.analyzeWaiting > 0);
    assert.equal(job.counters.fetched, missing);
  });
});

describe('a relabel job that fetches older mail into its range', () => {
  // more than the first sync takes, so the job fetches the rest
  const world = olderMailWorld(230);

  test('the finished card counts the fetched mail in range, and the uncertain are among those in range', async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const ctx = await browser({ locale: 'en-US' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, world.prog.base, DEMO, '/inbox');
    for (let i = 0; ; i++) {
      const r = await apiGet(page, '/api/mail-tidy/remote-count?days=all');
      if (r.status === 200 && r.body.timedOut === 0 && r.body.missing > 0) break;
      if (i >= 240) assert.fail(`the mailbox was not counted: ${JSON.stringify(r.body)}`);
      await page.waitForTimeout(500);
    }
    await page.goto(`${world.prog.base}/mail-tidy`);
    await page.getByLabel('All', { exact: true }).check();
    // the estimate counts each e-mail once, and never more than are in range
    const will = page.getByText(/^\d+ emails? will be processed$/);
    await will.waitFor({ timeout: 60_000 });
    const range = Number(/^(\d+) emails? in range/.exec(await page.getByText(/emails? in range, \d+ of them/).textContent())[1]);
    assert.ok(Number(/^\d+/.exec(await will.textContent())[0]) <= range);
    await page.getByRole('button', { name: 'Start tidying' }).click();
    const finished = page.getByRole('region', { name: 'Done' });
    await finished.waitFor({ timeout: 400_000 });
    const { job } = (await apiGet(page, '/api/mail-tidy/current?fresh=1')).body;
    assert.ok(job.counters.fetched > 0, 'the job fetched older mail');
    const [inRange] = (await finished.locator('.tidy-counts a').allTextContents()).map(Number);
    assert.equal(inRange, job.counters.emails);
    const unsure = await finished.locator('.tidy-details li', { hasText: 'uncertain' }).textContent().catch(() => '0');
    const uncertain = Number(/^\d+/.exec(unsure)[0]);
    assert.equal(uncertain, job.counters.unmatched);
    assert.ok(uncertain + job.counters.changed + job.counters.unchanged <= inRange, `${JSON.stringify(job.counters)}`);
  });
});
