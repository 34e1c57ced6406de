// Signing a page in through the sign-in screen with a seeded account of the
// gateway stand-in, and waiting until the layout shows the wanted screen.

export async function signIn(page, base, { email, code }, next = '/inbox') {
  await page.goto(`${base}/login?next=${encodeURIComponent(next)}`);
  await page.fill('input[type=email]', email);
  await page.click('.round-check');
  await page.click('button[type=submit]');
  await page.waitForSelector('.code-input');
  await page.fill('.code-input', code);
  await page.click('button[type=submit]');
  await page.waitForURL((u) => u.pathname === next.split('?')[0], { timeout: 20_000 });
  await page.waitForSelector('.app .nav-item');
}

/** A JSON read of the local API from inside the page, through its request wrapper (add fresh=1 to skip the answer cache). */
export function apiGet(page, path) {
  return page.evaluate(async (p) => {
    const res = await fetch(p, { headers: { 'x-ui-lang': 'zh' } });
    return { status: res.status, body: await res.json().catch(() => null) };
  }, path);
}
