import { describe, expect, it } from 'vitest';
import { editorTree, exactMatch, filterTree, LabelOption, newlyRestricted, parentChoices, savedLabels, toggleLabel } from './model';

const opt = (key: string, name: string, parentKey: string | null = null, restricted = false): LabelOption => ({ key, name, color: 'violet', parentKey, restricted });

const catalogue = [
  opt('orders', '订单'),
  opt('invoices', 'Invoices', 'orders'),
  opt('refunds', '退款', 'orders'),
  opt('hr', '人事'),
  opt('leave', '请假', 'hr'),
  opt('lost', '孤儿子类', 'gone'),
];

const shape = (tree: ReturnType<typeof editorTree>) => tree.map((b) => [b.label.key, b.children.map((c) => c.key)]);

describe('editor tree and search', () => {
  it('lists parents with children, orphans at the top, and the e-mail labels the catalogue lacks', () => {
    expect(shape(editorTree(catalogue, ['refunds', 'old-key']))).toEqual([
      ['orders', ['invoices', 'refunds']],
      ['hr', ['leave']],
      ['lost', []],
      ['old-key', []],
    ]);
  });

  it.each<[string, string, [string, string[]][]]>([
    ['a child keeps its parent, without its siblings', '退款', [['orders', ['refunds']]]],
    ['a parent keeps all its children', '人事', [['hr', ['leave']]]],
    ['ignores case', 'INVOICE', [['orders', ['invoices']]]],
    ['no match', '不存在', []],
    ['empty text shows everything', '  ', [['orders', ['invoices', 'refunds']], ['hr', ['leave']], ['lost', []]]],
  ])('%s', (_name, q, want) => {
    expect(shape(filterTree(editorTree(catalogue, []), q))).toEqual(want);
  });

  it('cuts the search text after 20 characters', () => {
    const long = opt('long', 'a'.repeat(20));
    expect(shape(filterTree(editorTree([long], []), 'a'.repeat(20) + 'b'))).toEqual([['long', []]]);
  });
});

describe('five-label cap', () => {
  it.each<[string, string[], string, string[], boolean]>([
    ['adds below the cap', ['a', 'b'], 'c', ['a', 'b', 'c'], false],
    ['a sixth is not added', ['a', 'b', 'c', 'd', 'e'], 'f', ['a', 'b', 'c', 'd', 'e'], true],
    ['removing works at the cap', ['a', 'b', 'c', 'd', 'e'], 'c', ['a', 'b', 'd', 'e'], false],
  ])('%s', (_name, before, key, after, refused) => {
    expect(toggleLabel(before, key)).toEqual({ selected: after, refused });
  });

  it('after removing one, the sixth fits', () => {
    const fewer = toggleLabel(['a', 'b', 'c', 'd', 'e'], 'a').selected;
    expect(toggleLabel(fewer, 'f')).toEqual({ selected: ['b', 'c', 'd', 'e', 'f'], refused: false });
  });
});

describe('creating and saving', () => {
  it('finds the label whose name equals the text, ignoring case', () => {
    expect(exactMatch(catalogue, ' invoices ')?.key).toBe('invoices');
    expect(exactMatch(catalogue, 'invoice')).toBeNull();
  });

  it('offers top-level parents, those matching the text first', () => {
    expect(parentChoices(catalogue, '人').map((o) => o.key)).toEqual(['hr', 'orders']);
    expect(parentChoices(catalogue, '').map((o) => o.key)).toEqual(['orders', 'hr']);
  });

  it('warns only for restricted labels newly added', () => {
    const opts = [opt('secret', '机密', null, true), opt('vip', '大客户', null, true), opt('orders', '订单')];
    expect(newlyRestricted(opts, ['secret'], ['secret', 'vip', 'orders'])).toEqual(['大客户']);
  });

  it('hands on the answer labels, else those sent', () => {
    expect(savedLabels({ labels: ['a', 3, 'b'] }, ['x'])).toEqual(['a', 'b']);
    expect(savedLabels({}, ['x'])).toEqual(['x']);
  });
});
