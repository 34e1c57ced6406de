import { describe, expect, it } from 'vitest';
import { canApply, canTry, fingerprint, isStale, openingOf, Proposal, proposalBody, readProposal, readTrial } from './worksChat';

const handling = (extra: Record<string, unknown> = {}) =>
  readProposal({ issue: 'handling', handling: 'skip', rule: '促销邮件不用处理', scope: 'domain', senderDomain: 'shop.example', conflicts: [2], baseVersionId: 'v1', ...extra })!;
const label = (extra: Record<string, unknown> = {}) =>
  readProposal({ issue: 'label', labels: ['orders'], rewrites: [{ labelKey: 'orders', description: '客户下单', original: '订单' }], noFit: false, ...extra })!;
const tried = (p: Proposal, n: number) => readTrial(fingerprint(p), { conclusion: { tried: n, changed: 1, failed: 0, sentence: 's' }, samples: [] });

describe('opening conversations', () => {
  it.each([
    [{ kind: 'skip', workTitle: '付款申请' }, '你把『付款申请』标成了不处理。以后这类邮件也不用处理吗？', '以后这类邮件都不用处理'],
    [{ kind: 'skip' }, '你把这封标成了无需处理。以后这类邮件也不用处理吗？', '以后这类邮件都不用处理'],
    [{ kind: 'handle' }, '你把这封改成了需要处理。以后这类邮件也要处理吗？', '以后这类邮件都要处理'],
    [{ kind: 'label', from: ['订单', '发票'], to: ['报价'] }, '你把这封从『订单、发票』改到了『报价』。以后同类邮件也这样分吗？', '是的，以后同类邮件也这样分'],
    [{ kind: 'label', from: [], to: ['报价'] }, '你把这封分到了『报价』。以后同类邮件也这样分吗？', '是的，以后同类邮件也这样分'],
  ] as const)('%j', (intent, assistant, user) => {
    expect(openingOf(intent, 'zh')).toEqual([
      { role: 'assistant', content: assistant },
      { role: 'user', content: user },
    ]);
  });
  it('opens empty without an intent', () => expect(openingOf(null, 'zh')).toEqual([]));
});

describe('trial fingerprint and what can be tried', () => {
  it.each([
    ['a handling rule', handling(), true],
    ['a blank rule', handling({ rule: '   ' }), false],
    ['labels with a changed rewrite', label(), true],
    ['no label', label({ labels: [] }), false],
    ['no fit', label({ noFit: true }), false],
    ['a rewrite equal to its original', label({ rewrites: [{ labelKey: 'orders', description: ' 订单 ', original: '订单' }] }), false],
    ['a blank rewrite', label({ rewrites: [{ labelKey: 'orders', description: ' ', original: '订单' }] }), false],
  ])('%s → %s', (_n, p, want) => expect(canTry(p)).toBe(want));

  it('ignores blanks around the rule but not a change of handling, scope or rule', () => {
    const p = handling() as Extract<Proposal, { issue: 'handling' }>;
    expect(fingerprint({ ...p, rule: ` ${p.rule} ` })).toBe(fingerprint(p));
    for (const q of [{ ...p, handling: 'handle' as const }, { ...p, scope: 'any' as const }, { ...p, rule: p.rule + '。' }, { ...p, conflicts: [] }]) expect(fingerprint(q)).not.toBe(fingerprint(p));
  });

  it('keeps label keys in any order, and tells a rewrite that is no longer chosen', () => {
    const p = label({ labels: ['a', 'b'] }) as Extract<Proposal, { issue: 'label' }>;
    expect(fingerprint({ ...p, labels: ['b', 'a'] })).toBe(fingerprint(p));
    expect(fingerprint({ ...p, rewrites: p.rewrites.map((r) => ({ ...r, chosen: false })) })).not.toBe(fingerprint(p));
  });

  it.each([
    ['its own trial that tried mail', (p: Proposal) => [p, tried(p, 2), false], true],
    ['a trial that tried nothing', (p: Proposal) => [p, tried(p, 0), false], false],
    ['no trial', (p: Proposal) => [p, null, false], false],
    ['while busy', (p: Proposal) => [p, tried(p, 2), true], false],
    ['the rule edited after the trial', (p: Proposal) => [{ ...p, rule: '改了' } as Proposal, tried(p, 2), false], false],
  ] as const)('apply with %s → %s', (_n, make, want) => {
    const [p, trial, busy] = make(handling());
    expect(canApply(p as Proposal, trial as ReturnType<typeof tried> | null, busy as boolean)).toBe(want);
  });

  it('calls an edited proposal stale', () => {
    const p = handling() as Extract<Proposal, { issue: 'handling' }>;
    expect(isStale({ ...p, rule: 'x' }, tried(p, 1))).toBe(true);
    expect(isStale(p, tried(p, 1))).toBe(false);
  });
});

describe('proposal editing', () => {
  it('sends back only the chosen rewrites of labels chosen now or before, and the members it does not edit', () => {
    const p = label({
      labels: ['orders'],
      rewrites: [
        { labelKey: 'orders', description: '新', original: '旧' },
        { labelKey: 'quotes', description: '新2', original: '旧2' },
        { labelKey: 'other', description: '新3', original: '旧3' },
      ],
    });
    expect(proposalBody(p, ['quotes'])).toEqual({
      issue: 'label',
      labels: ['orders'],
      rewrites: [
        { labelKey: 'orders', description: '新', original: '旧' },
        { labelKey: 'quotes', description: '新2', original: '旧2' },
      ],
      noFit: false,
    });
    expect(proposalBody(handling(), [])).toMatchObject({ baseVersionId: 'v1', senderDomain: 'shop.example', conflicts: [2] });
  });
});
