import { describe, expect, it } from 'vitest';
import { billSummary, presentBill } from './bills';
import { moneyList, moneyListText, moneyText, shownAmounts, validDay, validPeriod } from './format';
import { kindTitle, presentKind } from './index';
import { AIRLINES, BANKS, findProvider } from './providers';
import { answerKind, kindsRewriter, presentWorkView, rewriteBody } from './rewrite';
import { presentTrip, tripSummary } from './trips';

const cny = (amount: number) => [{ amount, currency: 'CNY' }];

describe('money text', () => {
  it.each([
    [{ amount: 1234.5, currency: 'USD' }, '$1,234.5'],
    [{ amount: -20, currency: 'CNY' }, '-¥20'],
    [{ amount: 0, currency: 'CNY' }, '¥0'],
    [{ amount: 1280, currency: 'CNY' }, '¥1,280'],
    [{ amount: 1234567.891, currency: 'HKD' }, 'HK$1,234,567.89'],
    [{ amount: 0.05, currency: 'EUR' }, '€0.05'],
    [{ amount: 99.999, currency: 'GBP' }, '£100'],
    [{ amount: 1000, currency: 'JPY' }, 'JPY 1,000'],
    [{ amount: -3.5, currency: 'SGD' }, 'SGD -3.5'],
  ])('%o → %s', (m, text) => expect(moneyText(m)).toBe(text));

  it('joins several amounts, sums per currency and shows the positive ones', () => {
    const list = moneyList([{ amount: 100, currency: 'cny' }, { amount: '50.5', currency: 'USD' }, { amount: 20, currency: 'CNY' }, { amount: -5, currency: 'USD' }, { amount: 'x', currency: 'CNY' }, null, { amount: 1, currency: 'yuan' }]);
    expect(list).toEqual([{ amount: 100, currency: 'CNY' }, { amount: 50.5, currency: 'USD' }, { amount: 20, currency: 'CNY' }, { amount: -5, currency: 'USD' }]);
    expect(moneyListText(shownAmounts(list))).toBe('¥120 + $50.5');
    expect(moneyListText(shownAmounts(moneyList([{ amount: -20, currency: 'CNY' }, { amount: 0, currency: 'CNY' }])))).toBe('-¥20');
  });

  it('accepts real calendar days and periods with a one- or two-digit month only', () => {
    expect(['2026-02-28', '2024-02-29', '2026-02-29', '2026-13-01', '2026-1-05', 'x', 20260105].map((d) => validDay(d)?.iso ?? null)).toEqual(['2026-02-28', '2024-02-29', null, null, null, null, null]);
    expect(['2026-3', '2026-03', '2026-12', '2026-13', '2026-0', '26-3', '2026-003'].map((p) => validPeriod(p)?.month ?? null)).toEqual([3, 3, 12, null, null, null, null]);
  });
});

