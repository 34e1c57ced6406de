import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fill } from '../../frame/i18n';
import { inboxTexts } from '../../texts/inbox';
import { applyCorrections, newCorrections } from './corrections';
import { appendItems } from './loading';
import { groupKey, groupSize, isSuggestion, Item, ListAnswer, otherDayZone, readItem, readList } from './model';
import { hintLine, IT } from './rows';
import { CHECK_LIMIT, checkRange, nextAfterRemoval, reloadLimit, selectionAfterLoad, toggleCheck } from './selection';

export const tZh: IT = (k, v) => fill(inboxTexts.zh[k], v);

export function item(id: string, extra: Record<string, unknown> = {}): Item {
  return readItem({ id, subject: id, handlingState: 'open', displayState: 'open', labels: [], ai: {}, ...extra })!;
}

function answer(items: Item[], extra: Partial<ListAnswer> = {}): ListAnswer {
  return {
    ...readList({ meta: { untaggedLabel: { key: '__none__' } } }),
    items,
    total: 10,
    emailTotal: 12,
    stats: { todo: 6, mine: 2, triaging: 4, todayNew: 1, weekDone: 0, timeZone: null },
    labelCounts: [
      { label: 'a', count: 5 },
      { label: '__none__', count: 3 },
    ],
    ...extra,
  };
}

describe('local corrections', () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  it('hides removed e-mails for 15 seconds, also inside groups, and lowers totals and tab counts', () => {
    const head = item('h', { conversation: { id: 'c', emailCount: 2 }, relatedEmails: [{ id: 'r', handlingState: 'triaging', displayState: 'triaging' }] });
    const c = newCorrections();
    c.removed.set('x', Date.now()).set('r', Date.now()).set('gone-already', Date.now());
    const a = answer([item('x'), head]);
    const got = applyCorrections(a, c, Date.now());
    expect(got.items.map((i) => i.id)).toEqual(['h']);
    expect(got.items[0].relatedEmails).toEqual([]);
    expect(groupSize(got.items[0])).toBe(1);
    expect([got.total, got.emailTotal, got.stats.todo, got.stats.triaging]).toEqual([8, 10, 5, 3]);
    expect(a.items.length).toBe(2); // the answer itself is kept

    vi.advanceTimersByTime(15_000);
    expect(applyCorrections(a, c, Date.now()).items.map((i) => i.id)).toEqual(['x', 'h']);
  });

  it('lets labels set here win for 15 seconds and moves the label counts', () => {
    const c = newCorrections();
    c.labels.set('x', { labels: ['a'], at: Date.now() });
    c.labels.set('y', { labels: [], at: Date.now() });
    const a = answer([item('x'), item('y', { labels: ['a'] })]);
    const got = applyCorrections(a, c, Date.now());
    expect(got.items.map((i) => i.labels)).toEqual([['a'], []]);
    // x: untagged → a; y: a → untagged
    expect(Object.fromEntries(got.labelCounts.map((l) => [l.label, l.count]))).toEqual({ a: 5, __none__: 3 });

    c.labels.set('y', { labels: ['b'], at: Date.now() });
    const moved = Object.fromEntries(applyCorrections(answer([item('y', { labels: ['a'] })]), c, Date.now()).labelCounts.map((l) => [l.label, l.count]));
    expect(moved).toEqual({ a: 4, __none__: 3, b: 1 });

    vi.advanceTimersByTime(15_000);
    expect(applyCorrections(a, c, Date.now()).items.map((i) => i.labels)).toEqual([[], ['a']]);
  });
});

describe('selection', () => {
  const order = ['a', 'b', 'c', 'd', 'e'];
  it.each([
    ['the next one that follows', 'b', ['a', 'c', 'd', 'e'], 'c'],
    ['skipping others that left too', 'b', ['a', 'e'], 'e'],
    ['the nearest before at the end', 'e', ['a', 'b', 'c'], 'c'],
    ['nothing when all left', 'c', [], null],
  ])('after a removal: %s', (_n, removed, present, want) => {
    expect(nextAfterRemoval(order, removed, new Set(present))).toBe(want);
  });

  it.each([
    ['a focused e-mail wins', 'a', { focused: 'f', scopeChanged: true, present: new Set(['a']) }, 'f'],
    ['a new scope keeps a listed selection', 'a', { focused: null, scopeChanged: true, present: new Set(['a']) }, 'a'],
    ['a new scope drops a vanished one', 'a', { focused: null, scopeChanged: true, present: new Set(['b']) }, null],
    ['a reload keeps it', 'a', { focused: null, scopeChanged: false, present: new Set(['b']) }, 'a'],
  ])('after a load: %s', (_n, cur, opts, want) => {
    expect(selectionAfterLoad(cur, opts)).toBe(want);
  });

  it.each([
    [0, 50],
    [30, 50],
    [130, 130],
    [500, 500],
    [600, 500],
  ])('an in-place reload with %i shown asks for %i', (shown, want) => {
    expect(reloadLimit(shown)).toBe(want);
  });

  it('shift-click across 150 rows checks 100 and says so', () => {
    const rows = Array.from({ length: 150 }, (_, i) => `m${i}`);
    const r = checkRange(['m0'], rows, 'm0', 'm149');
    expect(r.checked).toHaveLength(100);
    expect(r.checked.at(-1)).toBe('m99');
    expect(r.capped).toBe(true);
    expect(checkRange([], rows, 'm10', 'm5')).toEqual({ checked: ['m5', 'm6', 'm7', 'm8', 'm9', 'm10'], capped: false });
  });

  it('checks exactly the limit, and one more is refused by a click and by a range alike', () => {
    expect(CHECK_LIMIT).toBe(100);
    const rows = Array.from({ length: 101 }, (_, i) => `m${i}`);
    const ninetyNine = rows.slice(0, 99);
    expect(toggleCheck(ninetyNine, 'm99')).toEqual({ checked: rows.slice(0, 100), capped: false });
    expect(toggleCheck(rows.slice(0, 100), 'm100')).toEqual({ checked: rows.slice(0, 100), capped: true });
    expect(toggleCheck(rows.slice(0, 100), 'm0').checked).toHaveLength(99);
    expect(checkRange([], rows, 'm0', 'm99')).toEqual({ checked: rows.slice(0, 100), capped: false });
    expect(checkRange([], rows, 'm0', 'm100')).toEqual({ checked: rows.slice(0, 100), capped: true });
  });

  it('appending adds only new ids', () => {
    expect(appendItems([item('a'), item('b')], [item('b'), item('c')]).map((i) => i.id)).toEqual(['a', 'b', 'c']);
  });
});

