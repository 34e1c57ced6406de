import { describe, expect, it } from 'vitest';
import { cutExamples, Draft, isDirty, newDraft, saveBody, validate } from './draft';
import { DEFAULT_LIMITS, Member } from './model';

const members: Member[] = [
  { id: 'me', name: '林晓', email: 'lin@example.cn' },
  { id: 'wang', name: '王', email: null },
];
const draft = (over: Partial<Draft> = {}): Draft => ({ ...newDraft('me'), name: '订单', ...over });

describe('draft checks', () => {
  it.each([
    ['empty name', draft({ name: '   ' }), 'nameRequired'],
    ['20 Chinese characters', draft({ name: '一'.repeat(20) }), null],
    ['21 Chinese characters', draft({ name: '一'.repeat(21) }), 'nameTooLong'],
    // the emoji is two UTF-16 units but one character
    ['19 characters and an emoji', draft({ name: '一'.repeat(19) + '📦' }), null],
    ['20 characters and an emoji', draft({ name: '一'.repeat(20) + '📦' }), 'nameTooLong'],
    ['blanks around do not count', draft({ name: `  ${'一'.repeat(20)}  ` }), null],
    ['an ASCII comma', draft({ name: '订单,发票' }), 'nameComma'],
    ['a full-width comma', draft({ name: '订单，发票' }), 'nameComma'],
    ['members with nobody chosen', draft({ visibility: 'members', visibleProfileIds: [] }), 'membersRequired'],
    ['members chosen only among people no longer members', draft({ visibility: 'members', visibleProfileIds: ['gone'] }), 'membersRequired'],
    ['members with one current member', draft({ visibility: 'members', visibleProfileIds: ['wang'] }), null],
    ['empty name comes before the members check', draft({ name: '', visibility: 'members', visibleProfileIds: [] }), 'nameRequired'],
  ])('%s', (_name, d, problem) => {
    expect(validate(d, DEFAULT_LIMITS, members)?.key ?? null).toBe(problem);
  });

  it('names the limit in a too-long problem', () => {
    expect(validate(draft({ name: '一'.repeat(21) }), DEFAULT_LIMITS, members)).toEqual({ key: 'nameTooLong', max: 20 });
  });
});

describe('dirty check', () => {
  const base = draft({ visibility: 'members', visibleProfileIds: ['me', 'wang'] });
  it.each([
    ['the same values', {}, false],
    ['members in another order', { visibleProfileIds: ['wang', 'me'] }, false],
    ['members repeated', { visibleProfileIds: ['wang', 'me', 'me'] }, false],
    ['one member fewer', { visibleProfileIds: ['me'] }, true],
    ['another colour', { color: 'sky' }, true],
    ['another parent', { parentKey: 'p' }, true],
    ['overlap switched off', { allowOverlap: false }, true],
    ['a changed example', { examples: 'x' }, true],
  ])('%s', (_name, over, dirty) => {
    expect(isDirty({ ...base, ...over }, base)).toBe(dirty);
  });

  it('a new draft starts clean with the documented defaults', () => {
    const d = newDraft('me');
    expect(d).toEqual({
      name: '', description: '', examples: '', color: 'violet', enabled: true, allowOverlap: true,
      visibility: 'everyone', visibleProfileIds: ['me'], parentKey: null,
    });
    expect(isDirty(d, newDraft('me'))).toBe(false);
  });
});

describe('save body', () => {
  it('trims name and description, sends viewers only for members-only labels and only current members', () => {
    const d = draft({ name: ' 订单 ', description: ' 客户下单 ', visibility: 'members', visibleProfileIds: ['gone', 'wang'] });
    expect(saveBody(d, members, 'orders')).toEqual({
      key: 'orders', name: '订单', description: '客户下单', examples: '', color: 'violet', enabled: true,
      allowOverlap: true, visibility: 'members', visibleProfileIds: ['wang'], parentKey: null,
    });
    expect(saveBody(draft({ visibleProfileIds: ['me'] }), members)).not.toHaveProperty('key');
    expect(saveBody(draft({ visibleProfileIds: ['me'] }), members).visibleProfileIds).toEqual([]);
  });

  it('cuts examples after ten lines and at the length limit in characters', () => {
    const lines = Array.from({ length: 12 }, (_, i) => `主题${i + 1}`);
    expect(cutExamples(lines.join('\n'), 2000).split('\n')).toEqual(lines.slice(0, 10));
    expect(cutExamples('📦'.repeat(5), 3)).toBe('📦📦📦');
  });
});
