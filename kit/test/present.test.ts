// A plug-in's presentation of its works, case by case: field values read
// by type, their display texts, the title falling back to the stored one,
// the due date kept out of the title, the facts and the default highlight.
import { describe, expect, it } from 'vitest';
import { asDefinition, fallbackDefinition } from '../src/scenes/definition';
import { cleanValue, displayText, present } from '../src/scenes/present';

const definition = asDefinition({
  domains: ['acme.example'],
  fields: [
    { name: 'title', type: 'text', hint: '名称', label: '名称' },
    { name: 'due', type: 'date', hint: '截止', label: '截止' },
    { name: 'amount', type: 'money', hint: '金额', label: '金额' },
  ],
  matterKey: ['title'],
  titleTemplate: '{name} {title}',
  nextStepTemplate: '{due} 前付 {amount}',
  dueDateField: 'due',
  doneLabel: '  已付  ',
});

describe('field values by type (the field-type table)', () => {
  it.each([
    ['text', '  hi  ', 'hi'],
    ['text', '   ', null],
    ['text', ' ', null],
    ['text', 'null', null],
    ['text', ' NULL ', null],
    ['text', 'Null pointer', 'Null pointer'],
    ['text', 5, null],
    ['number', 2.5, 2.5],
    ['number', Infinity, null],
    ['number', '3', 3],
    ['number', '3.5', 3.5],
    ['number', '1,200', 1200],
    ['number', ' -1,234.5 ', -1234.5],
    ['number', ' ', null],
    ['number', '', null],
    ['number', 'abc', null],
    ['number', '0x10', null],
    ['number', '1e999', null],
    ['number', null, null],
    ['date', '2024-02-29', '2024-02-29'],
    ['date', '2023-02-29', null],
    ['date', '2024-13-01', null],
    ['date', '2024-1-01', null],
    ['money', [{ amount: 5, currency: 'cny' }], [{ amount: 5, currency: 'CNY' }]],
    ['money', [{ amount: 5, currency: 'CNY' }, { amount: 7, currency: 'cny' }], [{ amount: 5, currency: 'CNY' }]],
    [
      'money',
      [{ amount: 5, currency: 'CNY' }, { amount: 7, currency: 'USD' }],
      [{ amount: 5, currency: 'CNY' }, { amount: 7, currency: 'USD' }],
    ],
    ['money', [], null],
    ['money', [{ amount: 5, currency: 'CN' }], null],
    ['money', [{ amount: NaN, currency: 'USD' }], null],
    ['other', 'x', null],
  ])('%s %j', (type, value, want) => {
    expect(cleanValue(type as string, value)).toEqual(want);
  });
});

describe('display texts', () => {
  it.each([
    ['money', [{ amount: 1234567, currency: 'CNY' }], 'zh', '¥1,234,567'],
    ['money', [{ amount: -12.5, currency: 'USD' }], 'zh', '-$12.50'],
    ['money', [{ amount: 1000.456, currency: 'HKD' }, { amount: 3, currency: 'EUR' }], 'zh', 'HK$1,000.46 + EUR 3'],
    ['number', 2.5, 'zh', '2.5'],
    ['date', '2025-03-05', 'zh', '3月5日'],
    ['date', '2025-03-05', 'en', 'Mar 5'],
    ['text', 'x', 'en', 'x'],
    ['text', null, 'en', null],
  ])('%s %j in %s', (type, value, lang, want) => {
    expect(displayText(type as string, value as never, lang as string)).toBe(want);
  });
});

describe('presentation', () => {
  it('fills the templates, keeps the due date out of the title and lists the facts', () => {
    const row = { title: 'stored', fields: { title: ' Rent ', due: '2025-03-05', amount: [{ amount: 800, currency: 'CNY' }] } };
    expect(present(definition, 'Bills+', row, 'zh')).toEqual({
      title: 'Bills+ Rent',
      nextStep: '3月5日 前付 ¥800',
      doneLabel: '已付',
      facts: [
        { field: 'title', label: '名称', value: 'Rent' },
        { field: 'due', label: '截止', value: '3月5日' },
        { field: 'amount', label: '金额', value: '¥800' },
      ],
      highlight: ['title', 'due', 'amount'],
    });
  });

  it('falls back to the stored title when the template names only the due date', () => {
    const onlyDue = { ...definition, titleTemplate: '{due}' };
    const row = { title: '  Stored   title ', fields: { due: '2025-03-05' } };
    expect(present(onlyDue, 'P', row, 'en').title).toBe('Stored title');
    expect(present(onlyDue, 'P', { title: ' ' }, 'en').title).toBe('（无主题）');
  });

  it('drops a raw due date the title ends with', () => {
    const withRaw = { ...definition, titleTemplate: '{title}', dueDateField: 'due' };
    const row = { fields: { title: 'Rent 2025-03-05', due: '2025-03-05' } };
    expect(present(withRaw, 'P', row, 'en').title).toBe('Rent');
  });

  it('an empty next step is null and the default highlight depends on the field types', () => {
    const fallback = fallbackDefinition();
    const p = present(fallback, 'P', { title: 't', fields: {} }, 'zh');
    expect(p.nextStep).toBeNull();
    expect(p.doneLabel).toBeNull();
    expect(p.facts).toEqual([]);
    const texts = asDefinition({
      domains: ['acme.example'],
      fields: [
        { name: 'title', type: 'text', hint: 'a', label: 'a' },
        { name: 'b', type: 'text', hint: 'b', label: 'b' },
        { name: 'c', type: 'text', hint: 'c', label: 'c' },
        { name: 'd', type: 'number', hint: 'd', label: 'd' },
      ],
      matterKey: ['title'],
      titleTemplate: '{title}',
    });
    expect(present(texts, 'P', {}, 'zh').highlight).toEqual(['b', 'c']);
    expect(present({ ...texts, highlight: ['d'] }, 'P', {}, 'zh').highlight).toEqual(['d']);
  });

  it('keeps the stored texts when the definition cannot be applied', () => {
    const broken = { ...definition, titleTemplate: 5 } as never;
    expect(present(broken, 'P', { title: 'T', next_step: 'N' }, 'zh')).toMatchObject({
      title: 'T',
      nextStep: 'N',
      doneLabel: null,
      facts: [],
      highlight: ['title', 'due', 'amount'],
    });
  });
});
