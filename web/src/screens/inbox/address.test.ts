import { describe, expect, it } from 'vitest';
import { Filters, filtersForTab, firstTab, NO_FILTERS, parseAddress, requestParams, Tab, writeAddress } from './address';

const TODAY = new Date(2026, 11, 14); // 14 December 2026, local time

describe('request parameters', () => {
  const f = { ...NO_FILTERS, owner: 'me', level: 'P1', label: 'orders', q: '  合同 ', failed: false };
  it.each<[string, Tab, Partial<typeof f>, boolean, string]>([
    ['owner and sort on todo', 'todo', {}, false, 'level=P1&owner=me&label=orders&q=%E5%90%88%E5%90%8C&sort=deadline'],
    ['owner and sort on done', 'done', { q: '' }, false, 'level=P1&owner=me&label=orders&sort=deadline'],
    ['owner and sort on all', 'all', { q: '' }, false, 'level=P1&owner=me&label=orders&sort=deadline'],
    ['no owner, received order on triage', 'triaging', { q: '' }, false, 'level=P1&label=orders'],
    ['no owner on no_action', 'no_action', { q: '' }, false, 'level=P1&label=orders'],
    ['searching makes them apply on triage', 'triaging', {}, false, 'level=P1&owner=me&label=orders&q=%E5%90%88%E5%90%8C&sort=deadline'],
    ['the failed filter makes them apply', 'no_action', { q: '', failed: true }, false, 'level=P1&owner=me&label=orders&filter=failed&sort=deadline'],
    ['the personal space drops the owner', 'todo', { q: '' }, true, 'level=P1&label=orders&sort=deadline'],
  ])('%s', (_name, tab, patch, personal, want) => {
    expect(new URLSearchParams(requestParams({ ...f, ...patch }, tab, 'deadline', personal)).toString()).toBe(want);
  });

  it('keeps the fixed order of every parameter', () => {
    const all = { ...NO_FILTERS, flow: 'f1', level: 'P0', owner: 'me', mailboxId: 'm1', label: 'l', from: '2026-01-01', to: '2026-02-01', failed: true, ids: 'a,b', reason: 'failed' as const, q: 'x' };
    expect(requestParams(all, 'todo', 'deadline', false).map(([k]) => k)).toEqual([
      'flow', 'level', 'owner', 'mailboxId', 'label', 'from', 'to', 'filter', 'ids', 'reason', 'q', 'sort',
    ]);
  });
});

describe('address', () => {
  it.each([
    ['tab=done&level=P2&label=orders&q=abc&sort=deadline'],
    ['tab=todo&owner=me&mailboxId=m1&from=2026-01-02&to=2026-03-04'],
    ['tab=triaging&reason=needs_human'],
    ['tab=all&range=7d&filter=failed&ids=x%2Cy'],
    ['tab=todo&mail=abc'],
  ])('reads and writes %s unchanged', (search) => {
    const a = parseAddress(search, TODAY);
    expect(writeAddress(a.tab!, a.filters, a.sort, false, a.mail)).toBe(search);
  });

  it('keeps the Deleted tab, which has no filters of its own', () => {
    const a = parseAddress('tab=deleted', TODAY);
    expect([a.deleted, a.tab]).toEqual([true, null]);
    expect(writeAddress('todo', { ...NO_FILTERS, label: 'orders' }, 'received', false, null, true)).toBe('tab=deleted');
    expect(parseAddress('tab=todo', TODAY).deleted).toBe(false);
  });

  it('reads "mine" as to-do with owner me', () => {
    const a = parseAddress('tab=mine', TODAY);
    expect([a.tab, a.filters.owner]).toEqual(['todo', 'me']);
  });

  it('recomputes a preset for today and drops malformed dates', () => {
    expect(parseAddress('range=7d&from=2020-01-01', TODAY).filters).toMatchObject({ range: '7d', from: '2026-12-07', to: '2026-12-14' });
    expect(parseAddress('range=year', TODAY).filters).toMatchObject({ from: '2026-01-01', to: '2026-12-14' });
    expect(parseAddress('from=2026-1-2&to=yesterday', TODAY).filters).toMatchObject({ from: '', to: '', range: '' });
  });

  it('takes focus from "focus" or "email", the mail, the resolved space, and ignores unknown values', () => {
    expect(parseAddress('focus=f1', TODAY).focus).toBe('f1');
    expect(parseAddress('email=e1&workspace=resolved', TODAY)).toMatchObject({ focus: 'e1', resolved: true, named: true });
    expect(parseAddress('tab=bogus&reason=x&level=P9&sort=sideways', TODAY)).toMatchObject({ tab: null, sort: 'received', filters: { reason: '', level: '' } });
    expect(parseAddress('', TODAY).named).toBe(false);
  });
});

describe('changing tab', () => {
  const f: Filters = { ...NO_FILTERS, q: 'x', failed: true, owner: 'p2', level: 'P1', flow: 'f', reason: 'suggested' };
  it.each<[Tab, Partial<Filters>, string]>([
    ['done', { q: '', failed: false, owner: 'p2', level: 'P1', flow: 'f', reason: '' }, 'deadline'],
    ['triaging', { q: '', failed: false, owner: '', level: '', flow: '', reason: 'suggested' }, 'received'],
    ['no_action', { owner: '', level: '', flow: '', reason: '' }, 'received'],
  ])('to %s', (tab, want, sort) => {
    const r = filtersForTab(f, 'deadline', tab);
    expect(r.filters).toMatchObject(want);
    expect(r.sort).toBe(sort);
  });
  it('keeps the owner "me" everywhere', () => {
    expect(filtersForTab({ ...f, owner: 'me' }, 'received', 'triaging').filters.owner).toBe('me');
  });
});

describe('first tab', () => {
  it.each([
    [{ todo: 3, mine: 0, triaging: 5 }, false, 'todo'],
    [{ todo: 3, mine: 0, triaging: 5 }, true, 'triaging'],
    [{ todo: 0, mine: 2, triaging: 0 }, true, 'todo'],
    [{ todo: 0, mine: 0, triaging: 0 }, false, null],
  ])('%o with only-mine %s → %s', (stats, onlyMine, want) => {
    expect(firstTab(stats, onlyMine)).toBe(want);
  });
});
