// The money events the finance assistant took from an e-mail, read
// forgivingly, and the badge and card texts made of them.

import { fill } from '../../../frame/i18n';
import type { Lang } from '../../../frame/lang';
import { inboxAppsTexts } from '../../../texts/inboxApps';

export interface FinanceEvent {
  type: string;
  amount: number | null;
  currency: string | null;
  dueDate: string | null;
}

type Obj = Record<string, unknown>;
const str = (v: unknown): string | null => (typeof v === 'string' && v.trim() ? v.trim() : null);

function amountOf(v: unknown): number | null {
  const n = typeof v === 'number' ? v : typeof v === 'string' ? Number(v.replace(/,/g, '')) : NaN;
  return Number.isFinite(n) ? n : null;
}

/** The events of an item's "finance" member: a list, or an object holding "items" or "events". */
export function readFinance(v: unknown): FinanceEvent[] {
  const o = v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null;
  const list = Array.isArray(v) ? v : Array.isArray(o?.items) ? (o!.items as unknown[]) : Array.isArray(o?.events) ? (o!.events as unknown[]) : [];
  return list.flatMap((raw): FinanceEvent[] => {
    if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return [];
    const e = raw as Obj;
    const type = str(e.typeName) ?? str(e.type) ?? str(e.kind);
    if (!type) return [];
    return [{ type, amount: amountOf(e.amount), currency: str(e.currency), dueDate: str(e.dueDate) ?? str(e.due_date) ?? str(e.dueAt) }];
  });
}

const LOCALE: Record<Lang, string> = { zh: 'zh-CN', en: 'en-US' };

/** An amount in its currency's format for a three-letter code, else two decimals and the currency. */
export function amountText(amount: number, currency: string | null, lang: Lang): string {
  if (currency && /^[A-Za-z]{3}$/.test(currency)) {
    try {
      return new Intl.NumberFormat(LOCALE[lang], { style: 'currency', currency: currency.toUpperCase() }).format(amount);
    } catch {
      // a code Intl does not know falls through to the plain form
    }
  }
  return currency ? `${amount.toFixed(2)} ${currency}` : amount.toFixed(2);
}

function dayText(iso: string, lang: Lang): string | null {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d.toLocaleDateString(LOCALE[lang], { month: 'numeric', day: 'numeric' });
}

/** The row badge of the first event and its tooltip. */
export function financeBadge(events: readonly FinanceEvent[], lang: Lang): { text: string; title: string } | null {
  const first = events[0];
  if (!first) return null;
  const t = inboxAppsTexts[lang];
  const head = first.amount !== null ? `${first.type} ${amountText(first.amount, first.currency, lang)}` : first.type;
  const due = first.dueDate ? dayText(first.dueDate, lang) : null;
  let text = due ? `${head} · ${fill(t['finance.due'], { e: due })}` : head;
  if (events.length > 1) text += fill(t['finance.more'], { n: lang === 'zh' ? events.length : events.length - 1 });
  return { text, title: fill(t['finance.tip'], { n: events.length, type: first.type }) };
}
