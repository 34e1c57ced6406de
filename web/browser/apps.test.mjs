// The apps screen in the demo world: the built-in apps and their switches
// (administrators only, switching off asked first with the app's note), the
// cards of a team space, the "app" query, and the plug-ins: creating one from
// sample mail, trying it on the last 30 days, switching it on and off,
// publishing it and following it from a second organisation, and a stranger's
// plug-in whose name holds markup and whose icon is no icon, shown as bounded
// text with the default icon.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { browser, screenshots } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

const MEMBER = { email: 'member@tidepost.test', code: '123456' };
const OTHER = { email: 'other@tidepost.test', code: '123456' };
// scripts/demo-seed.py: the demo's team and its first plug-in (recognising the demo mailbox's trading
// partner); OTHER is the seeded member of the plug-ins' second organisation
const TEAM = 'd0000000-0000-4000-8000-000000000301';
const TRADE_PLUGIN = 'd0000000-0000-4000-8000-000000000410';
const HOSTILE_PLUGIN = 'f0000000-0000-4000-8000-000000000001';
const HOSTILE_NAME = '<img src=x onerror="window.__pwned=1">坏<b>插件</b>' + '长'.repeat(10_000);
// names are read as one's own: one line of at most 40 characters
const HOSTILE_SHOWN = [...HOSTILE_NAME].slice(0, 40).join('');
const HOSTILE_TEXT = '<script>window.__pwned=2</script>说明';

let world = null;
let mail = null;
let gateway = null;
let prog = null;
let skipReason = null;

before(async () => {
  world = await startDemo({
    mail: { count: 40 },
    shape: (seed) => {
      // a stranger's public plug-in whose name and texts hold markup
      seed.tables.user_scenes.push({
        id: HOSTILE_PLUGIN,
        organization_id: 'f0000000-0000-4000-8000-000000000020',
        team_id: null,
        created_by: 'f0000000-0000-4000-8000-000000000021',
        name: HOSTILE_NAME,
        description: HOSTILE_TEXT,
        icon: '__proto__',
        status: 'public',
        prompt: HOSTILE_TEXT,
        definition_json: {
          domains: ['stranger.example'],
          keywords: [],
          matterKey: ['title'],
          titleTemplate: '{title}',
          nextStepTemplate: '',
          highlight: [],
          fields: [{ name: 'title', type: 'text', hint: '事由', label: '<i>名称</i>' }],
        },
        public_version_id: null,
        created_at: '2026-01-05T08:00:00.000Z',
        updated_at: '2026-01-06T08:00:00.000Z',
      });
    },
  });
  ({ mail, gateway, prog, skipReason } = world);
});

after(() => world?.stop());

/** A signed-in page on `path`, with the apps screen's writes recorded. */
async function appsPage(t, who = DEMO, path = '/apps') {
  const ctx = await browser({ locale: 'zh-CN' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const writes = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() !== 'GET' && /^\/api\/(apps\/purchases|user-scenes)/.test(u.pathname))
      writes.push({ method: r.method(), path: u.pathname, body: r.postData() });
  });
  await signIn(page, prog.base, who, path);
  await page.waitForSelector('.apps-builtins .apps-card');
  return { page, writes };
}

