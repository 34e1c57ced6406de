import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { readOperations } from '../labels/structure';
import { blank, confirmBody, confirmProblem, correctionOpening, labelsAfterMerges, quickAnswers, readTeamProposal, TeamProposal } from './correction';

const proposal = (extra: Partial<TeamProposal> = {}): TeamProposal => ({
  ...readTeamProposal({ issueType: 'classification', labels: ['orders'] })!,
  ...extra,
});

describe('the opening message', () => {
  it.each([
    [['订单', '发票'], '订单分派', '这封现在打成了『订单、发票』，走的是『订单分派』。你觉得主要哪里判断错了？'],
    [[], null, '这封现在打成了还没有分类，还没有命中规则。你觉得主要哪里判断错了？'],
  ])('%j %s', (names, flow, start) => expect(correctionOpening(names, flow, 'zh').startsWith(start)).toBe(true));
});

describe('confirm checks', () => {
  const INSTR = '请按问题类型分别填写要调整的内容；多处不对至少填写两项';
  it.each([
    ['classification with its instruction', proposal({ classificationInstruction: '按客户分' }), false, null],
    ['classification without', proposal(), false, INSTR],
    ['importance with its instruction', proposal({ issueType: 'importance_action', importanceActionInstruction: '不紧急' }), false, null],
    ['rule kept', proposal({ issueType: 'workflow', workflowInstruction: '交给周敏' }), false, INSTR],
    ['rule added to', proposal({ issueType: 'workflow', workflow: { mode: 'add', ruleId: 'f1' }, workflowInstruction: '交给周敏' }), false, null],
    ['several with one filled', proposal({ issueType: 'mixed', classificationInstruction: '按客户分' }), false, INSTR],
    ['several with two filled', proposal({ issueType: 'mixed', classificationInstruction: '按客户分', importanceActionInstruction: '不紧急' }), false, null],
    [
      'a manager creating a rule without an owner',
      proposal({ issueType: 'workflow', workflow: { mode: 'create', name: '新规则', assigneeProfileId: '' }, workflowInstruction: '新建' }),
      true,
      '新建规则要填名称和负责人',
    ],
    [
      'a member whose rule choice is not written',
      proposal({ issueType: 'workflow', workflow: { mode: 'create', name: '', assigneeProfileId: '' }, workflowInstruction: '新建' }),
      false,
      null,
    ],
    ['a new label without its rule', proposal({ classificationInstruction: '新类', newLabel: { name: '样品', description: ' ' } }), false, '新建分类要填写名称和分类判断规则'],
  ] as const)('%s', (_n, p, creating, want) => expect(confirmProblem(p, creating, 'zh')).toBe(want));

  // what the chat answers, as the server reads it: a rule to create comes without an owner
  const create = { mode: 'create', name: '发票跟进', assigneeProfileId: '' };
  const several = { issueType: 'mixed', labels: ['invoices'], newLabel: null, workflow: create, classificationInstruction: '分到发票', importanceActionInstruction: '尽快回复', workflowInstruction: '交给专人', subjectHint: '' };
  const rule = { ...several, issueType: 'workflow', classificationInstruction: '', importanceActionInstruction: '' };
  const categories = { ...several, issueType: 'classification', workflow: { mode: 'keep' }, importanceActionInstruction: '', workflowInstruction: '' };
  it.each([
    ['several areas, a manager', several, ['p-me'], true],
    ['several areas, a manager who may give the rule to others', { ...several, workflow: { ...create, assigneeProfileId: 'p-li' } }, ['p-me', 'p-li'], true],
    ['a rule, a manager', rule, ['p-me'], true],
    ['a rule, a member', rule, [], false],
    ['the categories', categories, ['p-me'], true],
  ] as const)('the proposal as the chat gives it passes its own check: %s', (_n, raw, owners, creating) => {
    const p = readTeamProposal(raw, owners)!;
    expect(confirmProblem(p, creating, 'zh')).toBeNull();
    expect(confirmProblem(p, creating, 'en')).toBeNull();
  });
  it('presets the owner of a new rule to the first who may own it, keeping one the answer chose', () => {
    expect(readTeamProposal(several, ['p-me', 'p-li'])!.workflow).toEqual({ mode: 'create', name: '发票跟进', assigneeProfileId: 'p-me' });
    expect(readTeamProposal({ ...several, workflow: { ...create, assigneeProfileId: 'p-li' } }, ['p-me', 'p-li'])!.workflow).toMatchObject({ assigneeProfileId: 'p-li' });
    expect(readTeamProposal({ ...several, workflow: { ...create, assigneeProfileId: 'p-gone' } }, ['p-me'])!.workflow).toMatchObject({ assigneeProfileId: 'p-me' });
    expect(readTeamProposal(several)!.workflow).toMatchObject({ assigneeProfileId: '' });
  });

  it('sends a member\'s rule choice as keep', () => {
    const p = proposal({ workflow: { mode: 'add', ruleId: 'f1' } });
    expect(confirmBody('e1', p, false).workflow).toEqual({ mode: 'keep' });
    expect(confirmBody('e1', p, true).workflow).toEqual({ mode: 'add', ruleId: 'f1' });
  });
});

