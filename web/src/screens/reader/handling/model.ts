// What the handling card offers for one e-mail and how it talks about it:
// the buttons by handling state and workflow run, the reason line, the body
// of a state request, whether a sender already has a no-action rule, and the
// sender-rule run (rule, this e-mail, then the sender's e-mails in triage in
// bounded rounds). Pure functions and injected requests, so they are tested
// without a page.

import type { T } from '../../../frame/i18n';
import type { handlingTexts } from '../../../texts/handling';
import { Answer, errorOf } from '../../inbox/api';

export type HT = T<Extract<keyof typeof handlingTexts.zh, string>>;

/** Handling states in which the e-mail is still to be dealt with. */
export const ACTIVE_STATES: readonly string[] = ['triaging', 'open', 'snoozed'];
const OPEN_RUN = ['pending', 'assigned', 'in_progress'];
const FINISHED_RUN = ['resolved', 'done', 'cancelled'];

export const isActive = (state: string | null) => state !== null && ACTIVE_STATES.includes(state);

/** What the card needs to know of the e-mail and the user. */
export interface CardInput {
  state: string | null;
  /** The workflow run of the e-mail (alert run or mail workflow), if any. */
  run: { status: string | null; alertNo: string | null } | null;
  /** The AI suggests no action (no run, triaging, fyi or noise, medium or low importance). */
  suggestsNoAction: boolean;
  isOwner: boolean;
  isManager: boolean;
  /** The e-mail was merged into another one. */
  merged: boolean;
  teamSpace: boolean;
  firstLabel: string | null;
  senderAddress: string | null;
}

export type CardButton =
  | { kind: 'confirmNoAction' }
  | { kind: 'needsAction' }
  | { kind: 'markDone' }
  | { kind: 'noAction' }
  | { kind: 'reopen'; from: 'no_action' | 'done' }
  | { kind: 'closeRun'; alertNo: string }
  | { kind: 'reopenRun' }
  | { kind: 'more'; categoryRule: string | null; senderRule: boolean }
  | { kind: 'held' };

/** The card's buttons, in the order shown. */
export function cardButtons(c: CardInput): CardButton[] {
  const out: CardButton[] = [];
  const active = isActive(c.state);
  const status = c.run?.status ?? null;
  const open = !!c.run && status !== null && OPEN_RUN.includes(status);
  const finished = !!c.run && status !== null && FINISHED_RUN.includes(status);
  const mayRun = c.isOwner || c.isManager;
  if (c.suggestsNoAction) out.push({ kind: 'confirmNoAction' });
  if (!c.run && c.state === 'triaging') out.push({ kind: 'needsAction' });
  if (!c.run && active) out.push({ kind: 'markDone' });
  if (!c.run && active && !c.suggestsNoAction) out.push({ kind: 'noAction' });
  if (!c.run && (c.state === 'no_action' || c.state === 'done')) out.push({ kind: 'reopen', from: c.state });
  if (open && mayRun && !c.merged) out.push({ kind: 'closeRun', alertNo: c.run?.alertNo ?? '' });
  if (finished && mayRun) out.push({ kind: 'reopenRun' });
  const categoryRule = c.teamSpace && !c.run && active && c.isManager && c.firstLabel ? c.firstLabel : null;
  const senderRule = c.isManager && !c.run && !!c.senderAddress;
  if (categoryRule || senderRule) out.push({ kind: 'more', categoryRule, senderRule });
  if (open && !mayRun) out.push({ kind: 'held' });
  return out;
}

const PERSONAL_REASONS: Record<string, 'reason.platform' | 'reason.penalty' | 'reason.compliance'> = {
  '平台系统通知，不建工作流': 'reason.platform',
  '强制保护：有强制后果': 'reason.penalty',
  '强制保护：合规 / 安全类且有生效日': 'reason.compliance',
};

/** The state reason as the card shows it: three stored reasons read better in a personal space. */
export function reasonText(reason: string | null, personal: boolean, t: HT): string | null {
  if (!reason) return null;
  const key = personal ? PERSONAL_REASONS[reason] : undefined;
  return key ? t(key) : reason;
}