/** Why a plug-in case cannot run yet: the route it needs answers that it is not built. */
async function missingRoute(page, method, path, body) {
  const status = await page.evaluate(
    async ([m, p, b]) => (await fetch(p, { method: m, headers: { 'content-type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) })).status,
    [method, path, body],
  );
  return status === 501 ? `${method} ${path.replace(/[0-9a-f-]{36}/, '{id}')} is not built in this program yet` : null;
}

const card = (page, name) => page.locator('.apps-card', { has: page.locator('h3', { hasText: name }) });
const toast = (page, text) => page.locator('#tidepost-toasts .toast', { hasText: text });

describe('built-in apps', () => {
  test('the personal space lists its categories and apps; switching smart categories off asks with the notes first', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, writes } = await appsPage(t);
    assert.deepEqual(await page.locator('.apps-categories .chip').allTextContents(), ['全部', '智能', '生活']);
    for (const name of ['智能分类', '账单管家', '行程管家']) await card(page, name).waitFor();
    await screenshots(page, 'apps');

    const smart = card(page, '智能分类');
    await smart.locator('[role=switch]').click();
    const dialog = page.locator('.dialog');
    await dialog.getByText('停用后，新邮件不再自动分类', { exact: false }).waitFor();
    // the apps that need it say what they lose
    await dialog.getByText('停用后，新的信用卡账单不再变成待办', { exact: false }).waitFor();
    await dialog.getByText('停用后，新的航班邮件不再合成行程', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: '取消' }).click();
    assert.equal(await smart.locator('[role=switch]').getAttribute('aria-checked'), 'true');
    assert.deepEqual(writes, [], 'nothing is sent when the question is cancelled');

    await smart.locator('[role=switch]').click();
    await page.locator('.dialog').getByRole('button', { name: '停用' }).click();
    await page.waitForFunction(() => document.querySelector('[data-app="smart-inbox"] [role=switch]')?.getAttribute('aria-checked') === 'false');
    // bills now miss the app they need
    await card(page, '账单管家').getByText('「智能分类」没有启用，新邮件不会进入').waitFor();
    assert.deepEqual(writes.map((w) => JSON.parse(w.body)), [{ appId: 'smart-inbox', enabled: false }]);

    await smart.locator('[role=switch]').click();
    await toast(page, '「智能分类」已为当前账户启用').waitFor();
    assert.equal((await apiGet(page, '/api/apps/purchases?fresh=1')).body.rows.find((r) => r.id === 'smart-inbox').enabled, true);
    // the shell is read again after the notice: no banner says smart categories are off
    await page.goto(`${prog.base}/dashboard`);
    await page.locator('text=智能分类已停用').waitFor({ state: 'hidden', timeout: 20_000 });
  });

  test('a member who is no administrator sees the hint and sends nothing; the team space has no bills or trips', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, writes } = await appsPage(t, MEMBER);
    assert.equal(await page.locator('.apps-builtins .apps-card').count(), 1);
    const smart = card(page, '智能分类');
    await smart.getByText('只有账户管理员可以启用或停用').waitFor();
    assert.ok(await smart.locator('[role=switch]').isDisabled());
    await smart.locator('[role=switch]').click({ force: true });
    await page.waitForTimeout(300);
    assert.deepEqual(writes, []);
    assert.equal(await page.locator('text=账单管家').count(), 0);
    assert.equal(await page.locator('text=行程管家').count(), 0);
  });

  test('"/apps?app=smart-inbox" highlights that card', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await appsPage(t, DEMO, '/apps?app=smart-inbox');
    await page.locator('.apps-card.highlighted[data-app="smart-inbox"]').waitFor();
    assert.equal(await page.locator('.apps-card.highlighted').count(), 1);
  });
});

