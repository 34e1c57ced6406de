import { describe, expect, it } from 'vitest';
import { Viewer } from './actions';
import { readItems } from './model';
import { batchNotice, batchTargets, clickRow, keepShown, NO_SELECTION, Selection } from './selection';
import { worksTexts } from '../../texts/works';

const order = ['a', 'b', 'c', 'd', 'e'];
const sel = (ids: string[], anchor: string | null = null): Selection => ({ ids: new Set(ids), anchor });
const ids = (s: Selection) => [...s.ids].sort().join('');

describe('selecting rows', () => {
  it.each([
    ['a click selects one row', sel([]), 'c', false, 'c'],
    ['a second click clears it', sel(['c'], 'c'), 'c', false, ''],
    ['Shift selects down to the last clicked row', sel(['b'], 'b'), 'd', true, 'bcd'],
    ['Shift selects up as well', sel(['d'], 'd'), 'a', true, 'abcd'],
    ['Shift on a selected row clears the range', sel(['a', 'b', 'c', 'd'], 'a'), 'c', true, 'd'],
    ['Shift without a last clicked row selects one row', sel([]), 'c', true, 'c'],
    ['Shift when the last clicked row left the list selects one row', sel(['z'], 'z'), 'b', true, 'bz'],
  ])('%s', (_name, before, id, shift, after) => {
    const s = clickRow(before, order, id, shift);
    expect(ids(s)).toBe(after);
    expect(s.anchor).toBe(id);
  });

  it('drops the rows a reload no longer shows, and keeps the same selection when none left', () => {
    const s = sel(['a', 'c', 'x'], 'x');
    expect(keepShown(s, ['a', 'b', 'c'])).toEqual(sel(['a', 'c'], null));
    const kept = sel(['a'], 'b');
    expect(keepShown(kept, order)).toBe(kept);
    expect(keepShown(NO_SELECTION, [])).toBe(NO_SELECTION);
  });
});

describe('batch closing', () => {
  const works = readItems({
    items: [
      { id: 'mine', status: 'todo', ownerId: 'me' },
      { id: 'theirs', status: 'todo', ownerId: 'other' },
      { id: 'nobody', status: 'todo' },
      { id: 'closed', status: 'done', ownerId: 'me' },
    ],
  }).items;
  const all = sel(['mine', 'theirs', 'nobody', 'closed']);
  const member: Viewer = { team: true, myId: 'me', manager: false, canAct: true };

  it.each([
    ['a member closes only their own', member, ['mine']],
    ['a manager closes every owned open work', { ...member, manager: true }, ['mine', 'theirs']],
    ['a read-only member closes none', { ...member, canAct: false }, []],
    ['the personal space closes every open work', { team: false, myId: null, manager: false, canAct: true }, ['mine', 'theirs', 'nobody']],
  ])('%s', (_name, v, expected) => expect(batchTargets(works, all, v).map((w) => w.id)).toEqual(expected));

  const t = (n: ReturnType<typeof batchNotice>, lang: 'zh' | 'en') => {
    let s: string = worksTexts[lang][n.key];
    for (const [k, v] of Object.entries(n)) s = s.replace(`{${k}}`, String(v));
    return s;
  };
  it.each([
    ['done, all', 'done', 3, 3, true, '已完成 3 项', '3 marked as done'],
    ['skip, all', 'dismiss', 2, 2, false, '已将 2 项标为不处理', '2 skipped'],
    ['one of three refused', 'done', 3, 2, true, '2 项已处理，1 项没有成功，请稍后重试。', '2 done, 1 failed. Please try again.'],
    ['all refused', 'dismiss', 2, 0, true, '操作没有成功，请稍后重试。', "That didn't work. Please try again."],
    ['none closable in a team', 'done', 0, 0, true, '选中的工作里没有你能处理的：只有负责人或管理者能完成、不处理，未指派的先认领', 'None of the selected tasks are yours to close: only the owner or a manager can mark them done or skip them, and unassigned ones must be claimed first'],
    ['none closable alone', 'done', 0, 0, false, '操作没有成功，请稍后重试。', "That didn't work. Please try again."],
  ] as const)('notice: %s', (_name, action, targets, ok, team, zh, en) => {
    const n = batchNotice(action, targets, ok, team);
    expect([t(n, 'zh'), t(n, 'en')]).toEqual([zh, en]);
  });
});
