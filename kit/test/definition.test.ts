// The kit's twins of the plug-in definition rules, case by case, with the
// three ways they differ from the program's own: UTF-16 lengths, a stored
// JSON text read as invalid, and non-decimal reminder-day texts.
import { describe, expect, it } from 'vitest';
import {
  asDefinition,
  containsMoney,
  defaultHighlight,
  fallbackDefinition,
  reminderDays,
  sampleSenders,
  validateUserSceneDefinition,
} from '../src/scenes/definition';

const base = {
  domains: ['acme.example'],
  fields: [
    { name: 'title', type: 'text', hint: '名称', label: '名称' },
    { name: 'amount', type: 'money', hint: '金额' },
    { name: 'due', type: 'date', hint: '截止' },
  ],
  matterKey: ['title'],
  titleTemplate: '{name} {title}',
};

function check(patch: Record<string, unknown>, require = false) {
  return validateUserSceneDefinition({ ...base, ...patch }, require);
}

function error(patch: Record<string, unknown>, require = false) {
  const r = check(patch, require);
  return r.ok ? null : r.error;
}

function ok(patch: Record<string, unknown>) {
  const r = check(patch);
  if (!r.ok) throw new Error(r.error);
  return r.definition;
}

describe('validateUserSceneDefinition', () => {
  it('refuses what is not an object', () => {
    for (const v of [[], 'text', null, 3]) expect(validateUserSceneDefinition(v)).toEqual({ ok: false, error: '配置不对' });
  });

  it('normalises domains', () => {
    const d = ok({
      domains: ['Bill@Mail.ACME.example.', 'acme.example', '10.0.0.1', 'a..b', 'x'.repeat(64) + '.com', 'bad_char.com', 5],
    });
    expect(d.domains).toEqual(['mail.acme.example', 'acme.example']);
    expect(error({ domains: ['mail.qq.com'] })).toBe('不能用公共邮箱域名：mail.qq.com');
    const many = Array.from({ length: 200 }, (_, i) => `d${i}.example`);
    expect(ok({ domains: [...many, 'D0.example'] }).domains).toHaveLength(200);
    expect(error({ domains: [...many, 'd200.example'] })).toBe('发件域名最多 200 个');
    expect(error({ domains: [] }, true)).toBe('启用前要有发件域名（从样例或发件地址抽，不能只靠一句话）');
  });

  it('cleans keywords, addresses, ids and senders', () => {
    const d = ok({
      keywords: ['a', ' 月度   账单 ', '月度 账单', 'x'.repeat(50)],
      senderAddresses: ['Bill@acme.example', 'bill@ACME.example', 'me@gmail.com', 'acme.example', ''],
      sampleEmailIds: [' 0f8fad5b-d9cb-469f-a165-70867728950e', '0F8FAD5B-D9CB-469F-A165-70867728950E', 'nope'],
      senders: [
        { address: 'Bill <BILL@acme.example>', name: 'Bill  Smith' },
        { address: 'bill@acme.example' },
        { address: 'bill@acme.example', name: 'bill smith' },
        { address: 'bill@acme.example', name: 'Other' },
        { address: 'nobody' },
        { address: 'x@gmail.com', name: 'x' },
      ],
    });
    expect(d.keywords).toEqual(['月度 账单', 'x'.repeat(40)]);
    expect(d.senderAddresses).toEqual(['Bill@acme.example', 'acme.example']);
    expect(d.sampleEmailIds).toEqual(['0F8FAD5B-D9CB-469F-A165-70867728950E']);
    expect(d.senders).toEqual([
      { address: 'bill@acme.example', name: 'Bill Smith' },
      { address: 'bill@acme.example', name: 'Other' },
    ]);
    expect(error({ keywords: Array.from({ length: 31 }, (_, i) => `kw${i}`) })).toBe('主题关键词最多 30 个');
    expect(sampleSenders(Array.from({ length: 12 }, (_, i) => ({ address: `s${i}@acme.example` })))).toHaveLength(10);
    expect(sampleSenders([{ address: 'a@acme.example' }, { address: 'a@acme.example', name: 'A' }])).toHaveLength(2);
    const ids = Array.from({ length: 12 }, (_, i) => `0f8fad5b-d9cb-469f-a165-7086772895${String(i).padStart(2, '0')}`);
    expect(ok({ sampleEmailIds: ids }).sampleEmailIds).toEqual(ids.slice(0, 10));
    const plain = ok({});
    expect('senders' in plain).toBe(false);
    expect('sampleEmailIds' in plain).toBe(false);
  });

  it('checks fields and the matter key', () => {
    const thirteen = Array.from({ length: 13 }, (_, i) => ({ name: `f${i}`, type: 'text', hint: 'h' }));
    const cases: [Record<string, unknown>, string][] = [
      [{ fields: thirteen }, '字段要有 1 到 12 个'],
      [{ fields: [] }, '字段要有 1 到 12 个'],
      [{ fields: 'x' }, '字段要有 1 到 12 个'],
      [{ fields: [3] }, '字段格式不对'],
      [{ fields: [{ name: '  ', type: 'text', hint: 'h' }] }, '字段名不合法：空'],
      [{ fields: [{ name: '1a', type: 'text', hint: 'h' }] }, '字段名不合法：1a'],
      [{ fields: [{ name: 'a', type: 'text', hint: 'h' }, { name: 'a', type: 'text', hint: 'h' }] }, '字段名重复：a'],
      [{ fields: [{ name: 'a', type: 'Text', hint: 'h' }] }, '字段 a 的类型不对'],
      [{ fields: [{ name: 'a', type: 'text', hint: '   ' }] }, '字段 a 要有一句给模型的说明'],
      [{ matterKey: ['nope'] }, '事务键至少要选一个字段'],
      [{ titleTemplate: '{amount2}' }, '标题模板里有不认识的字段：amount2'],
      [{ nextStepTemplate: '付 {amount} 给 {payee}' }, '下一步模板里有不认识的字段：payee'],
      [{ dueDateField: 'title' }, '截止必须选一个日期字段'],
      [{ suggestClose: { field: 'title', equals: '  ' } }, '建议关闭的字段或值不对'],
      [{ suggestClose: { field: 'nope', equals: '已付' } }, '建议关闭的字段或值不对'],
    ];
    for (const [patch, message] of cases) expect(error(patch)).toBe(message);
    const d = ok({
      fields: [{ name: ' title ', type: 'text', hint: ' 名称  ' }],
      matterKey: ['title', 'nope', 'title'],
      titleTemplate: '{ title } {name}',
      dueDateField: '',
      doneLabel: '已'.repeat(25),
      suggestClose: ['x'],
      highlight: ['nope'],
    });
    expect(d.fields).toEqual([{ name: 'title', type: 'text', hint: '名称', label: 'title' }]);
    expect(d.matterKey).toEqual(['title']);
    expect(d.titleTemplate).toBe('{ title } {name}');
    expect(d.dueDateField).toBeNull();
    expect(d.doneLabel).toBe('已'.repeat(20));
    expect(d.suggestClose).toBeNull();
    expect(d.highlight).toEqual([]);
    expect(ok({ doneLabel: '   ' }).doneLabel).toBeNull();
    expect(ok({ dueDateField: 'due' }).dueDateField).toBe('due');
  });

  it('checks reminders', () => {
    expect(error({ reminders: {} })).toBe('提醒天数 1 到 5 个，取值 0 到 30');
    expect(ok({ reminders: { daysBefore: [3, '3', 40, 1.5, '  '], textTemplate: '{title} 快到期' } }).reminders).toEqual({
      daysBefore: [3, 0],
      textTemplate: '{title} 快到期',
    });
    expect(error({ reminders: { daysBefore: [1, 2, 3, 4, 5, 6], textTemplate: 't' } })).toBe('提醒天数 1 到 5 个，取值 0 到 30');
    expect(error({ reminders: { daysBefore: [1], textTemplate: ' ' } })).toBe('提醒文案不能空');
    expect(error({ reminders: { daysBefore: [1], textTemplate: '{who} 到期' } })).toBe('提醒文案里有不认识的字段：who');
    for (const money of ['付 ¥300', '还 300 元', '共 3 万元', 'USD 12', '12usd 到期', '1,200 待付', '3.50 待付']) {
      expect(error({ reminders: { daysBefore: [1], textTemplate: money } })).toBe('提醒文案不能带金额');
    }
    for (const plain of ['2025.03.01 到期', '第 3 期', 'AUSD12', '12USDX']) {
      expect(containsMoney(plain)).toBe(false);
    }
  });
});