describe('the bill presenter', () => {
  const base = { bank: '招商银行', last4: '1234', period: '2026-3', amountDue: cny(1280), minimumDue: cny(128), dueDate: '2026-04-05' };

  it.each([
    ['a full bill', base, 'zh', '招商银行 尾号 1234 · 3 月账单', '还款 ¥1,280，4月5日前', null],
    ['in English, the bank by its sender domain', { ...base, bank: 'cmbchina.com' }, 'en', 'China Merchants Bank card ending 1234 · Mar statement', 'Pay ¥1,280 by Apr 5', null],
    ['a zero amount: nothing due', { ...base, amountDue: cny(0) }, 'zh', '招商银行 尾号 1234 · 3 月账单', '本期无需还款', '本期无需还款'],
    ['month 13 is no period', { ...base, period: '2026-13' }, 'zh', '招商银行 尾号 1234 信用卡账单', '还款 ¥1,280，4月5日前', null],
    ['no last four digits, no period', { bank: 'ICBC', amountDue: cny(99) }, 'zh', '工商银行 信用卡账单', '还款 ¥99，没读出还款日，请打开邮件确认', null],
    ['no bank, no amount', { dueDate: '2026-04-05', last4: '12345' }, 'en', 'Bank credit card statement', 'Amount not found; pay by Apr 5', null],
    ['neither amount nor due date', { bank: '某农商行', last4: '0001' }, 'zh', '某农商行 尾号 0001 信用卡账单', '金额和还款日未识别，打开邮件查看', null],
    ['paid', { ...base, paidOn: '2026-04-01' }, 'zh', '招商银行 尾号 1234 · 3 月账单', '还款 ¥1,280，4月5日前', '银行显示 4月1日已还款'],
    ['a bad due date and amount', { ...base, dueDate: '2026-02-30', amountDue: 'lots' }, 'zh', '招商银行 尾号 1234 · 3 月账单', '金额和还款日未识别，打开邮件查看', null],
  ] as const)('%s', (_name, fields, lang, title, next, close) => {
    const p = presentBill(fields, lang);
    expect([p.title, p.nextStep, p.closeReason]).toEqual([title, next, close]);
  });

  it('lists the facts in order, with the note only when card or period is unknown', () => {
    const facts = (f: Record<string, unknown>) => presentBill(f, 'zh').facts.map((x) => `${x.field}=${x.value}`);
    expect(facts({ ...base, paidOn: '2026-04-01' })).toEqual(['bank=招商银行', 'last4=1234', 'period=2026 年 3 月', 'amountDue=¥1,280', 'minimumDue=¥128', 'dueDate=4月5日', 'paidOn=4月1日']);
    expect(facts({ bank: 'x', last4: '1234', period: '2026-13' })[0]).toBe('note=没认出是哪张卡哪一期，同一期的邮件可能分成几项');
    expect(presentBill(base, 'en').facts.find((f) => f.field === 'period')?.value).toBe('Mar 2026');
    expect(presentBill(base, 'en').doneLabel).toBe('Paid');
  });
});

describe('the flight presenter', () => {
  const base = { airline: 'MU', flightNumber: 'mu5101', date: '2026-03-04', origin: '上海', destination: '北京', departureTime: '08:30' };
  it.each([
    ['a departure', base, 'zh', '东方航空 MU5101 · 3月4日 上海 → 北京', '3月4日（周三）08:30 起飞', null],
    ['a changed departure', { ...base, previousDepartureTime: '07:45' }, 'en', 'China Eastern MU5101 · Mar 4 上海 → 北京', 'Departs Wed, Mar 4 at 08:30 (was 07:45)', null],
    ['cancelled', { ...base, status: 'cancelled' }, 'zh', '东方航空 MU5101 · 3月4日 上海 → 北京', '航班已取消，请确认退款或改签', '航班已取消'],
    ['check-in mail', { flightNumber: 'CA981', mailType: 'checkin' }, 'zh', 'CA981', '可以办理值机了', null],
    ['a date only', { date: '2026-03-04', destination: 'Tokyo' }, 'en', 'Mar 4 Tokyo', 'Departs Mar 4; see the email for the time', null],
    ['nothing known', { seat: '12A' }, 'zh', null, '没读出航班日期，打开邮件查看', null],
  ] as const)('%s', (_name, fields, lang, title, next, close) => {
    const p = presentTrip(fields, lang);
    expect([p.title, p.nextStep, p.closeReason]).toEqual([title, next, close]);
  });

  it('knows the providers by code, name or domain', () => {
    expect(findProvider(AIRLINES, 'air china')?.id).toBe('CA');
    expect(findProvider(BANKS, '', 'mail.hsbc.com.hk')?.id).toBe('hsbc');
    expect(findProvider(BANKS, 'nothsbc.com')).toBeNull();
  });
});

