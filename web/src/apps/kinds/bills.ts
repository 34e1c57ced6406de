// The credit-card bill kind ("bills"): the title, next step, due date, close
// suggestion and facts of one bill from its fields, and the works summary's
// line about the bills still to pay.

import { BANKS, providerName } from './providers';
import {
  Day,
  dayText,
  fieldText,
  KindLang,
  Money,
  moneyList,
  moneyListText,
  MONTHS_EN,
  nothingDue,
  shownAmounts,
  sumByCurrency,
  validDay,
  validPeriod,
} from './format';

export interface Fact {
  field: string;
  label: string;
  value: string;
}

/** What a presenter makes of a work's fields. */
export interface Presented {
  title: string | null;
  nextStep: string;
  dueDate: string | null;
  closeReason: string | null;
  doneLabel: string | null;
  facts: Fact[];
}

type Fields = Record<string, unknown>;

const TEXTS = {
  zh: {
    bank: '银行',
    nothingDue: '本期无需还款',
    pay: (a: string, d: string) => `还款 ${a}，${d}前`,
    payNoDate: (a: string) => `还款 ${a}，没读出还款日，请打开邮件确认`,
    payNoAmount: (d: string) => `金额未识别，${d}前还款`,
    payNothing: '金额和还款日未识别，打开邮件查看',
    paidOn: (d: string) => `银行显示 ${d}已还款`,
    done: '已还款',
    card: (b: string, l: string) => `${b} 尾号 ${l}`,
    creditCard: (b: string) => `${b} 信用卡`,
    periodTitle: (c: string, m: number) => `${c} · ${m} 月账单`,
    statement: (c: string, hasLast4: boolean, b: string) => (hasLast4 ? `${c} 信用卡账单` : `${b} 信用卡账单`),
    period: (y: number, m: number) => `${y} 年 ${m} 月`,
    note: '没认出是哪张卡哪一期，同一期的邮件可能分成几项',
    labels: { note: '说明', bank: '银行', last4: '卡号尾号', period: '账期', amountDue: '应还金额', minimumDue: '最低还款', dueDate: '还款日', paidOn: '还款日期' },
  },
  en: {
    bank: 'Bank',
    nothingDue: 'Nothing to pay this period',
    pay: (a: string, d: string) => `Pay ${a} by ${d}`,
    payNoDate: (a: string) => `Pay ${a}; due date not found, please check the email`,
    payNoAmount: (d: string) => `Amount not found; pay by ${d}`,
    payNothing: 'Amount and due date not found; open the email to check',
    paidOn: (d: string) => `The bank says it was paid on ${d}`,
    done: 'Paid',
    card: (b: string, l: string) => `${b} card ending ${l}`,
    creditCard: (b: string) => `${b} credit card`,
    periodTitle: (c: string, m: number) => `${c} · ${MONTHS_EN[m - 1]} statement`,
    statement: (c: string) => `${c} statement`,
    period: (y: number, m: number) => `${MONTHS_EN[m - 1]} ${y}`,
    note: "Couldn't tell which card or period this is; one statement's emails may be split into several tasks",
    labels: { note: 'Note', bank: 'Bank', last4: 'Card ending', period: 'Statement period', amountDue: 'Amount due', minimumDue: 'Minimum payment', dueDate: 'Due date', paidOn: 'Paid on' },
  },
};

/** The card's last four digits when the field holds exactly four. */
function last4Of(f: Fields): string {
  const l = fieldText(f.last4);
  return /^\d{4}$/.test(l) ? l : '';
}

function bankOf(f: Fields, lang: KindLang): { name: string; known: boolean } {
  const raw = fieldText(f.bank);
  return { name: providerName(BANKS, raw, lang, TEXTS[lang].bank), known: raw !== '' };
}

/** The card's name: with its last four digits when known, else "‹bank› 信用卡". */
export function cardName(f: Fields, lang: KindLang): string {
  const l4 = last4Of(f);
  const b = bankOf(f, lang).name;
  return l4 ? TEXTS[lang].card(b, l4) : TEXTS[lang].creditCard(b);
}

export function presentBill(fields: Fields, lang: KindLang): Presented {
  const x = TEXTS[lang];
  const bank = bankOf(fields, lang);
  const l4 = last4Of(fields);
  const period = validPeriod(fields.period);
  const due = validDay(fields.dueDate);
  const paid = validDay(fields.paidOn);
  const amounts = moneyList(fields.amountDue);
  const minimum = moneyList(fields.minimumDue);
  const none = nothingDue(amounts);
  const shown = amounts.length ? moneyListText(shownAmounts(amounts)) : '';

  const card = cardName(fields, lang);
  const title = period ? x.periodTitle(card, period.month) : x.statement(card, !!l4, bank.name);

  let nextStep: string;
  if (none) nextStep = x.nothingDue;
  else if (shown && due) nextStep = x.pay(shown, dayText(due, lang));
  else if (shown) nextStep = x.payNoDate(shown);
  else if (due) nextStep = x.payNoAmount(dayText(due, lang));
  else nextStep = x.payNothing;

  const closeReason = paid ? x.paidOn(dayText(paid, lang)) : none ? x.nothingDue : null;

  const facts: Fact[] = [];
  const fact = (field: keyof typeof x.labels, value: string) => value && facts.push({ field, label: x.labels[field], value });
  if (!(bank.known && l4 && period)) fact('note', x.note);
  if (bank.known) fact('bank', bank.name);
  fact('last4', l4);
  if (period) fact('period', x.period(period.year, period.month));
  fact('amountDue', shown);
  fact('minimumDue', minimum.length ? moneyListText(shownAmounts(minimum)) : '');
  if (due) fact('dueDate', dayText(due, lang));
  if (paid) fact('paidOn', dayText(paid, lang));

  return { title, nextStep, dueDate: due?.iso ?? null, closeReason, doneLabel: x.done, facts };
}

