import { describe, expect, it } from 'vitest';
import { cleanLabels, draftOf, draftProblem, emptyDraft, filterChips, isDirty, moveChanges, readQuery, readRuleList, Rule, searchMembers } from './model';

const rule = (id: string, priority: number, extra: Partial<Rule> = {}): Rule => ({
  id, name: id, enabled: true, priority, appIds: [], labelKeys: [], assigneeProfileId: 'm1', webhookChannelIds: [], ...extra,
});

describe('moving a rule', () => {
  const rules = [rule('a', 1), rule('b', 5), rule('c', 5), rule('d', 100000), rule('e', 100000)];
  it.each([
    ['first up is disabled', 0, -1, null],
    ['last down is disabled', 4, 1, null],
    ['different priorities swap', 1, -1, [{ id: 'b', priority: 1 }, { id: 'a', priority: 5 }]],
    ['same priorities: upper - 1, lower + 1', 2, -1, [{ id: 'c', priority: 4 }, { id: 'b', priority: 6 }]],
    ['down is the same as the lower one going up', 1, 1, [{ id: 'c', priority: 4 }, { id: 'b', priority: 6 }]],
    ['lower + 1 stops at the maximum', 3, 1, [{ id: 'e', priority: 99999 }, { id: 'd', priority: 100000 }]],
  ] as const)('%s', (_n, index, dir, want) => {
    expect(moveChanges(rules, index, dir)).toEqual(want);
  });
  it('upper - 1 stops at 0', () => {
    expect(moveChanges([rule('x', 0), rule('y', 0)], 0, 1)).toEqual([{ id: 'y', priority: 0 }, { id: 'x', priority: 1 }]);
  });
});

describe('the suggested rule in the address', () => {
  const many = Array.from({ length: 60 }, (_, i) => `l${i}`);
  it.each([
    ['labels de-duplicated', 'suggest=1&labels=a,b,a,%20b&assignee=m&name=N', { labels: ['a', 'b'] }],
    ['labels capped at 50', `suggest=1&labels=${many.join(',')}&assignee=m&name=N`, { labels: many.slice(0, 50) }],
    ['name cut to 80', `suggest=1&labels=a&assignee=m&name=${'名'.repeat(90)}`, { name: '名'.repeat(80) }],
    ['priority outside the range → 10', 'suggest=1&labels=a&assignee=m&name=N&priority=100001', { priority: 10 }],
    ['priority not a number → 10', 'suggest=1&labels=a&assignee=m&name=N&priority=-3', { priority: 10 }],
    ['priority kept', 'suggest=1&labels=a&assignee=m&name=N&priority=0', { priority: 0 }],
    ['unknown notify → auto', 'suggest=1&labels=a&assignee=m&name=N&notify=pigeon', { notify: 'auto' }],
    ['known notify kept', 'suggest=1&labels=a&assignee=m&name=N&notify=feishu', { notify: 'feishu' }],
  ])('%s', (_n, q, want) => {
    expect(readQuery(`?${q}`).suggestion).toMatchObject(want);
  });
  it.each(['suggest=1&labels=a&name=N', 'suggest=1&assignee=m&name=N', 'suggest=1&labels=a&assignee=m', 'labels=a&assignee=m&name=N'])(
    '%s opens nothing',
    (q) => expect(readQuery(`?${q}`).suggestion).toBeNull(),
  );
  it('reads the filter and a new rule', () => {
    expect(readQuery('?labelKey=orders&new=1')).toEqual({ labelKey: 'orders', isNew: true, suggestion: null });
  });
});

describe('the rule draft', () => {
  const saved = draftOf(rule('a', 1, { labelKeys: ['x', 'y'], webhookChannelIds: ['w1', 'w2'] }));
  it.each([
    ['webhook ids in another order', { webhookChannelIds: ['w2', 'w1'] }, false],
    ['labels in another order', { labelKeys: ['y', 'x'] }, true],
    ['a webhook added', { webhookChannelIds: ['w1', 'w2', 'w3'] }, true],
    ['another assignee', { assigneeProfileId: 'm2' }, true],
    ['another name', { name: 'b' }, true],
  ])('%s: dirty %s', (_n, change, want) => {
    expect(isDirty({ ...saved, ...change }, saved)).toBe(want);
  });
  it('is checked name, kinds, assignee in that order', () => {
    expect(draftProblem(emptyDraft())).toBe('nameRequired');
    expect(draftProblem({ ...emptyDraft(), name: ' n ' })).toBe('kindRequired');
    expect(draftProblem({ ...emptyDraft(), name: 'n', appIds: ['p'] })).toBe('assigneeRequired');
    expect(draftProblem({ ...emptyDraft(), name: 'n', labelKeys: ['x'], assigneeProfileId: 'm' })).toBeNull();
  });
});

describe('the list', () => {
  const l = readRuleList({
    rules: [{ id: 'a', labelKeys: ['b', 'a'] }, { id: 'b', labelKeys: ['a'] }, 'junk'],
    labels: [{ key: 'a', name: 'A' }, { key: 'b', name: 'B' }, { key: 'c', name: 'C' }],
    members: Array.from({ length: 7 }, (_, i) => ({ id: `m${i}`, name: `Name ${i}`, email: `m${i}@x`, role: i ? 'member' : 'owner' })),
    canManage: 'yes',
  });
  it('skips bad rows and reads canManage only as true', () => {
    expect(l.rules.map((r) => r.id)).toEqual(['a', 'b']);
    expect(l.canManage).toBe(false);
  });
  it('chips are the used labels in catalogue order plus the requested one', () => {
    expect(filterChips(l, '')).toEqual(['a', 'b']);
    expect(filterChips(l, 'gone')).toEqual(['a', 'b', 'gone']);
  });
  it('member search shows at most five and counts all matches', () => {
    expect(searchMembers(l.members, 'member')).toMatchObject({ total: 6 });
    expect(searchMembers(l.members, 'member').shown).toHaveLength(5);
    expect(searchMembers(l.members, 'OWNER').shown.map((m) => m.id)).toEqual(['m0']);
  });
});

describe('urgency levels', () => {
  it('trims, cuts to 8, and falls back to the defaults', () => {
    const got = cleanLabels({ P0: { name: '  很急很急很急很急很急 ', color: 'teal' }, P1: { name: '  ', color: 'violet' } });
    expect(got.P0).toEqual({ name: '很急很急很急很急', color: 'rose' });
    expect(got.P1).toEqual({ name: '当天', color: 'violet' });
    expect(got.P3).toEqual({ name: '1 周内', color: 'slate' });
  });
});
