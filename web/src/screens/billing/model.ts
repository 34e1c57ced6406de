// What the billing screens compute from the server's answers: shortened token
// amounts, money, dates, the state of a purchase, which grant gets the expiry
// notice, the order of the purchase table and the checkout session id in the
// hosted page's address.

import type { Lang } from '../../frame/lang';

export interface Period {
  source: string;
  periodStart: string | null;
  periodEnd: string | null;
  granted: number;
  remaining: number;
}

export interface Balance {
  granted: number;
  used: number;
  remaining: number;
  available: boolean;
  periods: Period[];
}

export interface Pack {
  priceId: string;
  nameZh: string;
  nameEn: string;
  descriptionZh: string;
  descriptionEn: string;
  recommended: boolean;
  unitAmount: number;
  currency: string;
  tokens: number;
}

export interface Order {
  id: string;
  createdAt: string | null;
  kind: string;
  nameZh: string;
  nameEn: string;
  status: string;
  periodEnd: string | null;
  remaining: number;
  tokens: number;
  amount: number;
  currency: string;
  amountRefunded: number;
  tokensRevoked: number;
  hostedInvoiceUrl: string | null;
  invoicePdfUrl: string | null;
}

export interface Profile {
  legalName: string;
  countryCode: string;
  addressLine1: string;
  addressLine2: string;
  city: string;
  state: string;
  postalCode: string;
  billingEmail: string;
}

export interface Overview {
  balance: Balance;
  packs: Pack[];
  orders: Order[];
  freePlan: { monthlyTokens: number; nextGrantAt: string | null } | null;
  legacySubscription: { nameZh: string; nameEn: string; cancelAtPeriodEnd: boolean; currentPeriodEnd: string | null } | null;
  profile: Profile | null;
}

export const EMPTY_OVERVIEW: Overview = {
  balance: { granted: 0, used: 0, remaining: 0, available: true, periods: [] },
  packs: [],
  orders: [],
  freePlan: null,
  legacySubscription: null,
  profile: null,
};

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const strOrNull = (v: unknown) => (typeof v === 'string' && v ? v : null);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const list = (v: unknown): Record<string, unknown>[] => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object').map(obj) : []);

/** The overview answer in the page's shape; whatever is missing is empty. */
export function readOverview(body: Record<string, unknown>): Overview {
  const b = obj(body.balance);
  const free = body.freePlan && typeof body.freePlan === 'object' ? obj(body.freePlan) : null;
  const legacy = body.legacySubscription && typeof body.legacySubscription === 'object' ? obj(body.legacySubscription) : null;
  const p = body.profile && typeof body.profile === 'object' ? obj(body.profile) : null;
  return {
    balance: {
      granted: num(b.granted),
      used: num(b.used),
      remaining: num(b.remaining),
      available: b.available !== false,
      periods: list(b.periods).map((x) => ({
        source: str(x.source),
        periodStart: strOrNull(x.periodStart),
        periodEnd: strOrNull(x.periodEnd),
        granted: num(x.granted),
        remaining: num(x.remaining),
      })),
    },
    packs: list(body.packs).map((x) => ({
      priceId: str(x.priceId),
      nameZh: str(x.nameZh),
      nameEn: str(x.nameEn),
      descriptionZh: str(x.descriptionZh),
      descriptionEn: str(x.descriptionEn),
      recommended: x.recommended === true,
      unitAmount: num(x.unitAmount),
      currency: str(x.currency),
      tokens: num(x.tokens),
    })),
    orders: list(body.orders).map((x) => ({
      id: str(x.id),
      createdAt: strOrNull(x.createdAt),
      kind: str(x.kind),
      nameZh: str(x.nameZh),
      nameEn: str(x.nameEn),
      status: str(x.status),
      periodEnd: strOrNull(x.periodEnd),
      remaining: num(x.remaining),
      tokens: num(x.tokens),
      amount: num(x.amount),
      currency: str(x.currency),
      amountRefunded: num(x.amountRefunded),
      tokensRevoked: num(x.tokensRevoked),
      hostedInvoiceUrl: strOrNull(x.hostedInvoiceUrl),
      invoicePdfUrl: strOrNull(x.invoicePdfUrl),
    })),
    freePlan: free ? { monthlyTokens: num(free.monthlyTokens), nextGrantAt: strOrNull(free.nextGrantAt) } : null,
    legacySubscription: legacy
      ? {
          nameZh: str(legacy.nameZh),
          nameEn: str(legacy.nameEn),
          cancelAtPeriodEnd: legacy.cancelAtPeriodEnd === true,
          currentPeriodEnd: strOrNull(legacy.currentPeriodEnd),
        }
      : null,
    profile: p
      ? {
          legalName: str(p.legalName),
          countryCode: str(p.countryCode),
          addressLine1: str(p.addressLine1),
          addressLine2: str(p.addressLine2),
          city: str(p.city),
          state: str(p.state),
          postalCode: str(p.postalCode),
          billingEmail: str(p.billingEmail),
        }
      : null,
  };
}

/** Tenths cut down (never rounded up), without a trailing ".0". */
function tenths(n: number, unit: number): string {
  const t = Math.floor((n * 10) / unit) / 10;
  return t.toFixed(1).replace(/\.0$/, '');
}