describe('the three differences from the program', () => {
  it('counts lengths in UTF-16 units', () => {
    // 20 characters outside the Basic Multilingual Plane are 40 units: the label keeps 20 units
    const d = ok({ doneLabel: '😀'.repeat(20) });
    expect(d.doneLabel).toBe('😀'.repeat(10));
    // one such character is two units: long enough for a keyword
    expect(ok({ keywords: ['😀'] }).keywords).toEqual(['😀']);
  });

  it('reads a stored JSON text as invalid', () => {
    expect(asDefinition(JSON.stringify(base))).toEqual(fallbackDefinition());
    expect(asDefinition(base).titleTemplate).toBe('{name} {title}');
    expect(asDefinition({ fields: [] })).toEqual(fallbackDefinition());
    expect(asDefinition(null)).toEqual(fallbackDefinition());
  });

  it('reads non-decimal reminder-day texts', () => {
    expect(reminderDays(['0x10', '0o7', '0b11', '1e1', 'x', true, 31])).toEqual([16, 7, 3, 10]);
  });
});

describe('defaultHighlight', () => {
  it('puts the main field before the typed ones, else takes two others', () => {
    expect(
      defaultHighlight([
        { name: 'title', type: 'text' },
        { name: 'amount', type: 'money' },
        { name: 'due', type: 'date' },
      ]),
    ).toEqual(['title', 'amount', 'due']);
    expect(
      defaultHighlight([
        { name: 'a', type: 'text' },
        { name: 'b', type: 'number' },
        { name: 'c', type: 'text' },
      ]),
    ).toEqual(['b', 'c']);
    expect(defaultHighlight([{ name: 'n', type: 'number' }, { name: 'd', type: 'date' }])).toEqual(['d']);
  });
});
