// What one row of the list says besides subject and sender: the received
// time, the hint line under it, the run line and the progress of an
// assignment run. Pure functions over an item and the text table.

import type { T } from '../../frame/i18n';
import type { Lang } from '../../frame/lang';
import type { inboxTexts } from '../../texts/inbox';
import { isSuggestion, Item } from './model';

export type IT = T<Extract<keyof typeof inboxTexts.zh, string>>;

const LOCALE: Record<Lang, string> = { zh: 'zh-CN', en: 'en-US' };

/** Time of day for today, month and day this year, the full date otherwise. */
export function receivedText(iso: string | null, now: Date, lang: Lang): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const loc = LOCALE[lang];
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString(loc, { hour: '2-digit', minute: '2-digit', hour12: false });
  if (d.getFullYear() === now.getFullYear()) return d.toLocaleDateString(loc, { month: 'numeric', day: 'numeric' });
  return d.toLocaleDateString(loc, { year: 'numeric', month: 'numeric', day: 'numeric' });
}

export function dateTimeText(iso: string | null, lang: Lang): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString(LOCALE[lang], { year: 'numeric', month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false });
}

export interface Hint {
  text: string;
  /** The suggestion hint carries a confirm button. */
  confirm: boolean;
}

const actionTypeText = (type: string | null, t: IT) =>
  type === 'fyi' ? t('actionType.fyi') : type === 'noise' ? t('actionType.noise') : (type ?? '');

/** The hint line under a row, or null. */
export function hintLine(item: Item, t: IT, lang: Lang): Hint | null {
  if (item.historyArchived) return { text: t('hint.archived'), confirm: false };
  if (isSuggestion(item)) return { text: t('hint.suggested', { type: actionTypeText(item.ai.actionType, t) }), confirm: true };
  if (
    item.handlingState === 'triaging' &&
    (item.ai.actionType === 'fyi' || item.ai.actionType === 'noise') &&
    (item.importance === 'urgent' || item.importance === 'high')
  ) {
    return { text: t('hint.important'), confirm: false };
  }
  if (item.stateReason) return { text: item.stateReason, confirm: false };
  if (item.snoozeUntil && item.handlingState === 'snoozed') return { text: t('hint.snoozed', { time: dateTimeText(item.snoozeUntil, lang) }), confirm: false };
  return null;
}

/** The line naming the e-mail's run, or its mailbox when the space has several. */
export function runLine(item: Item, t: IT, severalMailboxes: boolean): string | null {
  const mw = item.mailWorkflow;
  if (mw) return [mw.name, mw.assignee].filter(Boolean).join(' · ');
  const run = item.workflow;
  if (run) {
    const no = run.alertNo !== null && run.alertNo !== undefined && run.alertNo !== '' ? `#${run.alertNo}` : t('run.workflow');
    const owner = run.owner || (run.status === 'push_only' ? t('run.pushOnly') : t('run.unassigned'));
    return [no, run.flowName, owner].filter(Boolean).join(' · ');
  }
  if (severalMailboxes && item.mailboxEmail) return t('row.mailbox', { mailbox: item.mailboxEmail });
  return null;
}

/** The progress of an assignment run: the step line and the nudge line below it. */
export function progressLines(item: Item, t: IT): [string, string] | null {
  const mw = item.mailWorkflow;
  if (!mw || mw.runType !== 'assignment') return null;
  const steps = [t('progress.dispatched')];
  const overdue = typeof mw.overdueMs === 'number' && mw.overdueMs > 0;
  const hours = (ms: number) => Math.max(1, Math.round(ms / 3_600_000));
  if (mw.status === 'done') steps.push(t('progress.done'));
  else if (mw.status === 'cancelled') steps.push(t('progress.cancelled'));
  else if (overdue) steps.push(`${t('progress.overdue')} ${t('progress.overdueBy', { n: hours(mw.overdueMs!) })}`);
  else {
    const left = mw.deadlineAt ? new Date(mw.deadlineAt).getTime() - Date.now() : NaN;
    steps.push(Number.isFinite(left) ? `${t('progress.pending')} ${t('progress.left', { n: hours(left) })}` : t('progress.pending'));
  }
  const nudges = [t('progress.nudges', { n: mw.nudgeCount ?? 0 }), mw.groupEscalatedAt ? t('progress.escalated') : t('progress.notEscalated')];
  return [steps.join(' → '), nudges.join(' · ')];
}

/** The line of text under the subject: the AI summary, else the preview. */
export function previewLine(item: Item, t: IT, related: boolean): string {
  return item.ai.summary || item.bodyPreview || (related ? t('row.related') : t('row.noPreview'));
}
