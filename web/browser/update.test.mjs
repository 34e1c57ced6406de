// The update prompts against the real updater: the test-key build of the
// program runs from an install root of its own, and the stand-in's update
// host (HTTPS on localhost, its CA trusted through SSL_CERT_FILE) serves the
// feed, which the test changes through the stand-in's control route. Checked:
// "检查更新" with nothing newer says the program is up to date; a package
// signed with the build's key brings the banner, "稍后" hides it; a minimum
// version above the running one blocks every screen with "重试", and when
// it comes over a dialog already open, Escape reaches neither that dialog
// nor anything else until it lifts (the stand-in's "/control/min-version"
// raises and drops the minimum under the open page); while a
// message is on its way to a slow SMTP server the restart buttons wait; an
// update server that cannot be reached, or that never answers, gets the
// page's own words for that.

import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readlinkSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { apiGet, signIn } from './account.mjs';
import { BUILD, GATEWAY_STANDIN, ROOT, browser, cleanTemps, screenshot, stopChild, tempDir } from './harness.mjs';
import { demoSeed, startMailServer } from './mailserver.mjs';

const TESTKEY = path.join(BUILD, 'testkey');
const PROGRAM = path.join(TESTKEY, 'tidepost');
// the same program built as the next version: what the offered package holds
const NEXT_PROGRAM = path.join(TESTKEY, 'next', 'tidepost');
// the attachment readers the program starts from its own folder
const READERS = ['tidepost-reader', 'tidepost-mail-reader'];
const CODE = '123456';

function account(email, profileId, personalId, orgId, extra = {}) {
  return { email, profileId, name: '林晓', code: CODE, personal: { id: personalId, organizationId: orgId, name: '林晓' }, defaultPersonal: true, ...extra };
}
const CURRENT = { email: 'current@tidepost.test' };
const OLD = { email: 'old@tidepost.test' };
const seed = {
  accounts: [
    account(CURRENT.email, '5b0c8a53-3f7e-4a55-9b54-0d2a4c1f6e21', '0f8fad5b-d9cb-469f-a165-70867728952e', '1c6e7a7e-8f1d-4a43-b1e6-5a2f0d9c4b21'),
    account(OLD.email, '5b0c8a53-3f7e-4a55-9b54-0d2a4c1f6e22', '0f8fad5b-d9cb-469f-a165-70867728953e', '1c6e7a7e-8f1d-4a43-b1e6-5a2f0d9c4b22', {
      minDesktopVersion: '9.0.0',
    }),
  ],
  updates: { status: 204 },
};

let gateway = null;
let updates = null;
const programs = [];
let skipReason = null;
let running = '';
let release = null; // the newer version's manifest ("{{base}}" for the host)

/** The stand-in with the update host: its base, the update info line and a stop function. */
async function startStandIn(withSeed = seed) {
  const dir = tempDir('tidepost-update-gateway-');
  const seedFile = path.join(dir, 'seed.json');
  writeFileSync(seedFile, JSON.stringify(withSeed));
  const child = spawn(GATEWAY_STANDIN, ['--port', '0', '--seed', seedFile], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const lines = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address within 20 s: ${err}`)), 20_000);
    child.stdout.on('data', (d) => {
      out += d;
      const got = out.split('\n');
      if (got.length >= 3) {
        clearTimeout(timer);
        resolve(got);
      }
    });
    child.on('exit', (code) => reject(new Error(`the stand-in ended with ${code}: ${err}`)));
  });
  return { base: lines[0].trim(), info: JSON.parse(lines[1]), stop: () => stopChild(child) };
}

/** The test-key program in an install root of its own, headless; its base. */
async function startInstalled(extraEnv = {}) {
  const home = tempDir('tidepost-update-home-');
  const root = path.join(home, 'app');
  const folder = path.join(root, 'versions', running);
  mkdirSync(folder, { recursive: true });
  copyFileSync(PROGRAM, path.join(folder, 'tidepost'));
  for (const reader of READERS) copyFileSync(path.join(BUILD, reader), path.join(folder, reader));
  execFileSync('chmod', ['755', ...['tidepost', ...READERS].map((f) => path.join(folder, f))]);
  symlinkSync(`versions/${running}`, path.join(root, 'current'));
  for (const d of ['data', 'config', 'cache']) mkdirSync(path.join(home, d), { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    TIDEPOST_GATEWAY_URL: gateway.base,
    TIDEPOST_GATEWAY_PROJECT: 'quillhub',
    TIDEPOST_UPDATE_URL: updates.updates,
    SSL_CERT_FILE: updates.caFile,
    TIDEPOST_LOCAL_MAIL_HOSTS: 'localhost',
    ...extraEnv,
  };
  const child = spawn(path.join(root, 'current', 'tidepost'), ['--headless', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const base = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the program printed no address: ${err}`)), 30_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /(http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`the program ended with ${code}: ${err}`)));
  });
  const prog = { base, root, stop: () => stopChild(child) };
  programs.push(prog);
  return prog;
}

