import { describe, expect, it } from 'vitest';
import { Label } from './model';
import { Operation, previewCatalogue, problemsOf, publishOrder, readOperations } from './structure';

const label = (key: string, over: Partial<Label> = {}): Label => ({
  key,
  parentKey: null,
  name: key,
  description: '',
  examples: '',
  color: 'violet',
  enabled: true,
  allowOverlap: true,
  visibility: 'everyone',
  visibleProfileIds: [],
  sortOrder: 10,
  ...over,
});

const merge = (s: string, t: string): Operation => ({ id: `merge:${s}:${t}`, type: 'merge', sourceKey: s, targetKey: t, reason: '' });
const create = (temp: string, name: string, parentKey: string | null = null): Operation => ({
  id: `create:${temp}`,
  type: 'create',
  tempId: temp,
  name,
  description: '',
  color: 'sky',
  parentKey,
  reason: '',
});
const update = (key: string, over: Partial<Extract<Operation, { type: 'update' }>>): Operation => ({ id: `update:${key}`, type: 'update', key, reason: '', ...over });
const ids = (ops: Operation[]) => ops.map((o) => o.id);

describe('publish order', () => {
  it.each([
    ['a merge into a label waits before that label is merged away', [merge('B', 'C'), merge('A', 'B')], ['merge:A:B', 'merge:B:C']],
    ['a chain of three', [merge('C', 'D'), merge('B', 'C'), merge('A', 'B')], ['merge:A:B', 'merge:B:C', 'merge:C:D']],
    ['a cycle keeps request order', [merge('A', 'B'), merge('B', 'A')], ['merge:A:B', 'merge:B:A']],
    [
      'first-level creations, child creations, updates, merges',
      [merge('A', 'B'), update('B', { name: 'b' }), create('t2', 'child', 't1'), create('t1', 'parent')],
      ['create:t1', 'create:t2', 'update:B', 'merge:A:B'],
    ],
  ])('%s', (_n, ops, want) => {
    expect(ids(publishOrder(ops))).toEqual(want);
  });
});

describe('operations the publish would refuse', () => {
  const labels = [label('cust', { name: '客户' })];
  it.each([
    ['a name of 20 characters passes', [create('t', '一二三四五六七八九十一二三四五六七八九十')], null],
    ['21 characters', [create('t', '一二三四五六七八九十一二三四五六七八九十一')], 'nameTooLong'],
    ['an ASCII comma', [create('t', 'a,b')], 'nameComma'],
    ['a full-width comma in a rename', [update('cust', { name: '客户，大客户' })], 'nameComma'],
    ['an empty rename', [update('cust', { name: '  ' })], 'nameEmpty'],
    ['a move alone needs no name', [update('cust', { parentKey: null })], null],
    ['a child of an unchecked new parent', [create('kid', '子', 'gone')], 'parentUnchecked'],
    ['a description of 501 characters', [update('cust', { description: 'x'.repeat(501) })], 'descriptionTooLong'],
  ])('%s', (_n, ops, want) => {
    const checked = new Set(ops.map((o) => o.id));
    expect(problemsOf(ops, checked, labels).get(ops[0].id) ?? null).toBe(want);
  });

  it('an unchecked operation is not judged; its unchecked parent breaks its child', () => {
    const ops = [create('p', '一二三四五六七八九十一二三四五六七八九十一'), create('c', '子', 'p')];
    expect([...problemsOf(ops, new Set(['create:c']), labels)]).toEqual([['create:c', 'parentUnchecked']]);
    expect([...problemsOf(ops, new Set(['create:p', 'create:c']), labels)]).toEqual([['create:p', 'nameTooLong']]);
  });
});

describe('the catalogue after the checked operations', () => {
  const labels = [
    label('cust', { name: '客户', sortOrder: 1 }),
    label('vip', { name: '大客户', parentKey: 'cust' }),
    label('bill', { name: '账单', sortOrder: 2 }),
    label('inv', { name: '发票', parentKey: 'bill' }),
    label('ship', { name: '物流', sortOrder: 3 }),
  ];
  const ops = [
    create('t1', '平台'),
    create('t2', '亚马逊', 't1'),
    update('vip', { name: 'VIP', parentKey: null }),
    merge('inv', 'bill'),
    update('ship', { description: '运单' }),
  ];

  it('marks what changes and folds unchanged groups', () => {
    const groups = previewCatalogue(labels, ops, new Set(ids(ops)));
    const shown = groups.map((g) => [g.top.name, g.top.marks, g.children.map((c) => [c.name, c.marks, c.mergedInto]), g.unchanged]);
    expect(shown).toEqual([
      ['客户', [], [], true],
      ['VIP', ['renamed', 'moved'], [], false],
      ['账单', [], [['发票', ['merged'], '账单']], false],
      ['物流', ['edited'], [], false],
      ['平台', ['new'], [['亚马逊', ['new'], undefined]], false],
    ]);
  });

  it('unchecked operations leave the catalogue as it is', () => {
    expect(previewCatalogue(labels, ops, new Set()).every((g) => g.unchanged)).toBe(true);
  });
});

describe('reading the chat’s operations', () => {
  it('keeps the three shapes and leaves the rest out', () => {
    const read = readOperations([
      { id: 'create:a', type: 'create', tempId: 'a', name: 'A', parentKey: '' },
      { type: 'update', key: 'k', parentKey: null },
      { type: 'merge', sourceKey: 's' },
      'x',
      { type: 'merge', sourceKey: 's', targetKey: 't' },
    ]);
    expect(read).toEqual([
      { id: 'create:a', type: 'create', tempId: 'a', name: 'A', description: '', color: 'violet', parentKey: null, reason: '' },
      { id: 'update:k', type: 'update', key: 'k', parentKey: null, reason: '' },
      { id: 'merge:s:t', type: 'merge', sourceKey: 's', targetKey: 't', reason: '' },
    ]);
  });
});