describe('rows', () => {
  const sugg = { handlingState: 'triaging', ai: { actionType: 'fyi' }, importance: 'low' };
  it.each([
    ['fyi, low, triaging', sugg, true],
    ['noise, medium', { ...sugg, ai: { actionType: 'noise' }, importance: 'medium' }, true],
    ['important', { ...sugg, importance: 'high' }, false],
    ['already open', { ...sugg, handlingState: 'open' }, false],
    ['needs a reply', { ...sugg, ai: { actionType: 'reply_required' } }, false],
    ['part of an alert run', { ...sugg, workflow: { runId: 'r1' } }, false],
  ])('suggestion: %s', (_n, extra, want) => {
    expect(isSuggestion(item('x', extra))).toBe(want);
  });

  it.each([
    [{ workflow: { runId: 'run' }, mailWorkflow: { runId: 'mw' }, work: { id: 'w' }, conversation: { id: 'c' } }, 'run'],
    [{ mailWorkflow: { runId: 'mw' }, work: { id: 'w' }, conversation: { id: 'c' } }, 'mw'],
    [{ work: { id: 'w' }, conversation: { id: 'c' } }, 'w'],
    [{ conversation: { id: 'c' } }, 'c'],
    [{}, null],
  ])('group key of %o is %s', (extra, want) => {
    expect(groupKey(item('x', extra))).toBe(want);
  });

  it.each([
    ['archived first', { historyArchived: true, ...sugg }, '历史归档 · 上线前收到，未逐封查看', false],
    ['a suggestion with its confirm', sugg, 'AI 建议无需处理 · 仅知会 · 待确认', true],
    ['important FYI', { ...sugg, importance: 'urgent' }, 'AI 认为重要但无需动作，请人工判断', false],
    ['the state reason', { stateReason: '客户已回复' }, '客户已回复', false],
    ['snoozed', { handlingState: 'snoozed', snoozeUntil: '2026-12-20T01:00:00Z' }, '延后到 ', false],
  ])('hint line: %s', (_n, extra, want, confirm) => {
    const h = hintLine(item('x', extra), tZh, 'zh');
    expect(h?.text.startsWith(want)).toBe(true);
    expect(h?.confirm).toBe(confirm);
  });

  it('has no hint line for a plain open e-mail', () => {
    expect(hintLine(item('x'), tZh, 'zh')).toBeNull();
  });
});

describe("the zone of today's counts", () => {
  const summer = new Date('2024-07-01T12:00:00Z');
  const winter = new Date('2024-01-15T12:00:00Z');
  it.each([
    ['Asia/Shanghai', summer, 'UTC', 'Asia/Shanghai'],
    ['Asia/Shanghai', summer, 'Asia/Shanghai', null],
    ['Asia/Shanghai', summer, 'Asia/Chongqing', null], // another name, the same day
    ['America/New_York', summer, 'America/Toronto', null],
    ['Europe/Berlin', summer, 'Africa/Lagos', 'Europe/Berlin'], // +2 in summer against +1
    ['Europe/Berlin', winter, 'Africa/Lagos', null], // both +1 in winter
    ['Asia/Kolkata', summer, 'Asia/Dhaka', 'Asia/Kolkata'], // half an hour apart
    ['Not/AZone', summer, 'UTC', null],
    [null, summer, 'UTC', null],
  ])('%s at %s seen from %s: %s', (zone, now, local, named) => {
    expect(otherDayZone(zone, now, local)).toBe(named);
  });

  it('reads the zone of the answer', () => {
    expect(readList({ stats: { todayNew: 3, timeZone: 'Asia/Shanghai' } }).stats.timeZone).toBe('Asia/Shanghai');
    expect(readList({ stats: { todayNew: 3 } }).stats.timeZone).toBeNull();
  });
});
