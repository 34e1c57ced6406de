import { describe, expect, it } from 'vitest';
import { allLink, greeting, listPath, sectionTotal, sourceCounts, usableName, weekGroup } from './model';

const at = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min);

describe('the greeting', () => {
  it.each([
    [4, 'evening'],
    [5, 'morning'],
    [11, 'morning'],
    [12, 'afternoon'],
    [17, 'afternoon'],
    [18, 'evening'],
  ])('at %i:00 is %s', (h, g) => expect(greeting(h)).toBe(g));

  it.each([
    ['  小林 ', '小林'],
    ['+86 138 0013 8000', null],
    ['(010) 6552-1234', null],
    ['1234', '1234'],
    ['lin@example.com', null],
    ['   ', null],
    [null, null],
  ])('carries the name %o as %o', (name, want) => expect(usableName(name)).toBe(want));
});

describe('week groups of upcoming works', () => {
  const nextMonday = at(2026, 12, 21, 9);
  it.each([
    ['next Monday seen on Sunday', nextMonday, at(2026, 12, 20, 20), 'nextWeek'],
    ['next Monday seen on that Monday', nextMonday, at(2026, 12, 21, 8), 'thisWeek'],
    ['the Sunday after seen on Monday', at(2026, 12, 27, 23), at(2026, 12, 21, 8), 'thisWeek'],
    ['next week across the new year', at(2027, 1, 3, 23), at(2026, 12, 21, 8), 'nextWeek'],
    ['the Monday after next', at(2027, 1, 4, 0, 0), at(2026, 12, 21, 8), 'later'],
    ['already past', at(2026, 12, 1, 9), at(2026, 12, 21, 8), 'thisWeek'],
  ])('%s', (_n, due, now, group) => expect(weekGroup(due.toISOString(), now)).toBe(group));

  it('puts works without a date in this week', () => expect(weekGroup(null, new Date())).toBe('thisWeek'));
});

describe('sections', () => {
  it('count the larger of the summary and the list', () => {
    expect(sectionTotal(25, 20)).toBe(25);
    expect(sectionTotal(3, 8)).toBe(8);
  });

  it('ask for their limits with the app, the scope and later summaries', () => {
    const q = (p: string) => Object.fromEntries(new URLSearchParams(p.split('?')[1]));
    expect(q(listPath('focus', 'all', null))).toEqual({ status: 'todo', due: 'focus', limit: '20', summaries: 'later' });
    expect(q(listPath('upcoming', 'bills', 'unassigned'))).toEqual({ status: 'todo', due: 'later', limit: '8', app: 'bills', owner: 'unassigned', summaries: 'later' });
    expect(q(listPath('done', 'generic', 'me'))).toEqual({ status: 'done', limit: '5', app: 'generic', owner: 'me', summaries: 'later' });
  });

  it('link "see all" to the works screen of their due window', () => {
    expect(allLink('anytime', 'all', null)).toBe('/works?due=none');
    expect(allLink('focus', 'trips', 'all')).toBe('/works?due=focus&app=trips&owner=all');
  });
});

describe('the counts of the chosen source', () => {
  const summary = {
    todo: 9,
    overdue: 5,
    dueSoon: 3,
    upcoming: 1,
    anytime: 0,
    mailboxes: 1,
    apps: [
      { appId: 'bills', appName: 'Bill Keeper', count: 2, buckets: { overdue: 1, dueSoon: 1, upcoming: 0, anytime: 0 } },
      { appId: null, appName: null, count: 7, buckets: { overdue: 4, dueSoon: 2, upcoming: 1, anytime: 0 } },
    ],
  };
  it.each([
    ['all', 9, 5, 3],
    ['bills', 2, 1, 1],
    ['generic', 7, 4, 2],
    ['trips', 0, 0, 0],
  ])('%s counts todo %i, overdue %i, due soon %i', (app, todo, overdue, dueSoon) => {
    expect(sourceCounts(summary, app)).toMatchObject({ todo, overdue, dueSoon });
  });
});

describe('the focus request of a chip', () => {
  it.each([
    ['none', 'focus'],
    ['overdue', 'overdue'],
    ['dueSoon', 'soon'],
  ] as const)('%s asks for due=%s', (chip, due) => {
    expect(new URLSearchParams(listPath('focus', 'all', null, chip).split('?')[1]).get('due')).toBe(due);
    expect(new URLSearchParams(listPath('upcoming', 'all', null, chip).split('?')[1]).get('due')).toBe('later');
  });
});