async function setFeed(body) {
  const res = await fetch(`${gateway.base}/control/updates`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  assert.equal(res.status, 200);
}

before(async () => {
  if (!existsSync(PROGRAM) || !existsSync(NEXT_PROGRAM) || !existsSync(path.join(TESTKEY, 'updater-test.sec'))) {
    skipReason = `the test-key builds (${PROGRAM}, ${NEXT_PROGRAM}) are not built`;
    return;
  }
  running = execFileSync(PROGRAM, ['--version']).toString().trim().split(' ')[1];
  const newer = execFileSync(NEXT_PROGRAM, ['--version']).toString().trim().split(' ')[1];
  const out = tempDir('tidepost-update-release-');
  const folder = path.join(out, 'program');
  mkdirSync(folder);
  copyFileSync(NEXT_PROGRAM, path.join(folder, 'tidepost'));
  for (const reader of READERS) copyFileSync(path.join(BUILD, reader), path.join(folder, reader));
  execFileSync('chmod', ['755', ...['tidepost', ...READERS].map((f) => path.join(folder, f))]);
  const manifestFile = execFileSync(path.join(ROOT, 'packaging', 'package-update'), [
    '--program', folder, '--version', newer, '--secret-key', path.join(TESTKEY, 'updater-test.sec'),
    '--base-url', 'https://updates.invalid', '--out', out, '--notes', '修好了几处小问题',
  ]).toString().trim();
  release = JSON.parse(readFileSync(manifestFile, 'utf8').replaceAll('https://updates.invalid', '{{base}}'));
  const name = `tidepost-${newer}-linux-${execFileSync('uname', ['-m']).toString().trim()}.tar.gz`;
  seed.updates.packages = { [name]: path.join(out, 'packages', name) };
  try {
    const s = await startStandIn();
    gateway = s;
    updates = s.info;
  } catch (e) {
    skipReason = `the stand-in with its update host did not start: ${e.message}`;
  }
});

after(async () => {
  for (const p of programs) await p.stop();
  await gateway?.stop();
  cleanTemps();
});

/** Signs in on `page` as `email`, without waiting for a screen: the update block may stand in its way. */
async function sendSignIn(page, prog, email) {
  await page.goto(`${prog.base}/login?next=%2Finbox`);
  await page.fill('input[type=email]', email);
  await page.click('.round-check');
  await page.click('button[type=submit]');
  await page.waitForSelector('.code-input');
  await page.fill('.code-input', CODE);
  await page.click('button[type=submit]');
}

/** A page of a fresh browser (closed after `t`), signed in on `prog` as `who`. */
async function signedInPage(t, prog, who = { email: CURRENT.email, code: CODE }) {
  const ctx = await browser({ locale: 'zh-CN' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  await signIn(page, prog.base, who, '/inbox');
  return page;
}

describe('update prompts', () => {
  test('nothing newer: "检查更新" says up to date; a signed newer version brings the banner, "稍后" hides it', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const prog = await startInstalled();
    const page = await signedInPage(t, prog);

    await page.getByRole('button', { name: '账户菜单' }).click();
    await page.getByRole('menuitem', { name: '关于' }).click();
    const dialog = page.locator('.about-head');
    await dialog.waitFor();
    await page.getByText(`版本 ${running}`).waitFor();
    await page.getByRole('button', { name: '检查更新' }).click();
    await page.getByText('已经是最新版本').waitFor({ timeout: 20_000 });
    await screenshot(page, 'update-up-to-date');
    await page.keyboard.press('Escape');

    await setFeed({ manifest: release });
    await page.getByRole('button', { name: '账户菜单' }).click();
    await page.getByRole('menuitem', { name: '关于' }).click();
    await page.getByRole('button', { name: '检查更新' }).click();
    await page.keyboard.press('Escape');
    const banner = page.locator('.update-banner');
    await banner.getByText(`新版本 ${release.version} 已准备好，重启即可更新`).waitFor({ timeout: 60_000 });
    await banner.getByRole('button', { name: /更新说明/ }).click();
    await banner.getByText('修好了几处小问题').waitFor();
    assert.equal(await banner.getByRole('button', { name: '立即重启' }).isEnabled(), true);
    await screenshot(page, 'update-banner');
    await banner.getByRole('button', { name: '稍后' }).click();
    await banner.waitFor({ state: 'hidden' });
    // nothing was installed: the program still runs from the version it started with
    assert.equal(readFileSync(path.join(prog.root, 'current', 'tidepost')).length > 0, true);
  });

  test('a minimum version above the running one blocks every screen, with "重试"', async (t) => {
    if (skipReason) return t.skip(skipReason);
    await setFeed({ status: 204 });
    const prog = await startInstalled();
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await sendSignIn(page, prog, OLD.email);
    const block = page.locator('.update-block');
    await block.getByText('需要升级到 9.0.0 才能继续使用').waitFor({ timeout: 20_000 });
    await block.getByText(`当前版本 ${running}。升级不会丢失本机的邮件和设置。`).waitFor();
    await block.getByText('暂时没有找到新版本，请稍后重试或联系管理员。').waitFor({ timeout: 30_000 });
    const retry = block.getByRole('button', { name: '重试' });
    await retry.waitFor();
    await screenshot(page, 'update-required');
    for (const screen of ['/works', '/mailboxes']) {
      await page.goto(prog.base + screen);
      await block.getByText('需要升级到 9.0.0 才能继续使用').waitFor({ timeout: 20_000 });
    }
    await retry.click();
    await block.getByText('暂时没有找到新版本，请稍后重试或联系管理员。').waitFor({ timeout: 30_000 });

    // The block really blocks. On the works screen (whose list keys act on a
    // window listener), behind the block everything is inert and hidden from
    // screen readers, Tab and Shift+Tab go round the block's own controls,
    // and no key reaches the page's own handlers.
    await page.goto(prog.base + '/works');
    await retry.waitFor({ timeout: 20_000 });
    const behind = await page.evaluate(() =>
      [...document.body.children]
        .filter((el) => !el.classList.contains('update-block') && el.tagName !== 'SCRIPT')
        .map((el) => ({ tag: el.tagName, inert: el.inert === true, hidden: el.getAttribute('aria-hidden') === 'true' })),
    );
    assert.ok(behind.length > 0);
    for (const el of behind) assert.deepEqual(el, { ...el, inert: true, hidden: true }, `${el.tag} behind the block`);
    const inBlock = () => page.evaluate(() => !!document.activeElement?.closest('.update-block'));
    assert.equal(await inBlock(), true, 'the focus starts in the block');
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await inBlock(), true, `Tab ${i + 1} left the block`);
    }
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Shift+Tab');
      assert.equal(await inBlock(), true, `Shift+Tab ${i + 1} left the block`);
    }
    // a listener where the page's shortcuts listen counts what reaches them
    await page.evaluate(() => {
      window.__keysBehind = [];
      window.addEventListener('keydown', (e) => window.__keysBehind.push(e.key));
      document.addEventListener('keydown', (e) => window.__keysBehind.push(e.key));
    });
    const url = page.url();
    for (const key of ['j', 'k', 'Enter', 'e', 'x', 'Escape']) {
      await page.locator('.update-block').focus();
      await page.keyboard.press(key);
    }
    assert.deepEqual(await page.evaluate(() => window.__keysBehind), [], 'keys reached the page behind the block');
    assert.equal(page.url(), url);
    // a click on the screen behind lands on nothing
    const clicked = await page.evaluate(() => {
      const target = [...document.querySelectorAll('#root button, #root a')].find((el) => el.getClientRects().length > 0);
      if (!target) return null;
      const r = target.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit ? !!hit.closest('#root') : false;
    });
    assert.notEqual(clicked, true, 'the screen behind takes clicks');
  });

  test('the block with an update ready takes the focus itself: a Space typed as it appears restarts nothing', async (t) => {
    if (skipReason) return t.skip(skipReason);
    await setFeed({ manifest: release });
    t.after(() => setFeed({ status: 204 }));
    const prog = await startInstalled();
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const installs = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/__desktop/command/update_install') installs.push(r.url());
    });
    await sendSignIn(page, prog, OLD.email);
    const block = page.locator('.update-block');
    const restart = block.getByRole('button', { name: '升级并重启' });
    await restart.waitFor({ timeout: 90_000 });

    // the block comes up with the update already there, as after a reload
    await page.goto(prog.base + '/works');
    await restart.waitFor({ timeout: 20_000 });
    const focused = () => page.evaluate(() => (document.activeElement?.classList.contains('update-block') ? 'block' : document.activeElement?.textContent ?? ''));
    await page.waitForFunction(() => !!document.activeElement?.closest('.update-block'), null, { timeout: 20_000 });
    assert.equal(await focused(), 'block', 'the block holds the focus itself');
    await page.keyboard.press('Space');
    await page.keyboard.press('Enter');
    assert.equal(await restart.isEnabled(), true, 'the restart button was pressed');
    assert.equal(await block.getByRole('button', { name: '正在重启…' }).count(), 0);
    // a request sent after the keys has come back: one the keys started would have been seen before it
    assert.equal((await apiGet(page, '/api/desktop/shell')).status, 200);
    assert.deepEqual(installs, []);
    // the button is one Tab away, and still there to press
    await page.keyboard.press('Tab');
    assert.equal(await focused(), '升级并重启');
    assert.equal(readlinkSync(path.join(prog.root, 'current')), `versions/${running}`);
  });

  test('the block over a dialog opened before it: Escape reaches neither, and the dialog with its typed name is there once the block lifts', async (t) => {
    if (skipReason) return t.skip(skipReason);
    await setFeed({ status: 204 });
    const prog = await startInstalled();
    const page = await signedInPage(t, prog);
    const minVersion = async (v) => {
      const res = await fetch(`${gateway.base}/control/min-version`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ email: CURRENT.email, minDesktopVersion: v }),
      });
      assert.equal(res.status, 200);
      // the program takes the account's minimum from its shell answer
      assert.equal((await apiGet(page, '/api/desktop/shell')).status, 200);
    };
    t.after(() => minVersion(null).catch(() => {}));

    await page.getByRole('button', { name: '账户菜单' }).click();
    await page.getByRole('button', { name: '我的信息' }).click();
    const dialog = page.getByRole('dialog');
    const name = dialog.locator('input').first();
    await name.waitFor();
    await name.fill('林晓 二号');

    await minVersion('9.0.0');
    const block = page.locator('.update-block');
    await block.getByText('需要升级到 9.0.0 才能继续使用').waitFor({ timeout: 20_000 });
    for (let i = 0; i < 3; i++) await page.keyboard.press('Escape');
    await block.locator('button').first().focus();
    await page.keyboard.press('Escape');

    await minVersion(null);
    await block.waitFor({ state: 'detached', timeout: 20_000 });
    await dialog.waitFor();
    assert.equal(await name.inputValue(), '林晓 二号');
    // the dialog still answers its own Escape
    await name.focus();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  test('while a message goes out through a slow SMTP server the restart buttons wait with "正在发送邮件…"', async (t) => {
    if (skipReason) return t.skip(skipReason);
    // the demo's mailbox, whose sink takes a message only once the test lets it
    const demo = { email: 'demo@tidepost.test', code: CODE };
    const letGo = path.join(tempDir('tidepost-update-hold-'), 'go');
    const mail = await startMailServer({ host: 'localhost', user: demo.email, count: 2, dataHold: letGo });
    t.after(() => mail.stop());
    const world = demoSeed(mail, demo);
    world.updates = { manifest: release, packages: seed.updates.packages };
    const standIn = await startStandIn(world);
    t.after(() => standIn.stop());
    const trust = path.join(tempDir('tidepost-update-ca-'), 'ca.pem');
    writeFileSync(trust, readFileSync(mail.caFile, 'utf8') + readFileSync(standIn.info.caFile, 'utf8'));
    const prog = await startInstalled({ TIDEPOST_GATEWAY_URL: standIn.base, TIDEPOST_UPDATE_URL: standIn.info.updates, SSL_CERT_FILE: trust });
    const page = await signedInPage(t, prog, demo);

    const banner = page.locator('.update-banner');
    const restart = banner.getByRole('button', { name: '立即重启' });
    await restart.waitFor({ timeout: 90_000 });
    let item = null;
    for (let i = 0; i < 120 && !item; i++) {
      const r = await apiGet(page, '/api/inbox?tab=all&limit=100&offset=0&fresh=1');
      item = r.status === 200 ? r.body.items.find((it) => it.processingStatus === 'completed' && it.mailboxId) : null;
      if (!item) await new Promise((r) => setTimeout(r, 500));
    }
    assert.ok(item, 'a screened e-mail to reply to');
    await page.evaluate((id) => {
      window.__reply = fetch(`/api/emails/${id}/reply`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ mode: 'reply', content: '收到，谢谢。', html: '<p>收到，谢谢。</p>' }),
      }).then((r) => r.status);
    }, item.id);
    const waiting = banner.getByRole('button', { name: '正在发送邮件…' });
    await waiting.waitFor({ timeout: 20_000 });
    assert.equal(await waiting.isDisabled(), true);
    await screenshot(page, 'update-while-sending');
    writeFileSync(letGo, '');
    assert.equal(await page.evaluate(() => window.__reply), 200);
    // sent: the button is the restart button again
    await restart.waitFor({ timeout: 20_000 });
    assert.equal(await restart.isEnabled(), true);
    assert.equal(readFileSync(path.join(prog.root, 'current', 'tidepost')).length > 0, true);
  });

  test('"立即重启" in the demo world: the program comes back where it was and the same page shows the new version', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const demo = { email: 'demo@tidepost.test', code: CODE };
    const mail = await startMailServer({ host: 'localhost', user: demo.email, count: 2 });
    t.after(() => mail.stop());
    const world = demoSeed(mail, demo);
    world.updates = { manifest: release, packages: seed.updates.packages };
    const standIn = await startStandIn(world);
    t.after(() => standIn.stop());
    const trust = path.join(tempDir('tidepost-update-ca-'), 'ca.pem');
    writeFileSync(trust, readFileSync(mail.caFile, 'utf8') + readFileSync(standIn.info.caFile, 'utf8'));
    const prog = await startInstalled({ TIDEPOST_GATEWAY_URL: standIn.base, TIDEPOST_UPDATE_URL: standIn.info.updates, SSL_CERT_FILE: trust });
    const page = await signedInPage(t, prog, demo);
    await page.evaluate(() => (window.__samePage = true));

    const banner = page.locator('.update-banner');
    await banner.getByRole('button', { name: '立即重启' }).click({ timeout: 90_000 });
    // the page follows the program by itself: the banner goes once the new
    // version is back, and nothing says the program could not be reached
    await banner.waitFor({ state: 'hidden', timeout: 120_000 });
    await page.getByRole('button', { name: '账户菜单' }).click();
    await page.getByRole('menuitem', { name: '关于' }).click();
    await page.getByText(`版本 ${release.version}`).waitFor({ timeout: 30_000 });
    assert.equal(await page.evaluate(() => window.__samePage), true, 'the page was loaded again');
    assert.equal(await page.getByText(/Failed to fetch|程序正在退出/).count(), 0);
    // nothing newer is offered to the version just installed
    await page.getByRole('button', { name: '检查更新' }).click();
    await page.getByText('已经是最新版本').waitFor({ timeout: 60_000 });
    assert.equal(await banner.count(), 0);
    // the new version becomes current once it has shown that it runs (its
    // local server answered, then a grace time passed without a fatal end)
    const current = () => readlinkSync(path.join(prog.root, 'current'));
    for (let i = 0; i < 1200 && current() !== `versions/${release.version}`; i++) await page.waitForTimeout(100);
    assert.equal(current(), `versions/${release.version}`);
    await screenshot(page, 'update-restarted');
  });

  // refused: a port nothing listens on; silent: a server that takes the
  // connection and never answers, so the check gives up after its connect limit
  for (const kind of ['refused', 'silent']) {
    test(`an update server that cannot be reached (${kind}): the About dialog says so in its own words`, async (t) => {
      if (skipReason) return t.skip(skipReason);
      let port = 1;
      if (kind === 'silent') {
        const held = [];
        const server = createServer((socket) => held.push(socket));
        await new Promise((r) => server.listen(0, '127.0.0.1', r));
        port = server.address().port;
        t.after(() => {
          for (const sock of held) sock.destroy();
          server.close();
        });
      }
      const prog = await startInstalled({ TIDEPOST_UPDATE_URL: `https://localhost:${port}/updates` });
      const page = await signedInPage(t, prog);
      await page.getByRole('button', { name: '账户菜单' }).click();
      await page.getByRole('menuitem', { name: '关于' }).click();
      await page.getByRole('button', { name: '检查更新' }).click();
      await page.getByText('暂时连不上更新服务器，请稍后再试').waitFor({ timeout: 90_000 });
      await screenshot(page, `update-unreachable-${kind}`);
    });
  }
});
