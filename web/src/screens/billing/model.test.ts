import { describe, expect, it } from 'vitest';
import {
  EMPTY_OVERVIEW,
  expiringGrant,
  formatMoney,
  formatTokens,
  keepsPolling,
  otherGrants,
  purchaseRows,
  purchaseState,
  readOverview,
  resultState,
  sessionIdFrom,
  type Period,
} from './model';

const NOW = Date.parse('2026-06-01T00:00:00Z');
const DAY = 86_400_000;
const at = (days: number) => new Date(NOW + days * DAY).toISOString();

describe('token amounts', () => {
  it.each([
    [12_345, '1.2 万', '12.3K'],
    [9_999, '9,999', '9999'],
    [10_000, '1 万', '10K'],
    [999_999, '99.9 万', '999.9K'],
    [1_000_000, '100 万', '1M'],
    [1_990_000, '199 万', '1.9M'],
    [100_000_000, '1 亿', '100M'],
    [123_456_789, '1.2 亿', '123.4M'],
    [0, '0', '0'],
    [999.6, '1,000', '1000'],
  ])('%d reads %s and %s', (n, zh, en) => {
    expect(formatTokens(n, 'zh')).toBe(zh);
    expect(formatTokens(n, 'en')).toBe(en);
  });
});

describe('money', () => {
  it('shows the narrow symbol of a known currency', () => {
    expect(formatMoney(19900, 'cny', 'zh')).toBe('¥199.00');
    expect(formatMoney(4900, 'usd', 'en')).toBe('$49.00');
  });
  it('falls back to two decimals and the upper-case code', () => {
    expect(formatMoney(1234, 'tokens', 'zh')).toBe('12.34 TOKENS');
    expect(formatMoney(1234, '', 'en')).toBe('12.34');
  });
});

describe('purchase states', () => {
  it.each([
    [{ status: 'fulfilled', periodEnd: at(10), remaining: 5 }, 'active'],
    [{ status: 'fulfilled', periodEnd: at(10), remaining: 0 }, 'used'],
    [{ status: 'fulfilled', periodEnd: at(-1), remaining: 5 }, 'expired'],
    [{ status: 'fulfilled', periodEnd: at(-1), remaining: 0 }, 'expired'],
    [{ status: 'refunded', periodEnd: at(10), remaining: 5 }, 'refunded'],
    [{ status: 'failed', periodEnd: null, remaining: 0 }, 'failed'],
    [{ status: 'open', periodEnd: at(10), remaining: 5 }, 'failed'],
    [{ status: '', periodEnd: null, remaining: 5 }, 'failed'],
  ])('%j is %s', (order, state) => {
    expect(purchaseState(order, NOW)).toBe(state);
  });

  it('lists free grants first, then active purchases, then the others', () => {
    const overview = readOverview({
      balance: { periods: [{ source: 'purchase', remaining: 1 }, { source: 'free', remaining: 3, periodEnd: at(5) }] },
      orders: [
        { id: 'used', status: 'fulfilled', periodEnd: at(9), remaining: 0 },
        { id: 'live', status: 'fulfilled', periodEnd: at(9), remaining: 9 },
        { id: 'bad', status: 'failed' },
      ],
    });
    const rows = purchaseRows(overview, NOW).map((r) => (r.kind === 'free' ? 'free' : r.order.id));
    expect(rows).toEqual(['free', 'live', 'used', 'bad']);
  });
});

describe('the expiry notice', () => {
  const p = (source: string, remaining: number, days: number): Period => ({
    source,
    periodStart: at(-100),
    periodEnd: at(days),
    granted: 10,
    remaining,
  });
  it.each([
    ['the first bought grant ending within 30 days', [p('free', 5, 3), p('purchase', 0, 4), p('purchase', 5, 20), p('purchase', 5, 10)], 2],
    ['none that ends later than 30 days', [p('purchase', 5, 31)], null],
    ['a gift counts as well', [p('gift', 5, 29)], 0],
    ['an ended grant does not', [p('purchase', 5, -1)], null],
    ['the free grant never', [p('free', 5, 1)], null],
  ])('%s', (_what, periods, index) => {
    expect(expiringGrant(periods, NOW)).toBe(index === null ? null : periods[index]);
  });
  it('names gifts with tokens left as other grants', () => {
    const periods = [p('free', 5, 3), p('purchase', 5, 3), p('gift', 0, 3), p('gift', 7, 3)];
    expect(otherGrants(periods)).toEqual([periods[3]]);
  });
});

describe('the checkout session id in the page address', () => {
  it.each([
    ['https://checkout.stripe.test/c/pay/cs_test_a1B2_c3#fidkdWxOYHwnPyd1blpxYHZxWjA0', 'cs_test_a1B2_c3'],
    ['https://checkout.stripe.test/c/pay/cs_live_X9#cs_test_other', 'cs_live_X9'],
    ['https://checkout.stripe.test/c/pay/cs_test_ab支付页', 'cs_test_ab'],
    ['https://checkout.stripe.test/c/pay/cs_test_ab%E6%94%AF', 'cs_test_ab'],
    ['https://checkout.stripe.test/c/pay/#cs_test_ab', null],
    ['https://checkout.stripe.test/c/pay/', null],
  ])('%s gives %s', (address, id) => {
    expect(sessionIdFrom(address)).toBe(id);
  });
});

describe('the result page', () => {
  it.each([
    [{ ok: true, status: 200, data: { state: 'processing' } }, 'processing', true],
    [{ ok: true, status: 200, data: { state: 'fulfilled' } }, 'fulfilled', false],
    [{ ok: true, status: 200, data: { state: 'open' } }, 'open', false],
    [{ ok: true, status: 200, data: { state: 'weird' } }, 'failed', false],
    [{ ok: false, status: 404 }, 'missing', false],
    [{ ok: false, status: 400 }, 'missing', false],
    [{ ok: false, status: 502 }, null, true],
    [{ ok: false, status: 0 }, null, true],
  ])('%j', (answer, state, again) => {
    expect(resultState(answer)).toBe(state);
    expect(keepsPolling(resultState(answer))).toBe(again);
  });
});

it('reads an empty answer as the empty overview', () => {
  expect(readOverview({})).toEqual(EMPTY_OVERVIEW);
});
