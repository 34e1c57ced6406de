import { describe, expect, it } from 'vitest';
import { item } from '../list.test';
import { financeApp } from './financeApp';
import { allowedPath, appRequest, barePath, pathMatches } from './manifest';
import { collectSlot, InboxApp, splitChips, SlotEntry } from './slots';
import { smartInboxApp } from './smartInbox';
import { amountText, financeBadge, readFinance } from './finance';

const Piece = () => null;
const entry = (order: number, extra: Partial<SlotEntry> = {}): SlotEntry => ({ order, Piece, ...extra });
const app = (id: string, entries: SlotEntry[]): InboxApp => ({ manifest: { id, api: [] }, slots: { rowChips: entries } });

describe('slot collection', () => {
  const apps = [app('a', [entry(90), entry(10, { afterDisable: 'show' })]), app('b', [entry(50), entry(20, { when: (i) => i.importance === 'high' })])];
  it.each([
    ['both enabled', ['a', 'b'], 'high', ['a10', 'b20', 'b50', 'a90']],
    ['a switched off keeps only its "show" entry', ['b'], 'high', ['a10', 'b20', 'b50']],
    ['nothing enabled', [], 'high', ['a10']],
    ['a condition that fails', ['a', 'b'], 'low', ['a10', 'b50', 'a90']],
  ])('%s', (_n, enabled, importance, want) => {
    const got = collectSlot(apps, enabled, 'rowChips', item('x', { importance }));
    expect(got.map((c) => c.appId + c.entry.order)).toEqual(want);
  });

  it('puts chips below order 50 before the labels and the rest after them', () => {
    const got = splitChips(collectSlot(apps, ['a', 'b'], 'rowChips', item('x', { importance: 'high' })));
    expect(got.before.map((c) => c.entry.order)).toEqual([10, 20]);
    expect(got.after.map((c) => c.entry.order)).toEqual([50, 90]);
  });

  it.each([
    ['enabled, failed screening in triage', ['smart-inbox'], { processingStatus: 'failed', handlingState: 'triaging', displayState: 'triaging', importance: 'high' }, 1, 1, 1],
    ['switched off: importance stays, hint and buttons go', [], { processingStatus: 'failed', handlingState: 'triaging', displayState: 'triaging', importance: 'high' }, 1, 0, 0],
    ['enabled, screened and open: no hint', ['smart-inbox'], { processingStatus: 'completed', handlingState: 'open', importance: 'low', ai: { summary: null, actionType: 'fyi' } }, 1, 0, 1],
    ['enabled, awaiting without importance', ['smart-inbox'], { processingStatus: 'pending', importance: null }, 1, 0, 1],
  ])('smart categories: %s', (_n, enabled, extra, chips, hints, actions) => {
    const it = item('x', extra);
    expect(collectSlot([smartInboxApp], enabled, 'rowChips', it)).toHaveLength(chips);
    expect(collectSlot([smartInboxApp], enabled, 'rowHint', it)).toHaveLength(hints);
    expect(collectSlot([smartInboxApp], enabled, 'detailActions', it)).toHaveLength(actions);
  });

  it('draws the finance pieces only for mail with money events, even with the app off', () => {
    expect(collectSlot([financeApp], [], 'rowBadges', item('x'))).toHaveLength(0);
    expect(collectSlot([financeApp], [], 'rowBadges', item('x', { finance: readFinance([{ type: '发票', amount: 10 }]) }))).toHaveLength(1);
  });
});