describe('quick answers', () => {
  const base = { mode: 'correction' as const, proposal: null, replies: [] as string[], started: false, lastAssistant: false };
  it.each([
    ['a proposal comes first', { ...base, proposal: proposal(), replies: ['x'], started: true, lastAssistant: true }, ['就按这个改', '再改一改']],
    ['then the answer\'s replies', { ...base, replies: ['分类打错了'], started: true, lastAssistant: true }, ['分类打错了']],
    ['the starters at the very start', base, ['分类不对', '重要性或处理判断不对', '规则不对', '多处不对']],
    ['after an assistant message', { ...base, started: true, lastAssistant: true }, ['生成修改方案']],
    ['structure mode has no starters', { ...base, mode: 'structure' as const }, []],
    ['a structure proposal never offers apply', { ...base, mode: 'structure' as const, proposal: proposal(), replies: ['合并吧'] }, ['合并吧']],
  ])('%s', (_n, s, want) => expect(quickAnswers(s, 'zh')).toEqual(want));
});

describe('labels after merges', () => {
  const merges = (...pairs: [string, string][]) => readOperations(pairs.map(([sourceKey, targetKey]) => ({ type: 'merge', sourceKey, targetKey })));
  const all = (ops: ReturnType<typeof merges>) => new Set(ops.map((o) => o.id));
  it.each([
    ['a chain A→B→C gives C', ['a'], merges(['a', 'b'], ['b', 'c']), ['c']],
    ['A↔B ends', ['a'], merges(['a', 'b'], ['b', 'a']), ['b']],
    ['a longer loop ends too', ['a', 'x'], merges(['a', 'b'], ['b', 'c'], ['c', 'a']), ['c', 'x']],
    ['two labels that meet are kept once', ['a', 'b'], merges(['a', 'b']), ['b']],
  ] as const)('%s', (_n, labels, ops, want) => expect(labelsAfterMerges(labels, ops, all(ops))).toEqual(want));
  it('leaves out merges that are not checked', () => {
    const ops = merges(['a', 'b'], ['b', 'c']);
    expect(labelsAfterMerges(['a'], ops, new Set([ops[0].id]))).toEqual(['b']);
  });
});

// The texts the program's tests read too (tests/feedback/blank_cases.json):
// what the program drops or refuses as blank, the checks here refuse, and
// nothing else.
describe('blank, as the program takes it', () => {
  const table = JSON.parse(readFileSync(new URL('../../../../tests/feedback/blank_cases.json', import.meta.url), 'utf8')) as {
    cases: { text: string; blank: boolean; what: string }[];
  };
  const INSTR = '请按问题类型分别填写要调整的内容；多处不对至少填写两项';
  it.each(table.cases.map((c) => [c.what, c] as const))('%s', (_what, c) => {
    expect(blank(c.text)).toBe(c.blank);
    expect(confirmProblem(proposal({ classificationInstruction: c.text }), false, 'zh')).toBe(c.blank ? INSTR : null);
    expect(confirmProblem(proposal({ issueType: 'importance_action', importanceActionInstruction: c.text }), false, 'zh')).toBe(c.blank ? INSTR : null);
    const labelled = { classificationInstruction: '按客户分' };
    expect(confirmProblem(proposal({ ...labelled, newLabel: { name: c.text, description: '样品寄送' } }), false, 'zh')).toBe(c.blank ? '新建分类要填写名称和分类判断规则' : null);
    expect(confirmProblem(proposal({ ...labelled, newLabel: { name: '样品', description: c.text } }), false, 'zh')).toBe(c.blank ? '新建分类要填写名称和分类判断规则' : null);
    const rule = proposal({ issueType: 'workflow', workflow: { mode: 'create', name: c.text, assigneeProfileId: 'p-me' }, workflowInstruction: '交给专人' });
    expect(confirmProblem(rule, true, 'zh')).toBe(c.blank ? '新建规则要填名称和负责人' : null);
  });
});