describe('titles and the rewriting of answers', () => {
  it('titles bill and trip rows by their presenter, others and failures by their stored title', () => {
    expect(kindTitle({ app_id: 'bills', title: '旧', fields: { bank: 'boc', last4: '8888', period: '2026-11' } }, 'zh')).toBe('中国银行 尾号 8888 · 11 月账单');
    expect(kindTitle({ appId: 'trips', title: '旧', fields: { flightNumber: 'CZ3101' } }, 'en')).toBe('CZ3101');
    expect(kindTitle({ app_id: 'trips', title: '旧', fields: { seat: '1A' } }, 'zh')).toBe('旧');
    expect(kindTitle({ app_id: 'bills', title: '旧', fields: 'broken' }, 'zh')).toBe('旧');
    expect(kindTitle({ app_id: null, title: '回复客户' }, 'zh')).toBe('回复客户');
    expect([presentKind('bills', [], 'zh'), presentKind('trips', null, 'zh'), presentKind('us:x', {}, 'zh')]).toEqual([null, null, null]);
  });

  it.each([
    ['GET', '/api/works?status=todo&limit=50', 'list'],
    ['GET', '/api/works/w-1', 'work'],
    ['GET', '/api/works/summary?owner=me', 'summary'],
    ['GET', '/api/works/summaries?ids=a', null],
    ['GET', '/api/works/w-1/feedback-chat', null],
    ['GET', '/api/works/feedback-chat', null],
    ['PATCH', '/api/works/w-1', null],
    ['GET', '/api/inbox/e-1', 'mail'],
    ['GET', '/api/inbox/metrics', null],
    ['GET', '/api/inbox/export', null],
  ])('%s %s → %s', (method, path, kind) => expect(answerKind(method, path)).toBe(kind));

  it('presents a bill view, keeps the server work when the presenter fails and names moved targets', () => {
    const view = { id: 'w', appId: 'bills', appName: 'bills', title: '服务器', nextStep: '服务器', suggestClose: true, suggestCloseReason: '对方说了', fields: { bank: 'cmb', amountDue: cny(0) }, highlight: [] };
    const shown = presentWorkView(view, 'zh');
    expect([shown.appName, shown.title, shown.nextStep, shown.suggestCloseReason, shown.doneLabel, shown.highlight]).toEqual(['账单管家', '招商银行 信用卡账单', '本期无需还款', '本期无需还款', '已还款', ['amountDue', 'dueDate']]);
    const broken = presentWorkView({ ...view, fields: null }, 'zh');
    expect([broken.title, broken.nextStep, broken.highlight]).toEqual(['服务器', '服务器', ['amountDue', 'dueDate']]);
    const detail = rewriteBody('work', { work: view, events: [{ kind: 'moved', detail: { toAppId: 'trips' } }, { kind: 'moved', detail: { toAppId: 'us:x' } }] }, 'en', new Date());
    expect((detail.events as { detail: { toAppName?: string } }[]).map((e) => e.detail.toAppName)).toEqual(['Trip Keeper', undefined]);
  });

  it("carries the presenter's due date and offers its reason to close, marked when the server suggests nothing", () => {
    const bill = { id: 'w', appId: 'bills', title: 's', suggestClose: false, fields: { bank: 'cmb', amountDue: cny(0), dueDate: '2026-04-05' } };
    const offered = presentWorkView(bill, 'zh');
    expect([offered.dueDate, offered.suggestClose, offered.suggestCloseReason, offered.closeByApp]).toEqual(['2026-04-05', true, '本期无需还款', true]);
    // the server's own suggestion stays the server's: confirm_close is right there
    const server = presentWorkView({ ...bill, suggestClose: true }, 'zh');
    expect([server.suggestClose, server.closeByApp]).toEqual([true, undefined]);
    // a bill with something to pay offers nothing
    const due = presentWorkView({ ...bill, fields: { ...bill.fields, amountDue: cny(10) } }, 'zh');
    expect([due.dueDate, due.suggestClose, due.closeByApp]).toEqual(['2026-04-05', false, undefined]);
  });

  it('rewrites a successful JSON answer only', async () => {
    const rw = kindsRewriter(() => 'zh');
    const body = { items: [{ id: 'w', appId: 'trips', title: 'x', fields: { flightNumber: 'ho1111' } }], hasMore: false };
    const json = (status: number) => new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
    expect((await (await rw('GET', '/api/works', json(200))).json()).items[0].title).toBe('HO1111');
    expect((await (await rw('GET', '/api/works', json(500))).json()).items[0].title).toBe('x');
    expect((await (await rw('GET', '/api/mailboxes', json(200))).json()).items[0].title).toBe('x');
  });
});

