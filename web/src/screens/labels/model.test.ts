import { describe, expect, it } from 'vitest';
import { displayOrder, Label, readCatalogue, workflowCounts } from './model';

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

describe('display order', () => {
  it.each([
    ['enabled before disabled, whatever the sort order', [label('a', { enabled: false, sortOrder: 1 }), label('b', { sortOrder: 50 })], ['b', 'a']],
    ['lower sort order first', [label('a', { sortOrder: 30 }), label('b', { sortOrder: 20 })], ['b', 'a']],
    // byte order would give 北京, 安徽, 重庆
    ['equal sort orders by pinyin', [label('bj', { name: '北京' }), label('cq', { name: '重庆' }), label('ah', { name: '安徽' })], ['ah', 'bj', 'cq']],
    [
      'children right after their parent, sorted the same way',
      [
        label('p2', { sortOrder: 20 }),
        label('c1', { parentKey: 'p1', sortOrder: 5, enabled: false }),
        label('p1', { sortOrder: 10 }),
        label('c2', { parentKey: 'p1', sortOrder: 99 }),
        label('c3', { parentKey: 'p2', sortOrder: 1 }),
      ],
      ['p1', 'c2', 'c1', 'p2', 'c3'],
    ],
    ['labels whose parent is missing come last', [label('o', { parentKey: 'gone', sortOrder: 0 }), label('p', { sortOrder: 90 })], ['p', 'o']],
  ])('%s', (_name, labels, keys) => {
    expect(displayOrder(labels).map((l) => l.key)).toEqual(keys);
  });
});

describe('reading the catalogue answer', () => {
  it('drops labels without a key, takes limits with fallbacks and gives no rights unless granted', () => {
    const c = readCatalogue({
      labels: [{ key: 'a', name: 'A', parentKey: '', visibility: 'members', visibleProfileIds: ['p', 3] }, { name: 'no key' }, null],
      limits: { total: 5 },
      members: [{ id: 'p', name: 'Lin', email: null }, { name: 'no id' }],
      canManage: 'yes',
    });
    expect(c.labels).toHaveLength(1);
    expect(c.labels[0]).toMatchObject({ parentKey: null, visibility: 'members', visibleProfileIds: ['p'], enabled: true });
    expect(c.limits).toEqual({ name: 20, description: 500, examples: 2000, total: 5 });
    expect(c.members).toEqual([{ id: 'p', name: 'Lin', email: null }]);
    expect([c.canManage, c.canAct, c.ready]).toEqual([false, false, true]);
  });

  it('counts each workflow once per label', () => {
    expect(workflowCounts({ workflows: [{ labelKeys: ['a', 'a', 'b'] }, { labelKeys: ['a'] }, { labelKeys: 'a' }] })).toEqual({ a: 2, b: 1 });
  });
});