const SUMMARY = {
  zh: {
    noneThisMonth: '本月没有待还的账单',
    later: (n: number) => `下月还有 ${n} 笔`,
    noDate: (n: number) => `${n} 笔没读出还款日`,
    thisMonth: (n: number, cards: string, overdue: number) => `本月待还 ${n} 笔（${cards}${overdue > 0 ? `，含逾期 ${overdue} 笔` : ''}）`,
    twoBanks: (a: string, b: string, n: number) => `${a}、${b} ${n} 张卡`,
    oneBank: (a: string, n: number) => `${a} ${n} 张卡`,
    manyBanks: (a: string, b: string, n: number) => `${a}、${b}等 ${n} 家银行`,
    total: (t: string) => `合计 ${t}`,
    dueOn: (d: string) => `${d}到期`,
    nearest: (d: string, card: string) => `最近一笔 ${d}${card ? `（${card}）` : ''}`,
    listSep: '、',
    partSep: '，',
    groupSep: '；',
  },
  en: {
    noneThisMonth: 'No bills to pay this month',
    later: (n: number) => `${n} more next month`,
    noDate: (n: number) => `${n} without a due date`,
    thisMonth: (n: number, cards: string, overdue: number) => `${n} to pay this month (${cards}${overdue > 0 ? `, ${overdue} overdue` : ''})`,
    twoBanks: (a: string, b: string, n: number) => `${a}, ${b}: ${n} cards`,
    oneBank: (a: string, n: number) => `${a}: ${n} cards`,
    manyBanks: (a: string, b: string, n: number) => `${a}, ${b} and ${n - 2} more banks`,
    total: (t: string) => `total ${t}`,
    dueOn: (d: string) => `due ${d}`,
    nearest: (d: string, card: string) => `next due ${d}${card ? ` (${card})` : ''}`,
    listSep: ', ',
    partSep: ', ',
    groupSep: '; ',
  },
};

/** The works summary's line about open bills on the day `today`, or null when there are none to pay. */
export function billSummary(works: readonly { fields: Fields }[], today: Day, lang: KindLang): string | null {
  const s = SUMMARY[lang];
  const endOfMonth = `${today.iso.slice(0, 7)}-31`;
  const bills = works
    .map((w) => ({ fields: w.fields, amounts: moneyList(w.fields.amountDue), due: validDay(w.fields.dueDate) }))
    .filter((b) => !nothingDue(b.amounts));
  if (!bills.length) return null;
  const thisMonth = bills.filter((b) => b.due && b.due.iso <= endOfMonth);
  const later = bills.filter((b) => b.due && b.due.iso > endOfMonth).length;
  const noDate = bills.filter((b) => !b.due).length;
  const rest = [later ? s.later(later) : '', noDate ? s.noDate(noDate) : ''].filter(Boolean);
  if (!thisMonth.length) return [s.noneThisMonth, ...rest].join(s.groupSep);

  const cards = [...new Set(thisMonth.map((b) => cardName(b.fields, lang)))];
  const banks = [...new Set(thisMonth.map((b) => bankOf(b.fields, lang).name))];
  const overdue = thisMonth.filter((b) => b.due!.iso < today.iso).length;
  let cardText: string;
  if (cards.length <= 3) cardText = cards.join(s.listSep);
  else if (banks.length === 1) cardText = s.oneBank(banks[0], cards.length);
  else if (banks.length === 2) cardText = s.twoBanks(banks[0], banks[1], cards.length);
  else cardText = s.manyBanks(banks[0], banks[1], banks.length);
  const parts = [s.thisMonth(thisMonth.length, cardText, overdue)];
  const totals: Money[] = sumByCurrency(thisMonth.flatMap((b) => shownAmounts(b.amounts)));
  if (totals.length) parts.push(s.total(moneyListText(totals)));
  const coming = thisMonth.filter((b) => b.due!.iso >= today.iso).sort((a, b) => (a.due!.iso < b.due!.iso ? -1 : 1));
  if (coming.length) {
    const first = coming[0];
    const day = dayText(first.due!, lang);
    parts.push(thisMonth.length === 1 ? s.dueOn(day) : s.nearest(day, cards.length > 1 ? cardName(first.fields, lang) : ''));
  }
  return [parts.join(s.partSep), ...rest].join(s.groupSep);
}
