// The texts the built-in work kinds write: money amounts with their currency
// symbols, calendar days and statement periods, in the UI language. Pure
// code without the browser or Intl, as the script kit runs it too.

export type KindLang = 'zh' | 'en';

export interface Money {
  amount: number;
  currency: string;
}

const SYMBOLS: Record<string, string> = { CNY: '¥', USD: '$', HKD: 'HK$', EUR: '€', GBP: '£' };
export const MONTHS_EN = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const WEEKDAYS_ZH = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'];
const WEEKDAYS_EN = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

/** The money entries of a field value: a list of {amount (finite number), currency (letters)}; others skipped. */
export function moneyList(v: unknown): Money[] {
  if (!Array.isArray(v)) return [];
  const out: Money[] = [];
  for (const m of v) {
    if (!m || typeof m !== 'object') continue;
    const o = m as Record<string, unknown>;
    const amount = typeof o.amount === 'number' ? o.amount : typeof o.amount === 'string' && o.amount.trim() ? Number(o.amount) : NaN;
    const currency = typeof o.currency === 'string' ? o.currency.trim().toUpperCase() : '';
    if (Number.isFinite(amount) && /^[A-Z]{3}$/.test(currency)) out.push({ amount, currency });
  }
  return out;
}

/** A number with "en-US" grouping: whole amounts without decimals, others with up to two. */
export function groupedNumber(n: number): string {
  const cents = Math.round(Math.abs(n) * 100);
  const whole = Math.floor(cents / 100);
  const frac = cents % 100;
  const grouped = String(whole).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  const decimals = frac === 0 ? '' : '.' + String(frac).padStart(2, '0').replace(/0$/, '');
  return grouped + decimals;
}

/** One amount: "¥1,280", "-¥20", "$1,234.5", "JPY 1,000", "JPY -5". */
export function moneyText(m: Money): string {
  const negative = Math.round(m.amount * 100) < 0;
  const digits = groupedNumber(m.amount);
  const symbol = SYMBOLS[m.currency];
  if (symbol) return (negative ? '-' : '') + symbol + digits;
  return `${m.currency} ${negative ? '-' : ''}${digits}`;
}

/** Several amounts joined with " + ". */
export function moneyListText(list: readonly Money[]): string {
  return list.map(moneyText).join(' + ');
}

/** The sums per currency, in the order the currencies first appear, rounded to cents. */
export function sumByCurrency(list: readonly Money[]): Money[] {
  const sums = new Map<string, number>();
  for (const m of list) sums.set(m.currency, (sums.get(m.currency) ?? 0) + m.amount);
  return [...sums].map(([currency, amount]) => ({ currency, amount: Math.round(amount * 100) / 100 }));
}

/** Nothing due: a list that is not empty and holds only amounts of zero or less. */
export function nothingDue(list: readonly Money[]): boolean {
  return list.length > 0 && list.every((m) => m.amount <= 0);
}

/** The amounts to show: the sums of the positive ones, or of all when none is positive. */
export function shownAmounts(list: readonly Money[]): Money[] {
  const positive = list.filter((m) => m.amount > 0);
  return sumByCurrency(positive.length ? positive : list);
}

export interface Day {
  year: number;
  month: number;
  day: number;
  iso: string;
}

/** An ISO date "YYYY-MM-DD" of a real calendar day, or null. */
export function validDay(v: unknown): Day | null {
  if (typeof v !== 'string') return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(v.trim());
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (month < 1 || month > 12 || day < 1) return null;
  const last = new Date(Date.UTC(year, month, 0)).getUTCDate();
  return day <= last ? { year, month, day, iso: `${m[1]}-${m[2]}-${m[3]}` } : null;
}

/** A statement period "YYYY-M" or "YYYY-MM" with a month 1 to 12, or null. */
export function validPeriod(v: unknown): { year: number; month: number } | null {
  if (typeof v !== 'string') return null;
  const m = /^(\d{4})-(\d{1,2})$/.exec(v.trim());
  if (!m) return null;
  const month = Number(m[2]);
  return month >= 1 && month <= 12 ? { year: Number(m[1]), month } : null;
}

/** A day as the works show it: "3月5日" / "Mar 5". */
export function dayText(d: Day, lang: KindLang): string {
  return lang === 'zh' ? `${d.month}月${d.day}日` : `${MONTHS_EN[d.month - 1]} ${d.day}`;
}

/** The weekday of a calendar day: "周三" / "Wed". */
export function weekdayText(d: Day, lang: KindLang): string {
  const w = new Date(Date.UTC(d.year, d.month - 1, d.day)).getUTCDay();
  return (lang === 'zh' ? WEEKDAYS_ZH : WEEKDAYS_EN)[w];
}

/** The text of a field value when it is a non-blank text, trimmed. */
export function fieldText(v: unknown): string {
  return typeof v === 'string' ? v.trim() : typeof v === 'number' && Number.isFinite(v) ? String(v) : '';
}
