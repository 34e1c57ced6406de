import { describe, expect, it } from 'vitest';
import { createApiFetch } from './request';
import {
  covers,
  EmailMatch,
  estimateOf,
  outcome,
  parentsOf,
  previewOf,
  rankedOutcome,
  reshapeWorkflowAnswer,
  rewriteWorkflowAnswer,
  rivalsOf,
  WorkflowMatch,
} from './workflowMatch';

const catalog = [
  { key: 'cust', parentKey: null },
  { key: 'cust.vip', parentKey: 'cust' },
  { key: 'bill', parentKey: null },
];
const parents = parentsOf(catalog);

function mail(over: Partial<EmailMatch> = {}): EmailMatch {
  return { id: 'e1', labels: ['cust'], actionType: 'reply_required', importance: 'high', pending: false, ...over };
}
function flow(over: Partial<WorkflowMatch> = {}): WorkflowMatch {
  return { id: 'w', name: 'W', enabled: true, priority: 10, labelKeys: ['cust'], ...over };
}

describe('label coverage through the direct parent', () => {
  it.each([
    ['a child label is covered by its parent workflow', ['cust'], ['cust.vip'], true],
    ['a parent label is not covered by a child workflow', ['cust.vip'], ['cust'], false],
    ['the label itself', ['bill'], ['bill'], true],
    ['no keys cover nothing', [], ['cust'], false],
    ['an unknown label without parent', ['cust'], ['other'], false],
  ])('%s', (_n, keys, labels, want) => {
    expect(covers(keys, labels, parents)).toBe(want);
  });
});

describe('the outcome of one workflow for one e-mail', () => {
  it.each([
    ['paused', flow({ enabled: false }), mail(), false, false, '工作流已暂停'],
    ['not covered', flow({ labelKeys: ['bill'] }), mail(), false, false, '类型未勾选'],
    ['a draft without labels', flow({ labelKeys: [] }), mail(), false, false, '类型未勾选'],
    ['pending', flow(), mail({ pending: true }), true, false, 'AI 还没判断完'],
    ['no action type', flow(), mail({ actionType: null }), true, false, 'AI 还没给出处理判断'],
    ['empty action type', flow(), mail({ actionType: '' }), true, false, 'AI 还没给出处理判断'],
    ['noise', flow(), mail({ actionType: 'noise' }), true, false, 'AI 判断为无关信息'],
    ['fyi', flow(), mail({ actionType: 'fyi' }), true, false, 'AI 判断只是通知，不需要人处理'],
    ['reply required', flow(), mail(), true, true, ''],
    ['action required', flow(), mail({ actionType: 'action_required' }), true, true, ''],
    ['another type', flow(), mail({ actionType: 'archive' }), true, false, '处理类型不进入工作流'],
  ])('%s', (_n, w, e, candidate, taken, reason) => {
    expect(outcome(w, e, parents)).toEqual({ candidate, in: taken, reason });
  });

  it('a workflow that takes it first wins over every later rule', () => {
    const x = flow({ id: 'x', name: '客户组' });
    expect(outcome(flow(), mail({ pending: true }), parents, x)).toEqual({
      candidate: true,
      in: false,
      reason: '交给已有工作流「客户组」',
      lostToId: 'x',
      lostToName: '客户组',
    });
  });
});

describe('ranking against the team’s other workflows', () => {
  // 阿 (ā) sorts before 张 (zhāng) by pinyin, though its code point is larger.
  const early = flow({ id: 'a', name: '阿里组', priority: 5 });
  const late = flow({ id: 'z', name: '张三组', priority: 5 });

  it('equal priorities: the name that sorts first in Chinese wins', () => {
    expect('阿' > '张').toBe(true);
    const rivals = rivalsOf(late, [early]);
    expect(rankedOutcome(late, mail(), rivals, parents).lostToName).toBe('阿里组');
    expect(rankedOutcome(early, mail(), rivalsOf(early, [late]), parents).in).toBe(true);
  });

  it.each([
    ['a lower priority number wins', flow({ id: 'x', name: 'X', priority: 1 }), 'X'],
    ['a higher priority number never wins', flow({ id: 'x', name: 'X', priority: 20 }), undefined],
    ['a paused rival never wins', flow({ id: 'x', name: 'X', priority: 1, enabled: false }), undefined],
    ['a rival that does not take the mail never wins', flow({ id: 'x', name: 'X', priority: 1, labelKeys: ['bill'] }), undefined],
    ['the stored self of the draft never competes', flow({ id: 'w', name: 'old W', priority: 1 }), undefined],
  ])('%s', (_n, rival, lostTo) => {
    const draft = flow();
    expect(rankedOutcome(draft, mail(), rivalsOf(draft, [rival]), parents).lostToName).toBe(lostTo);
  });

  it('a child label workflow loses child mail to a parent workflow ranked first, not the reverse', () => {
    const parentFlow = flow({ id: 'p', name: '客户', priority: 0, labelKeys: ['cust'] });
    const childFlow = flow({ id: 'c', name: '大客户', priority: 1, labelKeys: ['cust.vip'] });
    const vipMail = mail({ labels: ['cust.vip'] });
    const topMail = mail({ labels: ['cust'] });
    expect(rankedOutcome(childFlow, vipMail, rivalsOf(childFlow, [parentFlow]), parents).lostToName).toBe('客户');
    expect(rankedOutcome(parentFlow, topMail, rivalsOf(parentFlow, [childFlow]), parents).in).toBe(true);
  });
});

