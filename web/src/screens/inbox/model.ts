// What the inbox list answer holds, read forgivingly: members of the wrong
// type become their empty value, so one odd item never breaks the screen.

import { FinanceEvent, readFinance } from './apps/finance';

export interface AlertRun {
  runId: string;
  level?: string | null;
  alertNo?: string | number | null;
  flowName?: string | null;
  owner?: string | null;
  status?: string | null;
  emailCount?: number | null;
  unclosedCount?: number | null;
  forcedByGuard?: boolean | null;
  forceReason?: string | null;
}

export interface MailWorkflow {
  runId: string;
  workflowId?: string | null;
  runType?: string | null;
  name?: string | null;
  level?: string | null;
  levelColor?: string | null;
  assignee?: string | null;
  status?: string | null;
  deadlineAt?: string | null;
  overdueMs?: number | null;
  nudgeCount?: number | null;
  groupEscalatedAt?: string | null;
  emailCount?: number | null;
}

export interface Item {
  id: string;
  subject: string | null;
  isRead: boolean;
  hasAttachments: boolean;
  receivedAt: string | null;
  bodyPreview: string | null;
  senderName: string | null;
  senderAddress: string | null;
  importance: string | null;
  /** The AI's confidence in the importance, 0 to 1. */
  importanceScore: number | null;
  handlingState: string | null;
  displayState: string | null;
  processingStatus: string | null;
  stateReason: string | null;
  snoozeUntil: string | null;
  historyArchived: boolean;
  ai: { summary: string | null; actionType: string | null; reason?: string | null };
  labels: string[];
  /** Money events the finance assistant took from the e-mail. */
  finance: FinanceEvent[];
  workflow: AlertRun | null;
  mailWorkflow: MailWorkflow | null;
  work: { id: string; emailCount?: number | null } | null;
  conversation: { id: string; emailCount?: number | null } | null;
  mailboxId: string | null;
  mailboxEmail: string | null;
  relatedEmails: Item[];
}

export interface Stats {
  todo: number;
  mine: number;
  triaging: number;
  todayNew: number;
  weekDone: number;
  /** The zone whose day and week the counts take. */
  timeZone: string | null;
}

export interface CatalogueLabel {
  key: string;
  name: string;
  color: string | null;
  parentKey: string | null;
}

export interface Member {
  id: string;
  name: string;
  assignable: boolean;
  openCount: number;
  overdueCount: number;
}

export interface Meta {
  tabs: { key: string; label: string }[];
  members: Member[];
  flows: { id: string; name: string; enabled: boolean; labelKeys: string[] }[];
  mailboxes: { id: string; email: string }[];
  labels: CatalogueLabel[];
  untaggedKey: string;
  canAct: boolean;
  canManageTeam: boolean;
}

export interface ListAnswer {
  items: Item[];
  total: number;
  emailTotal: number | null;
  suggestedTotal: number;
  nextOffset: number;
  stats: Stats;
  labelCounts: { label: string; count: number }[];
  labelCountsCapped: boolean;
  reasonCounts: { key: string; label: string; count: number }[] | null;
  searchScope: string;
  syncHealth: { ok: boolean; problems: { email: string; reason: string }[] };
  focus: { emailId: string; runId: string | null } | null;
  meta: Meta;
}

export const UNTAGGED_KEY = '__none__';

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown, d = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function run<T extends { runId: string }>(v: unknown): T | null {
  const o = obj(v);
  return typeof o.runId === 'string' && o.runId ? (o as unknown as T) : null;
}

function group(v: unknown): { id: string; emailCount?: number | null } | null {
  const o = obj(v);
  return typeof o.id === 'string' && o.id ? { id: o.id, emailCount: typeof o.emailCount === 'number' ? o.emailCount : null } : null;
}

export function readItem(v: unknown): Item | null {
  const o = obj(v);
  if (typeof o.id !== 'string' || !o.id) return null;
  const ai = obj(o.ai);
  return {
    id: o.id,
    subject: text(o.subject),
    isRead: o.isRead === true,
    hasAttachments: o.hasAttachments === true,
    receivedAt: text(o.receivedAt),
    bodyPreview: text(o.bodyPreview),
    senderName: text(o.senderName),
    senderAddress: text(o.senderAddress),
    importance: text(o.importance),
    importanceScore: typeof o.importanceScore === 'number' && Number.isFinite(o.importanceScore) ? o.importanceScore : null,
    handlingState: text(o.handlingState),
    displayState: text(o.displayState),
    processingStatus: text(o.processingStatus),
    stateReason: text(o.stateReason),
    snoozeUntil: text(o.snoozeUntil),
    historyArchived: o.historyArchived === true,
    ai: { summary: text(ai.summary), actionType: text(ai.actionType), reason: text(ai.reason) },
    labels: arr(o.labels).filter((l): l is string => typeof l === 'string'),
    finance: readFinance(o.finance),
    workflow: run<AlertRun>(o.workflow),
    mailWorkflow: run<MailWorkflow>(o.mailWorkflow),
    work: group(o.work),
    conversation: group(o.conversation),
    mailboxId: text(o.mailboxId),
    mailboxEmail: text(o.mailboxEmail),
    relatedEmails: arr(o.relatedEmails)
      .map(readItem)
      .filter((i): i is Item => i !== null),
  };
}