describe('plug-ins', () => {
  test('a stranger\'s plug-in whose name holds markup shows a bounded name as text and the default icon', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await appsPage(t);
    const missing = await missingRoute(page, 'GET', '/api/user-scenes');
    if (missing) return t.skip(missing);
    const name = page.locator(`[data-plugin="${HOSTILE_PLUGIN}"] .plugin-name`);
    await name.waitFor();
    assert.equal(await name.textContent(), HOSTILE_SHOWN);
    assert.equal(await page.locator(`[data-plugin="${HOSTILE_PLUGIN}"] .apps-icon svg`).count(), 1);
    assert.equal(await page.locator(`[data-plugin="${HOSTILE_PLUGIN}"] .plugin-description`).textContent(), HOSTILE_TEXT);
    assert.equal(await page.locator(`[data-plugin="${HOSTILE_PLUGIN}"] img, [data-plugin="${HOSTILE_PLUGIN}"] b, [data-plugin="${HOSTILE_PLUGIN}"] script`).count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    // "/apps?app=us:<id>" highlights a plug-in's card
    await page.goto(`${prog.base}/apps?app=us:${HOSTILE_PLUGIN}`);
    await page.locator(`.apps-card.highlighted[data-plugin="${HOSTILE_PLUGIN}"]`).waitFor();
  });

  test('creating needs a company sender: webmail only is refused in the page; two samples save with the AI note', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, writes } = await appsPage(t);
    const missing = (await missingRoute(page, 'GET', '/api/user-scenes/samples')) ?? (await missingRoute(page, 'GET', '/api/user-scenes'));
    if (missing) return t.skip(missing);
    await page.getByRole('button', { name: '创建插件' }).click();
    const editor = page.locator('.dialog');
    await editor.locator('input[name=name]').fill('合作方来信');
    await editor.locator('textarea[name=senders]').fill('someone@gmail.com, 老王 <wang@qq.com>');
    await editor.getByRole('button', { name: '保存' }).click();
    await editor.getByText('还要勾一封样例邮件，或填发件地址（gmail 这类公共邮箱不算）').waitFor();
    await editor.getByText('公共邮箱域名已丢掉，请换公司域的样例。').waitFor();
    assert.deepEqual(writes, [], 'no request is sent');

    // two samples of one company domain
    await editor.locator('textarea[name=senders]').fill('');
    await editor.locator('.apps-sample').first().waitFor();
    const senders = await editor.locator('.apps-sample-sender').allTextContents();
    const domainOf = (s) => (s.match(/@([^>\s]+)/)?.[1] ?? '').toLowerCase();
    const byDomain = new Map();
    senders.forEach((s, i) => {
      const d = domainOf(s);
      if (d && !/(gmail|qq|163|126|outlook|hotmail|yahoo|icloud|foxmail|sina|sohu)\./.test(d + '.')) byDomain.set(d, [...(byDomain.get(d) ?? []), i]);
    });
    const [domain, rows] = [...byDomain.entries()].sort((a, b) => b[1].length - a[1].length)[0];
    for (const i of rows.slice(0, 2)) await editor.locator('.apps-sample input[type=checkbox]').nth(i).check();
    assert.match(await editor.locator('textarea[name=senders]').inputValue(), new RegExp(domain.replace(/\./g, '\\.')));
    await editor.getByRole('button', { name: '保存' }).click();
    await toast(page, '已保存。AI 正在后台完善配置，稍后重新打开插件即可看到。').waitFor();
    const created = writes.find((w) => w.method === 'POST' && w.path === '/api/user-scenes');
    assert.equal(JSON.parse(created.body).emailIds.length, 2);
    const saved = card(page, '合作方来信');
    await saved.waitFor();
    const id = await saved.getAttribute('data-plugin');
    // the background refinement writes the model's draft: its fields, while the typed name stays
    let refined = false;
    for (let i = 0; i < 240 && !refined; i++) {
      const item = (await apiGet(page, `/api/user-scenes/${id}`)).body?.item;
      refined = (item?.definition?.fields ?? []).some((f) => f.label === '事项');
      if (!refined) await page.waitForTimeout(250);
    }
    assert.ok(refined, 'the refinement was written');
    await saved.getByRole('button', { name: '编辑' }).click();
    await page.locator('.dialog input[name=name]').waitFor();
    assert.equal(await page.locator('.dialog input[name=name]').inputValue(), '合作方来信');
    await page.locator('.dialog .apps-editor-facts').getByText('事项', { exact: false }).waitFor();
    await page.locator('.dialog .apps-editor-facts').getByText(domain, { exact: false }).waitFor();
  });

  test('in a team space a new plug-in saves with plain "已保存"', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await appsPage(t);
    const missing = (await missingRoute(page, 'GET', '/api/user-scenes')) ?? (await missingRoute(page, 'POST', '/api/user-scenes', {}));
    if (missing) return t.skip(missing);
    const switched = await page.evaluate(async (id) => (await fetch('/api/context/space', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ spaceId: id }) })).status, TEAM);
    assert.equal(switched, 200);
    await page.goto(`${prog.base}/apps`);
    await page.getByRole('button', { name: '创建插件' }).click();
    const editor = page.locator('.dialog');
    await editor.locator('input[name=name]').fill('团队来信');
    await editor.locator('textarea[name=senders]').fill('orders@partner-team.example');
    await editor.getByRole('button', { name: '保存' }).click();
    await toast(page, '已保存').waitFor();
    assert.equal(await toast(page, 'AI 正在后台完善配置').count(), 0);
  });

  test('trying the demo plug-in counts its mail; switching it on shows the backfill, off and on again', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await appsPage(t);
    const missing =
      (await missingRoute(page, 'GET', '/api/user-scenes')) ?? (await missingRoute(page, 'PATCH', `/api/user-scenes/${TRADE_PLUGIN}/enable`, {}));
    if (missing) return t.skip(missing);
    const plugin = page.locator(`[data-plugin="${TRADE_PLUGIN}"]`);
    await plugin.getByRole('button', { name: '编辑' }).click();
    const editor = page.locator('.dialog');
    await editor.getByRole('button', { name: '试跑最近 30 天' }).click();
    const result = editor.locator('.apps-trial-result');
    await result.waitFor();
    const count = Number((await result.textContent()).match(/会认领 (\d+) 封/)[1]);
    const preview = await page.evaluate(
      async (id) => (await (await fetch(`/api/user-scenes/${id}/preview`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' })).json()).count,
      TRADE_PLUGIN,
    );
    assert.equal(count, preview);
    assert.ok(count > 0, 'the demo mailbox holds mail of the trading partner');
    await editor.getByRole('button', { name: '取消' }).click();

    await plugin.locator('[role=switch]').click();
    await toast(page, '已启用。最近').waitFor();
    assert.equal(await plugin.locator('[role=switch]').getAttribute('aria-checked'), 'true');
    await plugin.locator('[role=switch]').click();
    await toast(page, '已停用').waitFor();
    assert.equal(await plugin.locator('[role=switch]').getAttribute('aria-checked'), 'false');
    // the switch turns at once; the program has it once its answer is in
    const switched = page.waitForResponse((r) => r.request().method() === 'PATCH' && new URL(r.url()).pathname === `/api/user-scenes/${TRADE_PLUGIN}/enable`);
    await plugin.locator('[role=switch]').click();
    await page.waitForFunction((id) => document.querySelector(`[data-plugin="${id}"] [role=switch]`)?.getAttribute('aria-checked') === 'true', TRADE_PLUGIN);
    assert.equal((await switched).status(), 200);
    const listed = (await apiGet(page, '/api/user-scenes?fresh=1')).body.items.find((i) => i.id === TRADE_PLUGIN);
    assert.equal(listed.enabled, true);
  });

  test('publishing shows what goes out; a second organisation switches it on, sees the new version and follows', async (t) => {
    if (skipReason) return t.skip(skipReason);
    let { page } = await appsPage(t);
    const missing =
      (await missingRoute(page, 'GET', '/api/user-scenes')) ??
      (await missingRoute(page, 'GET', `/api/user-scenes/${TRADE_PLUGIN}/publish-preview`)) ??
      (await missingRoute(page, 'POST', `/api/user-scenes/${'0'.repeat(8)}-0000-4000-8000-000000000000/follow`));
    if (missing) return t.skip(missing);
    let plugin = page.locator(`[data-plugin="${TRADE_PLUGIN}"]`);
    const publish = async (done) => {
      await plugin.getByRole('button', { name: '发布到社区' }).click();
      const dialog = page.locator('.dialog');
      await dialog.locator('.pv-domains').getByText('huaxin-trade.cn').waitFor();
      assert.match(await dialog.locator('.pv-fields').textContent(), /名称/);
      await dialog.locator('.pv-senders').waitFor();
      await dialog.getByRole('button', { name: '发布到社区' }).click();
      await toast(page, done).waitFor();
    };
    await publish('已发布');
    await screenshots(page, 'apps-published');
    await publish('已发布新版本');
    // once published it cannot be deleted, and taking down asks first
    assert.equal(await plugin.getByRole('button', { name: '删除' }).count(), 0);
    await plugin.getByRole('button', { name: '下架' }).click();
    await page.locator('.dialog').getByText('下架后别人不能新启用，已经启用的还用原来的版本。').waitFor();
    await page.locator('.dialog').getByRole('button', { name: '取消' }).click();

    // the program holds one sign-in: each organisation signs in in its turn
    let other = await appsPage(t, OTHER);
    let theirs = other.page.locator(`[data-plugin="${TRADE_PLUGIN}"]`);
    await theirs.getByText('社区').waitFor();
    await theirs.locator('[role=switch]').click();
    await toast(other.page, '已启用').waitFor();

    ({ page } = await appsPage(t));
    plugin = page.locator(`[data-plugin="${TRADE_PLUGIN}"]`);
    await publish('已发布新版本');
    other = await appsPage(t, OTHER);
    theirs = other.page.locator(`[data-plugin="${TRADE_PLUGIN}"]`);
    await theirs.getByText('有新版本').waitFor();
    await theirs.getByRole('button', { name: '跟到新版本' }).click();
    await toast(other.page, '已跟到新版本').waitFor();
    await theirs.getByText('有新版本').waitFor({ state: 'hidden' });
  });
});