export type Scope = 'matter' | 'email';

/** The body of a state request: the reason trimmed and left out when empty, the scope only when the group offers one. */
export function stateBody(action: string, reason: string, scope: Scope | null): Record<string, unknown> {
  const body: Record<string, unknown> = { action };
  const r = reason.trim();
  if (r) body.reason = r;
  if (scope) body.scope = scope;
  return body;
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const norm = (s: string) => s.trim().toLowerCase();

/**
 * Whether the sender already has a no-action rule: an enabled rule that lists
 * the address (trimmed, any case) and has no domain, label or subject-keyword
 * condition narrowing it.
 */
export function hasSenderRule(rules: unknown, address: string): boolean {
  if (!Array.isArray(rules)) return false;
  const want = norm(address);
  if (!want) return false;
  return rules.some((r) => {
    if (!r || typeof r !== 'object') return false;
    const rule = r as Record<string, unknown>;
    if (rule.enabled === false) return false;
    const c = (rule.conditions && typeof rule.conditions === 'object' ? rule.conditions : {}) as Record<string, unknown>;
    if (texts(c.senderDomains).length || texts(c.labels).length || texts(c.subjectKeywords).length) return false;
    return texts(c.senderAddresses).some((a) => norm(a) === want);
  });
}

/** The sender's e-mails in triage: those AI suggests no action for, and those left to a person. */
export interface TriageCount {
  count: number;
  skipped: number;
}

export function readTriageCount(body: Record<string, unknown>): TriageCount {
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
  return { count: n(body.count), skipped: n(body.skipped) };
}

/** At most this many "confirm_sender" rounds follow one rule. */
export const CONFIRM_ROUNDS = 20;

export interface RuleRequests {
  createRule(): Promise<Answer>;
  markNoAction(): Promise<Answer>;
  confirmSender(): Promise<Answer>;
}

export interface RuleChoice {
  /** The e-mail is in an active state, so it is marked too. */
  active: boolean;
  /** It has a pending assignment that marking it cancels. */
  assigned: boolean;
  /** The box for the sender's e-mails in triage is ticked and there are some. */
  confirmTriage: boolean;
}

export interface RuleOutcome {
  /** The rule was not made: nothing else was sent. */
  failed: boolean;
  notice: string | null;
  error: string | null;
  marked: boolean;
  confirmed: number;
}

/**
 * Makes the rule, marks this e-mail, then confirms the sender's e-mails in
 * triage round by round until the server says there are no more, a round
 * confirms nothing or fails, or 20 rounds were sent.
 */
export async function runSenderRule(choice: RuleChoice, req: RuleRequests, t: HT): Promise<RuleOutcome> {
  const rule = await req.createRule();
  if (!rule.ok) return { failed: true, notice: null, error: errorOf(rule, t('rule.createFailed')), marked: false, confirmed: 0 };
  let error: string | null = null;
  let marked = false;
  if (choice.active) {
    const a = await req.markNoAction();
    if (a.ok) marked = true;
    else error = errorOf(a, t('rule.confirmFailed'));
  }
  let confirmed = 0;
  if (choice.confirmTriage) {
    for (let round = 0; round < CONFIRM_ROUNDS; round++) {
      const a = await req.confirmSender();
      if (!a.ok) {
        error ??= errorOf(a, t('rule.confirmFailed'));
        break;
      }
      const n = typeof a.body.succeeded === 'number' && a.body.succeeded > 0 ? Math.floor(a.body.succeeded) : 0;
      confirmed += n;
      if (a.body.more !== true || n === 0) break;
    }
  }
  let notice = rule.body.existed === true ? t('rule.existed') : t('rule.created');
  if (marked) notice += t('rule.marked') + (choice.assigned ? t('rule.cancelled') : '');
  if (confirmed > 0) notice += t('rule.confirmed', { e: confirmed });
  return { failed: false, notice, error, marked, confirmed };
}