export function readList(raw: Record<string, unknown>): ListAnswer {
  const stats = obj(raw.stats);
  const meta = obj(raw.meta);
  const health = obj(raw.syncHealth);
  const focus = obj(raw.focus);
  return {
    items: arr(raw.items)
      .map(readItem)
      .filter((i): i is Item => i !== null),
    total: num(raw.total),
    emailTotal: typeof raw.emailTotal === 'number' ? raw.emailTotal : null,
    suggestedTotal: num(raw.suggestedTotal),
    nextOffset: num(raw.nextOffset),
    stats: {
      todo: num(stats.todo),
      mine: num(stats.mine),
      triaging: num(stats.triaging),
      todayNew: num(stats.todayNew),
      weekDone: num(stats.weekDone),
      timeZone: typeof stats.timeZone === 'string' && stats.timeZone ? stats.timeZone : null,
    },
    labelCounts: arr(raw.labelCounts)
      .map(obj)
      .filter((c) => typeof c.label === 'string')
      .map((c) => ({ label: c.label as string, count: num(c.count) })),
    labelCountsCapped: raw.labelCountsCapped === true,
    reasonCounts: Array.isArray(raw.reasonCounts)
      ? raw.reasonCounts
          .map(obj)
          .filter((c) => typeof c.key === 'string')
          .map((c) => ({ key: c.key as string, label: text(c.label) ?? (c.key as string), count: num(c.count) }))
      : null,
    searchScope: text(raw.searchScope) ?? 'tab',
    syncHealth: {
      ok: health.ok !== false,
      problems: arr(health.problems)
        .map(obj)
        .map((p) => ({ email: text(p.email) ?? '', reason: text(p.reason) ?? '' })),
    },
    focus: typeof focus.emailId === 'string' && focus.emailId ? { emailId: focus.emailId, runId: text(focus.runId) } : null,
    meta: {
      tabs: arr(meta.tabs)
        .map(obj)
        .filter((t) => typeof t.key === 'string')
        .map((t) => ({ key: t.key as string, label: text(t.label) ?? (t.key as string) })),
      members: arr(meta.members)
        .map(obj)
        .filter((m) => typeof m.id === 'string')
        .map((m) => ({
          id: m.id as string,
          name: text(m.name) ?? '',
          assignable: m.assignable === true,
          openCount: num(m.openCount),
          overdueCount: num(m.overdueCount),
        })),
      flows: arr(meta.flows)
        .map(obj)
        .filter((f) => typeof f.id === 'string')
        .map((f) => ({
          id: f.id as string,
          name: text(f.name) ?? '',
          enabled: f.enabled !== false,
          labelKeys: arr(f.labelKeys).filter((k): k is string => typeof k === 'string'),
        })),
      mailboxes: arr(meta.mailboxes)
        .map(obj)
        .filter((m) => typeof m.id === 'string')
        .map((m) => ({ id: m.id as string, email: text(m.email) ?? '' })),
      labels: arr(meta.labels)
        .map(obj)
        .filter((l) => typeof l.key === 'string')
        .map((l) => ({ key: l.key as string, name: text(l.name) ?? (l.key as string), color: text(l.color), parentKey: text(l.parentKey) })),
      untaggedKey: text(obj(meta.untaggedLabel).key) ?? UNTAGGED_KEY,
      canAct: meta.canAct === true,
      canManageTeam: meta.canManageTeam === true,
    },
  };
}

/** The group an item heads: its alert run, else its mail-workflow run, else its work, else its conversation. */
export function groupKey(item: Item): string | null {
  return item.workflow?.runId ?? item.mailWorkflow?.runId ?? item.work?.id ?? item.conversation?.id ?? null;
}

/** How many e-mails the item's group holds (at least the item and its related e-mails). */
export function groupSize(item: Item): number {
  const told = item.workflow?.emailCount ?? item.mailWorkflow?.emailCount ?? item.work?.emailCount ?? item.conversation?.emailCount ?? 0;
  return Math.max(told ?? 0, 1 + item.relatedEmails.length);
}

/** An e-mail without runs that the AI would close as needing no action. */
export function isSuggestion(item: Pick<Item, 'workflow' | 'handlingState' | 'ai' | 'importance'> & { mailWorkflow: object | null }): boolean {
  return (
    !item.workflow &&
    !item.mailWorkflow &&
    item.handlingState === 'triaging' &&
    (item.ai.actionType === 'fyi' || item.ai.actionType === 'noise') &&
    (item.importance === 'medium' || item.importance === 'low')
  );
}

/** A zone's offset from UTC at `at`, as Intl writes it ("GMT+08:00"); null for a zone Intl does not know. */
function offsetAt(at: Date, zone?: string): string | null {
  try {
    const parts = new Intl.DateTimeFormat('en-US', { timeZone: zone, timeZoneName: 'longOffset' }).formatToParts(at);
    return parts.find((p) => p.type === 'timeZoneName')?.value ?? null;
  } catch {
    return null;
  }
}

/**
 * The counts' zone when its day is not the one this computer lives in at
 * `now` (another offset from UTC), so "today" must be told apart; null
 * when they agree or the zone is unknown. `local` is this computer's zone.
 */
export function otherDayZone(zone: string | null, now: Date, local?: string): string | null {
  if (!zone) return null;
  const theirs = offsetAt(now, zone);
  return theirs !== null && theirs !== offsetAt(now, local) ? zone : null;
}
