import { describe, expect, it } from 'vitest';
import { fill } from '../../../frame/i18n';
import { handlingTexts } from '../../../texts/handling';
import type { Answer } from '../../inbox/api';
import { CardInput, cardButtons, hasSenderRule, reasonText, RuleRequests, runSenderRule, stateBody } from './model';

const t = (k: keyof typeof handlingTexts.zh, v?: Record<string, string | number>) => fill(handlingTexts.zh[k], v);

const input = (over: Partial<CardInput> = {}): CardInput => ({
  state: 'open',
  run: null,
  suggestsNoAction: false,
  isOwner: false,
  isManager: false,
  merged: false,
  teamSpace: true,
  firstLabel: null,
  senderAddress: null,
  ...over,
});

const kinds = (c: CardInput) => cardButtons(c).map((b) => (b.kind === 'reopen' ? `reopen:${b.from}` : b.kind));

describe('handling card buttons', () => {
  it.each<[string, Partial<CardInput>, string[]]>([
    ['triaging with an AI no-action suggestion', { state: 'triaging', suggestsNoAction: true }, ['confirmNoAction', 'needsAction', 'markDone']],
    ['triaging without a suggestion', { state: 'triaging' }, ['needsAction', 'markDone', 'noAction']],
    ['open', { state: 'open' }, ['markDone', 'noAction']],
    ['snoozed', { state: 'snoozed' }, ['markDone', 'noAction']],
    ['no action', { state: 'no_action' }, ['reopen:no_action']],
    ['done', { state: 'done' }, ['reopen:done']],
    ['open run, owner', { run: { status: 'pending', alertNo: '7' }, isOwner: true }, ['closeRun']],
    ['open run, manager, merged e-mail', { run: { status: 'in_progress', alertNo: '7' }, isManager: true, merged: true }, []],
    ['open run, neither owner nor manager', { run: { status: 'assigned', alertNo: null } }, ['held']],
    ['finished run, manager', { state: 'done', run: { status: 'resolved', alertNo: '7' }, isManager: true }, ['reopenRun']],
    ['finished run, member', { state: 'done', run: { status: 'cancelled', alertNo: '7' } }, []],
    ['manager with a sender', { state: 'open', isManager: true, senderAddress: 'a@b.cn' }, ['markDone', 'noAction', 'more']],
    ['member with a sender and a label', { state: 'open', senderAddress: 'a@b.cn', firstLabel: 'orders' }, ['markDone', 'noAction']],
  ])('%s', (_name, over, want) => {
    expect(kinds(input(over))).toEqual(want);
  });

  it.each<[string, Partial<CardInput>, { categoryRule: string | null; senderRule: boolean } | null]>([
    ['team manager, active, labelled, with a sender', { isManager: true, firstLabel: 'orders', senderAddress: 'a@b.cn' }, { categoryRule: 'orders', senderRule: true }],
    ['personal space: no category rule', { isManager: true, teamSpace: false, firstLabel: 'orders', senderAddress: 'a@b.cn' }, { categoryRule: null, senderRule: true }],
    ['done e-mail: sender rule only', { state: 'done', isManager: true, firstLabel: 'orders', senderAddress: 'a@b.cn' }, { categoryRule: null, senderRule: true }],
    ['with a run: no menu', { run: { status: 'resolved', alertNo: null }, isManager: true, firstLabel: 'orders', senderAddress: 'a@b.cn' }, null],
  ])('more-actions menu: %s', (_name, over, want) => {
    const more = cardButtons(input(over)).find((b) => b.kind === 'more');
    expect(more ? { categoryRule: (more as { categoryRule: string | null }).categoryRule, senderRule: (more as { senderRule: boolean }).senderRule } : null).toEqual(want);
  });

  it('names the alert number in the close button', () => {
    expect(cardButtons(input({ run: { status: 'pending', alertNo: '12' }, isManager: true }))).toContainEqual({ kind: 'closeRun', alertNo: '12' });
  });
});

describe('reason line and request body', () => {
  it.each([
    ['平台系统通知，不建工作流', true, '平台系统通知'],
    ['强制保护：有强制后果', true, '邮件提到了下架、罚款等后果，已自动放进待办'],
    ['强制保护：合规 / 安全类且有生效日', true, '合规 / 安全类邮件且有生效日，已自动放进待办'],
    ['强制保护：有强制后果', false, '强制保护：有强制后果'],
    ['客户要求回电', true, '客户要求回电'],
  ])('%s (personal %s)', (reason, personal, want) => {
    expect(reasonText(reason, personal, t)).toBe(want);
  });

  it('trims the reason, leaves out an empty one and sends the scope only when chosen', () => {
    expect(stateBody('done', '  已回电  ', 'email')).toEqual({ action: 'done', reason: '已回电', scope: 'email' });
    expect(stateBody('no_action', '   ', null)).toEqual({ action: 'no_action' });
  });
});

