// Personal settings in the demo world: the reminders screen (the demo's
// Feishu app switched off and its DingTalk account bound, the two scopes,
// a refused channel, a failed save putting the old hour back, narrow and
// wide windows) and "My info" (name and address, a cleaned name saved and
// shown in the account menu at once).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { signIn } from './account.mjs';
import { browser } from './harness.mjs';
import { DEMO, startDemo } from './mailserver.mjs';

describe('personal settings in the demo', () => {
  let world = { gateway: null, prog: null, skipReason: null };

  before(async () => {
    world = await startDemo({ mail: { count: 4 } });
  });

  after(() => world.stop?.());

  const channel = (page, c) => page.locator(`.reminders-channel[data-channel="${c}"]`);

  for (const size of [{ width: 1280, height: 800 }, { width: 360, height: 760 }]) {
    test(`the reminders screen at ${size.width}×${size.height}`, async (t) => {
      if (world.skipReason) return t.skip(world.skipReason);
      const ctx = await browser({ locale: 'zh-CN' });
      t.after(() => ctx.close());
      const page = await ctx.newPage();
      const reads = [];
      const patches = [];
      page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.pathname !== '/api/me/work-notify') return;
        if (r.method() === 'GET') reads.push(u.searchParams.get('scope'));
        if (r.method() === 'PATCH') patches.push({ scope: u.searchParams.get('scope'), body: JSON.parse(r.postData()) });
      });
      await signIn(page, world.prog.base, DEMO, '/reminders');
      await page.setViewportSize(size);

      // the personal space: its defaults; Automatic goes to DingTalk while Feishu is switched off
      const hour = page.getByLabel('提醒时刻');
      await page.locator('.reminders-channel[data-channel="auto"] >> text=优先发到钉钉').waitFor({ timeout: 20_000 });
      assert.equal(await hour.inputValue(), '9');
      assert.equal(await hour.locator('option').count(), 24);
      assert.equal(await hour.locator('option').first().textContent(), '00:00');
      await page.locator('text=个人空间里的工作到期时，按这里的方式提醒你。').waitFor();
      await page.locator('text=按个人空间时区（Asia/Shanghai）每天整点发送').waitFor();
      assert.match(await channel(page, 'feishu').textContent(), /账户已停用飞书，到「外部集成」重新启用/);
      assert.match(await channel(page, 'dingtalk').textContent(), /发送到 钉钉/);
      assert.match(await channel(page, 'wecom').textContent(), /账户还没接入企业微信/);
      assert.match(await channel(page, 'email').textContent(), /发送到 demo@tidepost\.test/);
      assert.match(await channel(page, 'slack').textContent(), /即将支持/);
      assert.equal(await channel(page, 'slack').isDisabled(), true);
      assert.deepEqual(reads, ['personal']);

      // an unusable channel does nothing
      assert.equal(await channel(page, 'feishu').getAttribute('aria-disabled'), 'true');
      await channel(page, 'feishu').click({ force: true });
      await page.waitForTimeout(300);
      assert.deepEqual(patches, []);
      assert.equal(await channel(page, 'auto').getAttribute('aria-checked'), 'true');

      // a usable one is saved with only that field
      await channel(page, 'dingtalk').click();
      await page.locator('.reminders-channel.chosen[data-channel="dingtalk"]').waitFor();
      assert.deepEqual(patches.at(-1), { scope: 'personal', body: { notifyVia: 'dingtalk' } });

      // a failed hour save puts the old hour back and says so
      await page.route('**/api/me/work-notify?scope=personal', (route) =>
        route.request().method() === 'PATCH'
          ? route.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: '连不上 tidepost 服务，请检查网络后重试' }) })
          : route.continue(),
      );
      await hour.selectOption('15');
      await page.locator('text=连不上 tidepost 服务，请检查网络后重试').waitFor();
      assert.equal(await hour.inputValue(), '9');
      assert.deepEqual(patches.at(-1).body, { remindHour: 15 });
      await page.unroute('**/api/me/work-notify?scope=personal');
      await hour.selectOption('7');
      await page.waitForResponse((r) => r.url().includes('/api/me/work-notify') && r.request().method() === 'PATCH');
      assert.equal(await hour.inputValue(), '7');

      // the team scope is read apart, with its own hint and stored hour
      await page.getByRole('button', { name: '团队', exact: true }).click();
      await page.locator('text=别人把团队里的工作指派给你时').waitFor();
      await page.waitForFunction(() => document.querySelector('select')?.value === '18');
      assert.equal(reads.at(-1), 'team');
      // no wider than the window
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the page overflows by ${overflow}px`);
      // put the personal hour back for the other window size
      await page.getByRole('button', { name: '个人', exact: true }).click();
      await page.waitForFunction(() => document.querySelector('select')?.value === '7');
      await hour.selectOption('9');
      await page.waitForResponse((r) => r.url().includes('/api/me/work-notify') && r.request().method() === 'PATCH');
      await channel(page, 'auto').click();
      await page.locator('.reminders-channel.chosen[data-channel="auto"]').waitFor();
    });
  }

  test('"My info" shows name and address and saves a cleaned name the menu shows at once', async (t) => {
    if (world.skipReason) return t.skip(world.skipReason);
    const ctx = await browser({ locale: 'zh-CN' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    await signIn(page, world.prog.base, DEMO, '/inbox');
    let loads = 0;
    page.on('load', () => loads++);
    await page.getByRole('button', { name: '账户菜单' }).click();
    await page.getByRole('button', { name: '我的信息' }).click();
    const dialog = page.getByRole('dialog');
    const name = dialog.locator('input').first();
    await page.waitForFunction(() => document.querySelector('[role=dialog] input')?.value === '演示用户');
    assert.equal(await dialog.locator('input').nth(1).inputValue(), 'demo@tidepost.test');
    await name.fill('  演示   小王 ');
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/me/profile') && r.request().method() === 'PUT');
    await dialog.getByRole('button', { name: '保存' }).click();
    const answer = await (await saved).json();
    assert.equal(answer.displayName, '演示 小王');
    await page.locator('.account-name', { hasText: '演示 小王' }).waitFor();
    assert.equal(loads, 0, 'no reload');
  });
});
