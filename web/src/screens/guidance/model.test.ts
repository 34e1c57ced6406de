import { describe, expect, it } from 'vitest';
import { exampleBody, formOf, formProblem, mergeRules, panelKey, readLooser, readOverview, Rule, ruleKey, summaryLine, toggleCapped } from './model';

const rule = (sender_domain: string, subject: string, note: string, action_type: string | null = null, importance: string | null = null): Rule => ({
  sender_domain,
  subject,
  expected: { note, action_type, importance },
});
const version = (examples: Rule[]) => ({ content: { examples } });

describe('rule identity and the merged list', () => {
  it.each([
    ['domain case and spaces', rule(' Example.COM', '发票', 'x'), rule('example.com', '发票 ', ' x'), true],
    ['another note', rule('example.com', '', 'a'), rule('example.com', '', 'b'), false],
    ['another importance', rule('', '', 'a', null, 'high'), rule('', '', 'a', null, 'low'), false],
    ['subject case counts', rule('', 'Invoice', 'a'), rule('', 'invoice', 'a'), false],
  ])('%s', (_n, a, b, same) => {
    expect(ruleKey(a) === ruleKey(b)).toBe(same);
  });

  it('lists unpublished drafts first, then published rules, each identity once', () => {
    const pub = rule('a.com', '', 'published one');
    const o = readOverview({
      active: version([pub, rule('b.com', '', 'second')]),
      draft: { id: 'd', revision: 3, ...version([rule('A.com', '', 'published one'), rule('', '报价', 'new'), rule('', '报价 ', 'new')]) },
    });
    expect(mergeRules(o).map((r) => [r.rule.expected.note, r.status])).toEqual([
      ['new', 'draft'],
      ['published one', 'published'],
      ['second', 'published'],
    ]);
  });

  it('reads a failed first load as the empty overview', () => {
    const o = readOverview({});
    expect(o).toMatchObject({ canManage: false, active: null, draft: null, testLimit: 5, rescreenLimit: 200, actionTypes: [] });
    expect(mergeRules(o)).toEqual([]);
  });
});

describe('summary line', () => {
  const t = { onlySender: (e: string) => `只看 ${e}`, subjectHas: (e: string) => `主题含「${e}」`, unrestricted: '不限发件人和主题' };
  const options = { actionTypes: [{ value: 'fyi', label: '不用处理' }], importances: [{ value: 'low', label: '不重要' }] };
  it.each([
    [rule(' x.com ', ' 周报 ', 'n', 'fyi', 'low'), '只看 x.com · 主题含「周报」 · 不用处理 · 不重要'],
    [rule('', '', 'n', null, 'low'), '不限发件人和主题 · 不重要'],
    [rule('', 'PO', 'n', 'unknown'), '主题含「PO」 · unknown'],
  ])('%#', (r, line) => expect(summaryLine(r, options, t)).toBe(line));
});

describe('editor form', () => {
  const limits = { exampleSubject: 4, exampleNote: 6 };
  it.each([
    [{ note: '  ' }, 'noteMissing'],
    [{ note: 'ok', subject: '一二三四五' }, 'subjectLong'],
    [{ note: '一二三四五六七' }, 'noteLong'],
    [{ note: '一二三四五六', subject: ' 一二三四 ' }, null],
  ])('%j → %s', (fields, problem) => expect(formProblem({ ...formOf(null), ...fields }, limits)).toBe(problem));

  it('sends the flat example with unspecified options as null', () => {
    expect(exampleBody({ senderDomain: ' x.com ', subject: ' a ', actionType: '', importance: 'high', note: ' n ' })).toEqual({
      sender_domain: 'x.com',
      subject: 'a',
      action_type: null,
      importance: 'high',
      note: 'n',
    });
  });
});

describe('try-out panel', () => {
  it('caps the selection at the test limit and ignores the extra click', () => {
    let s: string[] = [];
    for (const id of ['a', 'b', 'c']) s = toggleCapped(s, id, 2);
    expect(s).toEqual(['a', 'b']);
    expect(toggleCapped(s, 'a', 2)).toEqual(['b']);
  });

  it('starts afresh for another rule, draft or revision', () => {
    const d = (id: string, revision: number) => ({ id, revision, examples: [] });
    const keys = [panelKey('r', d('d', 1)), panelKey('r', d('d', 2)), panelKey('s', d('d', 1)), panelKey('r', d('e', 1))];
    expect(new Set(keys).size).toBe(4);
    expect(panelKey('r', d('d', 1))).toBe(keys[0]);
  });

  it('keeps only entries with looser reasons', () => {
    expect(readLooser([{ emailId: '1', subject: 's', looserReasons: ['importance:high->low'] }, { emailId: '2', looserReasons: [] }, 'x'])).toEqual([
      { emailId: '1', subject: 's', reasons: ['importance:high->low'] },
    ]);
  });
});
