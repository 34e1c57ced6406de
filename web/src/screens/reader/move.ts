// What the reader's move menu offers for one e-mail: the four inbox tabs in
// order, the current one marked, and each target blocked with its reason when
// a workflow run or a group of e-mails means it must be handled in the
// handling card instead. Pure functions over the detail and the text table.

import type { T } from '../../frame/i18n';
import type { readerTexts } from '../../texts/reader';
import { actionForState, HandlingAction, MOVE_TARGETS } from '../inbox/api';
import type { DetailItem, EmailDetail } from './detail';

export type RT = T<Extract<keyof typeof readerTexts.zh, string>>;

/** Run statuses of a run still being worked on. */
const OPEN_RUN = new Set(['pending', 'assigned', 'in_progress']);
/** Run statuses of a run that ended. */
const ENDED_RUN = new Set(['resolved', 'done', 'cancelled']);
/** Handling states of an e-mail still to be dealt with. */
const ACTIVE_STATE = new Set(['triaging', 'open', 'snoozed']);

export interface RunInfo {
  status: string | null;
  alertNo: string | null;
}

/** The workflow run the e-mail is in, if any: the detail's run, else the alert run, else the mail workflow. */
export function runOf(d: EmailDetail): RunInfo | null {
  if (d.run) return { status: d.run.status, alertNo: d.run.alertNo };
  const w = d.item.workflow;
  if (w) return { status: w.status ?? null, alertNo: w.alertNo == null || w.alertNo === '' ? null : String(w.alertNo) };
  const m = d.item.mailWorkflow;
  if (m) return { status: m.status, alertNo: null };
  return null;
}

export type Group = { kind: 'matter' | 'conversation'; count: number };

const pendingAssignment = (i: DetailItem, runId?: string) =>
  !!i.mailWorkflow &&
  i.mailWorkflow.runType === 'assignment' &&
  i.mailWorkflow.status === 'pending' &&
  (runId === undefined || i.mailWorkflow.runId === runId);

/**
 * The group of e-mails that must be closed together or chosen between in the
 * handling card. The related e-mails are the other e-mails of the group, so
 * the group counts them and the e-mail itself.
 */
export function groupOf(d: EmailDetail): Group | null {
  if (d.work) return d.work.status === 'todo' && d.work.emailCount > 1 ? { kind: 'matter', count: d.work.emailCount } : null;
  const count = d.relatedEmails.length + 1;
  if (count < 2) return null;
  if (pendingAssignment(d.item)) return { kind: 'matter', count };
  const convRun = d.item.conversation?.runId;
  if (convRun && d.relatedEmails.some((r) => pendingAssignment(r, convRun))) return { kind: 'matter', count };
  if (d.item.conversation && d.relatedEmails.some((r) => r.handlingState !== null && ACTIVE_STATE.has(r.handlingState)))
    return { kind: 'conversation', count };
  return null;
}

export interface MoveTarget {
  action: HandlingAction;
  label: string;
  current: boolean;
  /** Why the target cannot be chosen (null when it can). */
  blocked: string | null;
  /** A note shown under a target that can be chosen. */
  hint: string | null;
}

/** The move menu's targets for the detail, in menu order. */
export function moveTargets(d: EmailDetail, t: RT): MoveTarget[] {
  const current = actionForState(d.item.handlingState);
  const run = runOf(d);
  const e = run ? (run.alertNo ? `${t('workflow')} ${run.alertNo}` : t('workflow')) : '';
  const open = !!run && run.status !== null && OPEN_RUN.has(run.status);
  const ended = !!run && run.status !== null && ENDED_RUN.has(run.status);
  const mayReopen = d.permissions.isOwner || d.permissions.canManageTeam;
  const group = groupOf(d);
  const groupReason = group ? t(group.kind === 'matter' ? 'block.matter' : 'block.conversation', { e: group.count }) : null;
  return MOVE_TARGETS.map((action) => {
    let blocked: string | null = null;
    let hint: string | null = null;
    if (action === 'triage' && run) blocked = t('block.triage', { e });
    if (action === 'reopen' && ended) {
      if (mayReopen) hint = t('hint.reopen', { e });
      else blocked = t('block.reopen', { e });
    }
    if (action === 'no_action') blocked = open ? t('block.noActionRun', { e }) : groupReason;
    if (action === 'done') blocked = open ? t('block.doneRun', { e }) : groupReason;
    return { action, label: t(`move.${action}`), current: action === current, blocked, hint };
  });
}

/** Whether the e-mail can be closed right here (the narrow bottom bar's "done"). */
export function closableHere(d: EmailDetail): boolean {
  return d.permissions.canAct && !runOf(d) && d.item.handlingState !== 'done' && !groupOf(d);
}
