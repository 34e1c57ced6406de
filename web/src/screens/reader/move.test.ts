import { describe, expect, it } from 'vitest';
import { fill } from '../../frame/i18n';
import { readerTexts } from '../../texts/reader';
import { readDetail, EmailDetail } from './detail';
import { closableHere, groupOf, moveTargets, RT } from './move';

const t: RT = (k, v) => fill(readerTexts.zh[k], v);

type Raw = Record<string, unknown>;
function detail({ item = {}, related = [] as Raw[], run = null as Raw | null, work = null as Raw | null, perm = {} as Raw } = {}): EmailDetail {
  const d = readDetail({
    item: { id: 'e1', subject: 's', handlingState: 'open', ...item },
    relatedEmails: related.map((r, i) => ({ id: `r${i}`, handlingState: 'done', ...r })),
    run,
    work,
    permissions: { canAct: true, canManageTeam: false, isOwner: false, ...perm },
  });
  if (!d) throw new Error('no detail');
  return d;
}

/** The menu as [action, marked current, blocked reason or hint]. */
const menu = (d: EmailDetail) => moveTargets(d, t).map((m) => [m.action, m.current, m.blocked ?? (m.hint ? 'hint:' + m.hint : null)]);

const pending = (runId = 'w1') => ({ runId, runType: 'assignment', status: 'pending' });

describe('move menu targets', () => {
  it.each([
    ['no run, open', detail(), [['triage', false, null], ['reopen', true, null], ['no_action', false, null], ['done', false, null]]],
    [
      'open run with an alert number',
      detail({ item: { handlingState: 'triaging' }, run: { id: 'r', status: 'pending', alert_no: 'A-7' } }),
      [
        ['triage', true, '这封邮件在工作流 A-7里，不能移回待判定'],
        ['reopen', false, null],
        ['no_action', false, '挂着在途工作流 A-7，请先在下方处理栏关闭工作流'],
        ['done', false, '挂着工作流 A-7，请在下方处理栏写处理说明后关闭'],
      ],
    ],
    [
      'resolved run, member',
      detail({ item: { handlingState: 'done' }, run: { id: 'r', status: 'resolved' } }),
      [
        ['triage', false, '这封邮件在工作流里，不能移回待判定'],
        ['reopen', false, '只有负责人或管理员可以重新打开工作流'],
        ['no_action', false, null],
        ['done', true, null],
      ],
    ],
    [
      'cancelled run, manager',
      detail({ item: { handlingState: 'no_action' }, run: { id: 'r', status: 'cancelled' }, perm: { canManageTeam: true } }),
      [
        ['triage', false, '这封邮件在工作流里，不能移回待判定'],
        ['reopen', false, 'hint:重新打开工作流'],
        ['no_action', true, null],
        ['done', false, null],
      ],
    ],
    ['done mail workflow, owner', detail({ item: { handlingState: 'done', mailWorkflow: { runId: 'w', status: 'done' } }, perm: { isOwner: true } }), [
      ['triage', false, '这封邮件在工作流里，不能移回待判定'],
      ['reopen', false, 'hint:重新打开工作流'],
      ['no_action', false, null],
      ['done', true, null],
    ]],
    [
      'done e-mail in a conversation whose other e-mail is open: reopen stays free',
      detail({ item: { handlingState: 'done', conversation: { id: 'c' } }, related: [{ handlingState: 'open' }] }),
      [
        ['triage', false, null],
        ['reopen', false, null],
        ['no_action', false, '这组往来邮件有 2 封，请在下方处理栏选择整组还是只这一封'],
        ['done', true, '这组往来邮件有 2 封，请在下方处理栏选择整组还是只这一封'],
      ],
    ],
    [
      'snoozed e-mail of a multi-e-mail work to do',
      detail({ item: { handlingState: 'snoozed' }, work: { status: 'todo', emailCount: 3 } }),
      [
        ['triage', false, null],
        ['reopen', true, null],
        ['no_action', false, '这件事有 3 封邮件，请在下方处理栏选择整件事还是只这一封'],
        ['done', false, '这件事有 3 封邮件，请在下方处理栏选择整件事还是只这一封'],
      ],
    ],
  ])('%s', (_name, d, want) => {
    expect(menu(d)).toEqual(want);
  });
});

describe('the group an e-mail is closed with', () => {
  it.each([
    ['a work to do with more than one e-mail', detail({ work: { status: 'todo', emailCount: 2 } }), { kind: 'matter', count: 2 }],
    ['a finished work hides the conversation', detail({ work: { status: 'done', emailCount: 4 }, item: { conversation: { id: 'c' } }, related: [{ handlingState: 'open' }] }), null],
    ['a work of one e-mail', detail({ work: { status: 'todo', emailCount: 1 } }), null],
    ['alone', detail({ item: { mailWorkflow: pending() } }), null],
    ['own pending assignment run', detail({ item: { mailWorkflow: pending() }, related: [{}] }), { kind: 'matter', count: 2 }],
    ['an urgent notice run is no matter', detail({ item: { mailWorkflow: { ...pending(), runType: 'urgent_notice' } }, related: [{}, {}] }), null],
    [
      "the conversation's run found among the related e-mails",
      detail({ item: { conversation: { id: 'c', runId: 'w9' } }, related: [{ mailWorkflow: pending('w9') }, {}] }),
      { kind: 'matter', count: 3 },
    ],
    ["another run's e-mail does not count", detail({ item: { conversation: { id: 'c', runId: 'w9' } }, related: [{ mailWorkflow: pending('w8') }] }), null],
    ['conversation with an e-mail to triage', detail({ item: { conversation: { id: 'c' } }, related: [{ handlingState: 'triaging' }, {}] }), { kind: 'conversation', count: 3 }],
    ['conversation whose others are all closed', detail({ item: { conversation: { id: 'c' } }, related: [{ handlingState: 'no_action' }, {}] }), null],
  ])('%s', (_name, d, want) => {
    expect(groupOf(d)).toEqual(want);
  });

  it('closing from the bottom bar needs the right to act, no run, not done and no group', () => {
    expect(closableHere(detail())).toBe(true);
    expect(closableHere(detail({ perm: { canAct: false } }))).toBe(false);
    expect(closableHere(detail({ item: { handlingState: 'done' } }))).toBe(false);
    expect(closableHere(detail({ run: { id: 'r', status: 'resolved' } }))).toBe(false);
    expect(closableHere(detail({ item: { conversation: { id: 'c' } }, related: [{ handlingState: 'open' }] }))).toBe(false);
  });
});