/** Appends one message from `from` to the demo mailbox's INBOX, as a new mail arriving. */
function appendMail(from, subject) {
  const script = [
    'import imaplib, ssl, sys, time, json',
    'from email.message import EmailMessage',
    'from email.utils import formatdate, make_msgid',
    'm = json.loads(sys.argv[1])',
    'msg = EmailMessage()',
    'msg["From"], msg["To"], msg["Subject"] = sys.argv[2], m["user"], sys.argv[3]',
    'msg["Date"], msg["Message-ID"] = formatdate(localtime=True), make_msgid(domain="huaxin-trade.cn")',
    'msg.set_content("您好，请确认附件中的采购订单并安排付款。")',
    'ctx = ssl.create_default_context(cafile=m["caFile"])',
    'with imaplib.IMAP4_SSL(m["host"], m["imapPort"], ssl_context=ctx, timeout=30) as imap:',
    '    imap.login(m["user"], m["password"])',
    '    imap.append("INBOX", "", imaplib.Time2Internaldate(time.time()), msg.as_bytes())',
  ].join('\n');
  const info = { user: mail.user, password: mail.password, host: mail.host, imapPort: mail.imapPort, caFile: mail.caFile };
  const done = spawnSync('python3', ['-c', script, JSON.stringify(info), from, subject], { encoding: 'utf8' });
  if (done.status !== 0) throw new Error(`appending the mail failed: ${done.stderr}`);
}