describe('existing sender rule', () => {
  const rule = (conditions: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({ enabled: true, conditions, ...extra });
  it.each<[string, unknown[], boolean]>([
    ['the address alone, other case and blanks', [rule({ senderAddresses: [' News@Shop.CN '] })], true],
    ['a subject keyword narrows it', [rule({ senderAddresses: ['news@shop.cn'], subjectKeywords: ['促销'] })], false],
    ['a domain condition narrows it', [rule({ senderAddresses: ['news@shop.cn'], senderDomains: ['shop.cn'] })], false],
    ['a label condition narrows it', [rule({ senderAddresses: ['news@shop.cn'], labels: ['ads'] })], false],
    ['disabled', [rule({ senderAddresses: ['news@shop.cn'] }, { enabled: false })], false],
    ['enabled missing counts as enabled', [{ conditions: { senderAddresses: ['news@shop.cn'] } }], true],
    ['another sender', [rule({ senderAddresses: ['boss@shop.cn'] })], false],
  ])('%s', (_name, rules, want) => {
    expect(hasSenderRule(rules, 'news@shop.cn')).toBe(want);
  });
});

describe('sender rule run', () => {
  const ok = (body: Record<string, unknown> = {}): Answer => ({ ok: true, status: 200, body, json: true });
  const fail = (error?: string): Answer => ({ ok: false, status: 502, body: error ? { error } : {}, json: true });

  function requests(rule: Answer, mark: Answer, rounds: Answer[] | ((n: number) => Answer)) {
    const sent: string[] = [];
    let n = 0;
    const req: RuleRequests = {
      createRule: async () => (sent.push('rule'), rule),
      markNoAction: async () => (sent.push('no_action'), mark),
      confirmSender: async () => {
        sent.push('confirm_sender');
        const a = typeof rounds === 'function' ? rounds(n) : (rounds[n] ?? ok({ succeeded: 0, more: false }));
        n++;
        return a;
      },
    };
    return { req, sent };
  }
  const rounds = (sent: string[]) => sent.filter((s) => s === 'confirm_sender').length;

  it('marks an active e-mail, adds up the rounds until more is false, and says so', async () => {
    const { req, sent } = requests(ok({ existed: false }), ok(), [ok({ succeeded: 50, more: true }), ok({ succeeded: 7, more: false })]);
    const r = await runSenderRule({ active: true, assigned: true, confirmTriage: true }, req, t);
    expect(sent).toEqual(['rule', 'no_action', 'confirm_sender', 'confirm_sender']);
    expect(r.notice).toBe('已建规则：以后这个发件人的邮件都自动无需处理，这封已标为无需处理、派单已取消，已确认待判定里的 57 封');
    expect(r.error).toBeNull();
  });

  it('sends no "no_action" for an e-mail that is already done', async () => {
    const { req, sent } = requests(ok({ existed: true }), ok(), []);
    const r = await runSenderRule({ active: false, assigned: false, confirmTriage: false }, req, t);
    expect(sent).toEqual(['rule']);
    expect(r.notice).toBe('这个发件人已经有自动无需处理的规则');
  });

  it('stops after 20 rounds while the server keeps saying there are more', async () => {
    const { req, sent } = requests(ok(), ok(), () => ok({ succeeded: 1, more: true }));
    const r = await runSenderRule({ active: false, assigned: false, confirmTriage: true }, req, t);
    expect(rounds(sent)).toBe(20);
    expect(r.confirmed).toBe(20);
  });

  it.each<[string, Answer[], number, string | null]>([
    ['a round that confirms nothing ends the run', [ok({ succeeded: 3, more: true }), ok({ succeeded: 0, more: true })], 2, null],
    ['a failed round ends the run with its error', [ok({ succeeded: 3, more: true }), fail('服务忙')], 2, '服务忙'],
    ['a failed round without error text gets the fallback', [fail()], 1, '确认待判定邮件失败'],
  ])('%s', async (_name, answers, want, error) => {
    const { req, sent } = requests(ok(), ok(), answers);
    const r = await runSenderRule({ active: false, assigned: false, confirmTriage: true }, req, t);
    expect(rounds(sent)).toBe(want);
    expect(r.error).toBe(error);
  });

  it('a failed rule stops everything; a failed mark is kept as the error while the rounds still run', async () => {
    const first = requests(fail(), ok(), []);
    const r1 = await runSenderRule({ active: true, assigned: false, confirmTriage: true }, first.req, t);
    expect([first.sent, r1.failed, r1.error]).toEqual([['rule'], true, '建规则失败']);

    const second = requests(ok(), fail('状态冲突'), [ok({ succeeded: 2, more: false })]);
    const r2 = await runSenderRule({ active: true, assigned: false, confirmTriage: true }, second.req, t);
    expect(r2.error).toBe('状态冲突');
    expect(r2.notice).toBe('已建规则：以后这个发件人的邮件都自动无需处理，已确认待判定里的 2 封');
  });
});