describe('app manifests', () => {
  const m = smartInboxApp.manifest;
  it.each([
    ['/api/emails/x/analyze', true],
    ['/api/emails/x/y/analyze', false],
    ['/api/emails//analyze', false],
    ['/api/emails/x/analyze?fresh=1', true],
    ['/api/emails/x/analyze#top', true],
    ['/api/ai/history', true],
    ['/api/ai/history/1', false],
    ['/api/emails/x/state', false],
    // checked where the browser lands: dot segments, in any spelling, are applied first
    ['/api/emails/../analyze', false],
    ['/api/emails/./analyze', false],
    ['/api/emails/%2e%2e/analyze', false],
    ['/api/emails/%2E./analyze', false],
    ['/api/emails/%2e/analyze', false],
    ['/api/emails\\..\\analyze', false],
    ['/api/emails/x/analyze/..', false],
    ['/api/emails/x/../y/analyze', true],
    ['/api/emails/../emails/x/analyze', true],
    ['//api/emails/x/analyze', false],
    ['/\\api/emails/x/analyze', false],
    ['api/ai/history', false],
    ['/api/emails/x/analyze?next=/../../ai/history', true],
    ['/api/emails/x/analyze#/../../state', true],
    ['/api/emails/x/state?/analyze', false],
    ['/api/emails/x/state#/../analyze', false],
  ])('%s → %s', (path, ok) => expect(allowedPath(m, path)).toBe(ok));

  it.each(['..', '.', '%2e%2e', '%2E', ''])('"*" never stands for the segment "%s"', (segment) =>
    expect(pathMatches('/api/emails/*/analyze', `/api/emails/${segment}/analyze`)).toBe(false),
  );

  it('sends the path it checked, with its query', async () => {
    const sent: string[] = [];
    const req = appRequest(m, 'zh', async (input) => {
      sent.push(String(input));
      return new Response('{}');
    });
    expect(await req('/api/emails/a/../x/analyze?fresh=1#top')).toMatchObject({ ok: true });
    expect(await req('/api/emails/../analyze')).toMatchObject({ ok: false, status: 0 });
    expect(sent).toEqual(['/api/emails/x/analyze?fresh=1']);
  });

  it('strips query and fragment', () => expect(barePath('/a/b?c=1#d')).toBe('/a/b'));

  it('refuses a path outside the manifest without sending anything', async () => {
    const sent: string[] = [];
    const req = appRequest(m, 'zh', async (input) => {
      sent.push(String(input));
      return new Response('{}');
    });
    expect(await req('/api/emails/x/state?x=1')).toEqual({ ok: false, status: 0, error: '应用 smart-inbox 的清单 api 里没有 /api/emails/x/state，不能请求' });
    expect(sent).toEqual([]);
  });

  it.each([
    [new Response('<html>', { status: 502 }), '服务器响应格式异常（HTTP 502）'],
    [new Response('{}', { status: 500, headers: { 'content-type': 'application/json' } }), '请求失败（HTTP 500）'],
    [new Response('{"error":"不行"}', { status: 409 }), '不行'],
  ])('a failed answer gives its error or a text of its own', async (res, want) => {
    const got = await appRequest(m, 'zh', async () => res)('/api/emails/x/analyze', { method: 'POST', body: {} });
    expect(got).toMatchObject({ ok: false, error: want });
  });

  it('sends JSON without caching', async () => {
    let init: RequestInit | undefined;
    const got = await appRequest(m, 'zh', async (_p, i) => {
      init = i;
      return new Response('{"status":"pending"}');
    })('/api/emails/x/analyze', { method: 'POST', body: { a: 1 } });
    expect(got).toEqual({ ok: true, status: 200, data: { status: 'pending' } });
    expect(init).toMatchObject({ method: 'POST', cache: 'no-store', body: '{"a":1}' });
  });
});

describe('finance badge', () => {
  it.each([
    [[{ type: '发票', amount: 12800, currency: 'CNY' }], 'zh', '发票 ¥12,800.00', '资金信息 1 条（发票）'],
    [[{ type: '账单', amount: '99.5', currency: '积分', dueDate: '2026-03-05T00:00:00Z' }, { type: '账单' }], 'zh', '账单 99.50 积分 · 到期 3/5 等 2 条', '资金信息 2 条（账单）'],
    [[{ type: 'Bill', amount: 5, currency: 'USD' }, { type: 'Bill' }, { type: 'Bill' }], 'en', 'Bill $5.00 +2 more', 'Money details: 3 (Bill)'],
  ] as const)('%j', (events, lang, text, title) => {
    expect(financeBadge(readFinance(events), lang)).toEqual({ text, title });
  });
  it('writes an unknown code as a number with two decimals', () => expect(amountText(3, 'XBT1', 'zh')).toBe('3.00 XBT1'));
});