/**
 * A token amount shortened for reading: in Chinese tenths of 亿 from
 * 100,000,000 and of 万 from 10,000, else grouped digits; in English tenths
 * of M from 1,000,000 and of K from 10,000, else the rounded number.
 */
export function formatTokens(n: number, lang: Lang): string {
  const v = Math.max(0, Number.isFinite(n) ? n : 0);
  if (lang === 'zh') {
    if (v >= 100_000_000) return `${tenths(v, 100_000_000)} 亿`;
    if (v >= 10_000) return `${tenths(v, 10_000)} 万`;
    return Math.round(v).toLocaleString('zh-CN');
  }
  if (v >= 1_000_000) return `${tenths(v, 1_000_000)}M`;
  if (v >= 10_000) return `${tenths(v, 1_000)}K`;
  return String(Math.round(v));
}

const localeOf = (lang: Lang) => (lang === 'zh' ? 'zh-CN' : 'en-US');

/** An amount in the currency's smallest unit, with the currency's narrow symbol; unknown currencies as "12.34 XYZ". */
export function formatMoney(amount: number, currency: string, lang: Lang): string {
  const value = (Number.isFinite(amount) ? amount : 0) / 100;
  try {
    return new Intl.NumberFormat(localeOf(lang), {
      style: 'currency',
      currency: currency.toUpperCase(),
      currencyDisplay: 'narrowSymbol',
    }).format(value);
  } catch {
    return `${value.toFixed(2)} ${currency.toUpperCase()}`.trim();
  }
}

/** Year, long month and day in the UI language; "" for no date or an unreadable one. */
export function formatDate(iso: string | null, lang: Lang): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return new Intl.DateTimeFormat(localeOf(lang), { year: 'numeric', month: 'long', day: 'numeric' }).format(d);
}

export type PurchaseState = 'active' | 'used' | 'expired' | 'refunded' | 'failed';

export function purchaseState(o: Pick<Order, 'status' | 'periodEnd' | 'remaining'>, now: number): PurchaseState {
  if (o.status === 'refunded') return 'refunded';
  if (o.status !== 'fulfilled') return 'failed';
  const end = o.periodEnd ? Date.parse(o.periodEnd) : NaN;
  if (!Number.isNaN(end) && end <= now) return 'expired';
  if (o.remaining <= 0) return 'used';
  return 'active';
}

const DAY = 86_400_000;

/** The grant that gets the expiry notice: the first bought one with tokens left that ends within 30 days. */
export function expiringGrant(periods: Period[], now: number): Period | null {
  for (const p of periods) {
    if (p.source === 'free' || p.remaining <= 0 || !p.periodEnd) continue;
    const end = Date.parse(p.periodEnd);
    if (!Number.isNaN(end) && end > now && end - now <= 30 * DAY) return p;
  }
  return null;
}

/** Grants that are neither the free monthly one nor bought (gifts), with tokens left. */
export function otherGrants(periods: Period[]): Period[] {
  return periods.filter((p) => p.source !== 'free' && p.source !== 'purchase' && p.remaining > 0);
}

/** A row of the purchase table: a free monthly grant or an order. */
export type Row = { kind: 'free'; period: Period } | { kind: 'order'; order: Order; state: PurchaseState };

/** Free monthly grants first, then active purchases, then the others, each in the server's order. */
export function purchaseRows(overview: Overview, now: number): Row[] {
  const free: Row[] = overview.balance.periods.filter((p) => p.source === 'free').map((period) => ({ kind: 'free', period }));
  const orders = overview.orders.map((order) => ({ kind: 'order' as const, order, state: purchaseState(order, now) }));
  return [...free, ...orders.filter((r) => r.state === 'active'), ...orders.filter((r) => r.state !== 'active')];
}

/** Percentage of `part` in `whole`, whole numbers, 0 when nothing was granted. */
export function percent(part: number, whole: number): number {
  if (!(whole > 0)) return 0;
  return Math.max(0, Math.min(100, Math.floor((part / whole) * 100)));
}

/** The checkout session id (the provider's "cs_" and letters, digits, underscores) in a hosted page's address. */
export function sessionIdFrom(address: string): string | null {
  const beforeFragment = address.split('#')[0];
  const m = /cs_[A-Za-z0-9_]+/.exec(beforeFragment);
  return m ? m[0] : null;
}

export type ResultState = 'loading' | 'processing' | 'fulfilled' | 'open' | 'expired' | 'failed' | 'missing';

const KNOWN: ResultState[] = ['processing', 'fulfilled', 'open', 'expired', 'failed'];

/** The result page's state from one answer: 400 and 404 mean the session is unknown. */
export function resultState(answer: { ok: boolean; status: number; data?: Record<string, unknown> }): ResultState | null {
  if (!answer.ok) return answer.status === 400 || answer.status === 404 ? 'missing' : null;
  const s = answer.data?.state;
  return typeof s === 'string' && (KNOWN as string[]).includes(s) ? (s as ResultState) : 'failed';
}

/** Whether the result page asks again: while processing, and after a failure other than 400/404. */
export function keepsPolling(state: ResultState | null): boolean {
  return state === null || state === 'processing';
}