describe('end to end', () => {
  test('a plug-in made from two synced mails and switched on turns new mail of its domain into a work', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page } = await appsPage(t);
    const missing =
      (await missingRoute(page, 'GET', '/api/user-scenes/samples')) ??
      (await missingRoute(page, 'POST', '/api/user-scenes', {})) ??
      (await missingRoute(page, 'PATCH', `/api/user-scenes/${TRADE_PLUGIN}/enable`, {}));
    if (missing) return t.skip(missing);
    await page.getByRole('button', { name: '创建插件' }).click();
    const editor = page.locator('.dialog');
    await editor.locator('input[name=name]').fill('华信来信跟进');
    const trade = editor.locator('.apps-sample', { hasText: '@huaxin-trade.cn' });
    await trade.nth(1).waitFor({ timeout: 30_000 });
    const subjects = (await trade.locator('.apps-sample-subject').allTextContents()).slice(0, 2);
    for (const subject of subjects) await editor.locator('.apps-sample', { hasText: subject }).first().locator('input[type=checkbox]').check();
    assert.equal(await editor.locator('.apps-sample.ticked').count(), 2);
    const answer = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/user-scenes');
    await editor.getByRole('button', { name: '保存' }).click();
    const id = (await (await answer).json()).item.id;
    await toast(page, '已保存').first().waitFor();
    const made = page.locator(`[data-plugin="${id}"]`);
    await made.locator('[role=switch]').click();
    await toast(page, '已启用。最近').waitFor();

    appendMail('王芳 <wang.fang@huaxin-trade.cn>', '付款提醒：采购订单 PO-7788 的确认');
    // sync, screening and the claim take their time: the works are read until the plug-in's work is there
    let work = null;
    for (let i = 0; i < 360 && !work; i++) {
      const works = await apiGet(page, '/api/works?fresh=1');
      work = (works.body?.items ?? works.body?.works ?? []).find((w) => w.appId === `us:${id}`) ?? null;
      if (!work) await page.waitForTimeout(500);
    }
    assert.ok(work, 'a work of the plug-in was made from the new mail');
    assert.equal(work.appName, '华信来信跟进');
    // the works screen lists it under the plug-in's name
    await page.goto(`${prog.base}/works`);
    await page.locator(`select.works-app option[value="us:${id}"]`).waitFor({ state: 'attached', timeout: 30_000 });
    await page.selectOption('select.works-app', `us:${id}`);
    await page.locator('.work-row', { hasText: 'PO-7788' }).first().waitFor({ timeout: 30_000 });
  });
});