describe('the preview answer', () => {
  it('keeps covered mail only, split into in and out, with stats', () => {
    const rival = flow({ id: 'x', name: 'X', priority: 1, labelKeys: ['bill'] });
    const emails = [
      mail({ id: 1, subject: 'a' }),
      mail({ id: 2, labels: ['bill'] }),
      mail({ id: 3, labels: ['cust', 'bill'] }),
      mail({ id: 4, actionType: 'fyi' }),
    ];
    const p = previewOf(30, { draft: flow(), workflows: [rival], emails, catalog });
    expect(p.days).toBe(30);
    expect(p.stats).toEqual({ in: 1, out: 2, all: 3 });
    expect(p.all.map((r) => [r.id, r.in, r.reason, r.lostToName])).toEqual([
      [1, true, '', null],
      [3, false, '交给已有工作流「X」', 'X'],
      [4, false, 'AI 判断只是通知，不需要人处理', null],
    ]);
    expect(p.all[0].subject).toBe('a');
  });

  it('a paused draft lists its covered mail, none taken', () => {
    const p = previewOf(30, { draft: flow({ enabled: false }), workflows: [], emails: [mail(), mail({ labels: ['bill'] })], catalog });
    expect(p.stats).toEqual({ in: 0, out: 1, all: 1 });
    expect(p.out[0].reason).toBe('工作流已暂停');
    expect(p.out[0].candidate).toBe(true);
  });

  it('a draft without labels lists nothing', () => {
    expect(previewOf(0, { draft: flow({ labelKeys: [] }), workflows: [], emails: [mail()], catalog }).stats.all).toBe(0);
  });
});

describe('the suggestion estimate', () => {
  it('counts taken mail and the top three it loses to, ties in first-met order', () => {
    const rivals = ['A', 'B', 'C', 'D'].map((n, i) =>
      flow({ id: n, name: n, priority: 1, labelKeys: [`l${i}`] }),
    );
    const emails = [
      mail({ labels: ['cust'] }),
      mail({ labels: ['cust', 'l3'] }),
      mail({ labels: ['cust', 'l1'] }),
      mail({ labels: ['cust', 'l0'] }),
      mail({ labels: ['cust', 'l0'] }),
      mail({ labels: ['cust', 'l2'] }),
      mail({ labels: ['l1'] }),
    ];
    const e = estimateOf({ days: 30, draft: flow({ id: undefined, enabled: undefined }), workflows: rivals, emails, catalog });
    expect(e).toEqual({
      days: 30,
      in: 1,
      lost: [
        { name: 'A', count: 2 },
        { name: 'D', count: 1 },
        { name: 'B', count: 1 },
      ],
    });
  });

  it('ranks the suggestion as "draft": a stored workflow with another id competes', () => {
    const stored = flow({ id: 'draft-stored', name: 'S', priority: 1 });
    expect(estimateOf({ days: 30, draft: flow({ id: 'x' }), workflows: [stored], emails: [mail()], catalog }).lost).toEqual([
      { name: 'S', count: 1 },
    ]);
  });
});

describe('answer reshaping', () => {
  const matching = { days: 30, draft: flow(), workflows: [], emails: [mail()], catalog };

  it.each([
    ['the list drops matching and sorts members', 'GET', '/api/mail-workflows?view=labels',
      { workflows: [], members: [{ name: '张三' }, { name: '阿四' }], matching },
      { workflows: [], members: [{ name: '阿四' }, { name: '张三' }] }],
    ['the suggestion gets its estimate', 'POST', '/api/mail-workflows/suggest',
      { reply: 'ok', suggestion: { name: 'W' }, matching },
      { reply: 'ok', suggestion: { name: 'W' }, estimate: { days: 30, in: 1, lost: [] } }],
  ])('%s', (_n, method, path, body, want) => {
    expect(reshapeWorkflowAnswer(method, path, body)).toEqual(want);
  });

  it.each([
    ['an answer without matching', 'GET', '/api/mail-workflows', { workflows: [] }],
    ['another route', 'GET', '/api/mail-workflows/x/runs', { matching }],
    ['a list of answers', 'GET', '/api/mail-workflows', [matching]],
  ])('%s passes unchanged', (_n, method, path, body) => {
    expect(reshapeWorkflowAnswer(method, path, body)).toBeNull();
  });

  it('through the request wrapper, after the cache: status and headers kept, failures untouched', async () => {
    const answers = [
      new Response(JSON.stringify({ days: 60, matching }), { status: 200, headers: { 'x-tidepost-owner': 'o1' } }),
      new Response(JSON.stringify({ error: 'no', matching }), { status: 400 }),
    ];
    const f = createApiFetch({
      rawFetch: async () => answers.shift()!,
      base: '',
      lang: () => 'zh',
      location: { protocol: 'http:', host: 'h', pathname: '/', search: '', assign: () => {} },
      rewriters: () => [rewriteWorkflowAnswer],
    });
    const ok = await f('/api/mail-workflows/preview', { method: 'POST', body: '{}' });
    expect(ok.status).toBe(200);
    expect(ok.headers.get('x-tidepost-owner')).toBe('o1');
    expect(await ok.json()).toMatchObject({ days: 60, stats: { in: 1, out: 0, all: 1 } });
    const failed = await f('/api/mail-workflows/preview', { method: 'POST', body: '{}' });
    expect((await failed.json()).matching).toBeDefined();
  });
});
