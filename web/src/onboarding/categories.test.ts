import { describe, expect, it } from 'vitest';
import type { Operation } from '../screens/labels/structure';
import { applyOperations, chosen, chosenCount, coveragePercent, createBody, hasDuplicateNames, readSuggestions, Suggestion, toggle } from './categories';

const list = (): Suggestion[] =>
  readSuggestions([
    { name: '财务', count: 12, recommended: true, examples: ['a', 'b', 'c', 'd'], children: [{ name: '发票', count: 5 }, { name: '付款', count: 3, recommended: false }] },
    { name: '物流', count: 20, recommended: false, children: [{ name: '清关', count: 4 }] },
    { name: '推广', count: 8 },
  ]);
const ticks = (l: Suggestion[]) => l.map((p) => [p.id, p.selected, p.children.map((c) => [c.id, c.selected])]);

describe('ticking categories', () => {
  it('reads ids and defaults; a child of an unticked parent starts unticked', () => {
    expect(ticks(list())).toEqual([
      ['s0', true, [['s0-0', true], ['s0-1', false]]],
      ['s1', false, [['s1-0', false]]],
      ['s2', true, []],
    ]);
  });

  it.each([
    ['unticking a parent unticks its children', 's0', ['s0', false, [['s0-0', false], ['s0-1', false]]]],
    ['ticking a child ticks its parent', 's1-0', ['s1', true, [['s1-0', true]]]],
    ['unticking a child leaves its parent ticked', 's0-0', ['s0', true, [['s0-0', false], ['s0-1', false]]]],
  ])('%s', (_n, id, want) => {
    const after = ticks(toggle(list(), id));
    expect(after.find((g) => g[0] === want[0])).toEqual(want);
  });
});

describe('coverage of the sample', () => {
  it.each([
    ['ticked parents and children summed', list(), 50, 50],
    ['rounded to a whole percent', list(), 75, 33],
    ['at most 100', list(), 10, 100],
    ['no sample', list(), 0, 0],
  ])('%s', (_n, l, sample, want) => {
    // ticked: 财务 12 + 发票 5 + 推广 8 = 25
    expect(coveragePercent(l, sample)).toBe(want);
  });
});

describe('what confirming creates', () => {
  it('a ticked child of an unticked parent brings its parent; nameless ones are left out', () => {
    const l = list();
    l[1].children[0].selected = true; // 清关 ticked while 物流 is not
    l[2].name = '  ';
    const c = chosen(l);
    expect(c.map((g) => [g.top.name, g.children.map((x) => x.name)])).toEqual([
      ['财务', ['发票']],
      ['物流', ['清关']],
    ]);
    expect(chosenCount(c)).toBe(4);
  });

  it.each([
    ['a child named like another parent, case and blanks ignored', 'Invoice', ' invoice ', true],
    ['distinct names', '财务', '发票', false],
  ])('%s', (_n, a, b, want) => {
    const l = readSuggestions([{ name: a, children: [] }, { name: 'x', children: [{ name: b }] }]);
    expect(hasDuplicateNames(chosen(l))).toBe(want);
  });

  it('the create body takes three examples joined by new lines', () => {
    expect(createBody(list()[0], 'fin')).toEqual({ name: '财务', description: '', color: 'violet', examples: 'a\nb\nc', parentKey: 'fin' });
  });
});

describe('the chat’s operations on the unsaved list', () => {
  it('creates under a new parent, renames, moves and merges, counting each change', () => {
    const ops: Operation[] = [
      { id: 'create:p', type: 'create', tempId: 'p', name: '平台', description: '', color: 'sky', parentKey: null, reason: '' },
      { id: 'create:c', type: 'create', tempId: 'c', name: '亚马逊', description: '', color: 'sky', parentKey: 'p', reason: '' },
      { id: 'update:s2', type: 'update', key: 's2', name: '营销', reason: '' },
      { id: 'update:s1-0', type: 'update', key: 's1-0', parentKey: null, reason: '' },
      { id: 'merge:s0-1:s0-0', type: 'merge', sourceKey: 's0-1', targetKey: 's0-0', reason: '' },
    ];
    const r = applyOperations(list(), ops, (t) => `c-${t}`);
    expect(r.changed).toBe(5);
    expect(r.list.map((p) => [p.name, p.children.map((c) => `${c.name}:${c.count}`)])).toEqual([
      ['财务', ['发票:8']],
      ['物流', []],
      ['营销', []],
      ['平台', ['亚马逊:0']],
      ['清关', []],
    ]);
  });
});