describe('the summary lines', () => {
  const today = validDay('2026-03-10')!;
  const bill = (bank: string, last4: string, dueDate: string | null, amount = 100) => ({ fields: { bank, last4, dueDate, amountDue: cny(amount) } });

  it.each([
    ['one bill this month', [bill('cmb', '1111', '2026-03-20')], '本月待还 1 笔（招商银行 尾号 1111），合计 ¥100，3月20日到期'],
    ['two cards, one overdue, others later and undated', [bill('cmb', '1111', '2026-03-20'), bill('icbc', '2222', '2026-03-05', 50.255), bill('boc', '3333', '2026-04-02'), bill('boc', '4444', null), bill('ccb', '5555', '2026-03-12', 0)], '本月待还 2 笔（招商银行 尾号 1111、工商银行 尾号 2222，含逾期 1 笔），合计 ¥150.26，最近一笔 3月20日（招商银行 尾号 1111）；下月还有 1 笔；1 笔没读出还款日'],
    ['none this month', [bill('boc', '3333', '2026-04-02'), bill('boc', '4444', null)], '本月没有待还的账单；下月还有 1 笔；1 笔没读出还款日'],
    ['four cards of two banks', [bill('cmb', '0001', '2026-03-11'), bill('cmb', '0002', '2026-03-12'), bill('icbc', '0003', '2026-03-13'), bill('icbc', '0004', '2026-03-14')], '本月待还 4 笔（招商银行、工商银行 4 张卡），合计 ¥400，最近一笔 3月11日（招商银行 尾号 0001）'],
    ['four cards of four banks', [bill('cmb', '0001', '2026-03-11'), bill('ccb', '0002', '2026-03-12'), bill('icbc', '0003', '2026-03-13'), bill('boc', '0004', '2026-03-14')], '本月待还 4 笔（招商银行、建设银行等 4 家银行），合计 ¥400，最近一笔 3月11日（招商银行 尾号 0001）'],
    ['only bills with nothing due', [bill('cmb', '1111', '2026-03-20', 0)], null],
  ])('bills: %s', (_name, works, line) => expect(billSummary(works, today, 'zh')).toBe(line));

  it('flights: today, tomorrow, dates and more, past flights left out', () => {
    const trip = (date: string) => ({ fields: { date } });
    expect(tripSummary([trip('2026-03-15'), trip('2026-03-10'), trip('2026-03-09'), trip('2026-03-11'), trip('2026-04-01')], today, 'zh')).toBe('4 个航班：今天、明天、3月15日等');
    expect(tripSummary([trip('2026-03-11')], today, 'en')).toBe('1 flight: tomorrow');
    expect(tripSummary([trip('2026-03-01')], today, 'en')).toBeNull();
  });

  it('adds the lines to the summary answer in the space’s day and names the apps', () => {
    const out = rewriteBody('summary', { apps: [{ appId: 'bills', appName: 'bills', todo: 1 }], sceneSummaries: [{ appId: 'us:x', appName: '房租', text: 'r' }], timeZone: 'Asia/Shanghai', sceneWorks: [{ appId: 'trips', fields: { date: '2026-03-11' } }] }, 'zh', new Date('2026-03-10T17:00:00Z'));
    expect(out.apps).toEqual([{ appId: 'bills', appName: '账单管家', todo: 1 }]);
    // 01:00 on the 11th in Shanghai: the flight is today
    expect(out.sceneSummaries).toEqual([{ appId: 'us:x', appName: '房租', text: 'r' }, { appId: 'trips', appName: '行程管家', text: '1 个航班：今天' }]);
  });
});
