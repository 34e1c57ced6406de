// What the tidy-up screen reads from the answers and decides from them: the
// options and their queries, the start rule, when the AI is used, the
// remaining time, the grouping percentage and the inbox links.

export type Step = 'relabel' | 'analyze' | 'group';
export const STEPS: Step[] = ['relabel', 'analyze', 'group'];
export type Days = 30 | 90 | 'all';

export interface Options {
  steps: Step[];
  days: Days;
  mailboxIds: string[];
  untaggedOnly: boolean;
}

export const DEFAULT_OPTIONS: Options = { steps: ['relabel'], days: 30, mailboxIds: [], untaggedOnly: true };

export const POLL_MS = 2500;
export const OPTIONS_DELAY_MS = 300;
export const MAX_LINK_IDS = 500;
export const DISMISSED_KEY = 'tidepost.mail-tidy.dismissed';

export interface GroupProgress {
  total: number;
  completed: number;
  pending: number;
  failed: number;
  cancelled: number;
  failedIds: string[];
  settled: boolean;
  refreshed: boolean;
  backgroundEnabled: boolean;
}

export interface Job {
  id: string;
  state: string;
  phase: string;
  createdAt: string;
  finishedAt: string | null;
  total: number;
  processed: number;
  counters: Record<string, unknown>;
  changedIds: string[];
  failedIds: string[];
  failedCount: number;
  note: string | null;
  groupProgress: GroupProgress | null;
}

export interface Estimate {
  total: number;
  /** Distinct e-mails some step touches (a mail relabelled and grouped counts once). */
  emails: number;
  scope: number;
  /** Every e-mail of the range some step may touch: with "untagged only", grouping still takes labelled mail. */
  inRange: number;
  manual: number;
  aiEmails: number;
  waiting: number;
  unavailable: number;
  long: boolean;
}

export interface RemoteCount {
  missing: number;
  earliest: string | null;
  unreachable: number;
  timedOut: number;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
const ids = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const obj = (v: unknown) => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

export function readGroup(v: unknown): GroupProgress | null {
  const g = obj(v);
  if (!g) return null;
  return {
    total: num(g.total),
    completed: num(g.completed),
    pending: num(g.pending),
    failed: num(g.failed),
    cancelled: num(g.cancelled),
    failedIds: ids(g.failedIds),
    settled: g.settled === true,
    refreshed: g.refreshed !== false,
    backgroundEnabled: g.backgroundEnabled !== false,
  };
}

export function readJob(v: unknown): Job | null {
  const j = obj(v);
  if (!j || typeof j.id !== 'string') return null;
  return {
    id: j.id,
    state: typeof j.state === 'string' ? j.state : '',
    phase: typeof j.phase === 'string' ? j.phase : '',
    createdAt: typeof j.createdAt === 'string' ? j.createdAt : '',
    finishedAt: typeof j.finishedAt === 'string' ? j.finishedAt : null,
    total: num(j.total),
    processed: num(j.processed),
    counters: obj(j.counters) ?? {},
    changedIds: ids(j.changedIds),
    failedIds: ids(j.failedIds),
    failedCount: num(j.failedCount),
    note: typeof j.note === 'string' ? j.note : null,
    groupProgress: readGroup(j.groupProgress),
  };
}

export function readEstimate(d: Record<string, unknown>): Estimate {
  return {
    total: num(d.total),
    emails: num(d.emails),
    scope: num(d.scope),
    inRange: Math.max(num(d.inRange), num(d.scope)),
    manual: num(d.manual),
    aiEmails: num(d.aiEmails),
    waiting: num(d.waiting),
    unavailable: num(d.unavailable),
    long: d.long === true,
  };
}

export function readRemote(d: Record<string, unknown>): RemoteCount {
  return {
    missing: num(d.missing),
    earliest: typeof d.earliest === 'string' ? d.earliest : null,
    unreachable: num(d.unreachable),
    timedOut: num(d.timedOut),
  };
}

export const counter = (job: Job, key: string) => num(job.counters[key]);

/**
 * The job's note as the card shows it: none for the notes a person's own
 * pause and cancel leave, which only restate the state shown beside them.
 */
export function shownNote(job: Job): string | null {
  if (!job.note) return null;
  if ((job.state === 'paused' && job.note === '已暂停') || (job.state === 'cancelled' && job.note === '已取消')) return null;
  return job.note;
}

/** Whether the AI quota stopped the analysis step: the runner sets "analyzeStopped" to 1. */
export const aiStopped = (job: Job) => counter(job, 'analyzeStopped') > 0 || job.counters.analyzeStopped === true;

/** Steps in their fixed order, with `step` switched. */
export function toggleStep(steps: Step[], step: Step): Step[] {
  const on = steps.includes(step);
  return STEPS.filter((s) => (s === step ? !on : steps.includes(s)));
}

/** The estimate's query (steps always; mailboxIds when chosen; untaggedOnly when on). */
export function estimateQuery(o: Options): string {
  const q = new URLSearchParams({ steps: o.steps.join(','), days: String(o.days) });
  if (o.mailboxIds.length) q.set('mailboxIds', o.mailboxIds.join(','));
  if (o.untaggedOnly) q.set('untaggedOnly', '1');
  return q.toString();
}

export function remoteQuery(o: Options): string {
  const q = new URLSearchParams({ days: String(o.days) });
  if (o.mailboxIds.length) q.set('mailboxIds', o.mailboxIds.join(','));
  return q.toString();
}

/** The remote count as the form knows it: not asked yet, asked, failed, or its answer. */
export type RemoteState = { kind: 'idle' } | { kind: 'loading' } | { kind: 'failed' } | { kind: 'ready'; count: RemoteCount };

const fetchesForAi = (steps: Step[]) => steps.includes('analyze') || steps.includes('group');

/** Whether the remote side leaves mail to sync or an unknown amount. */
function remoteUnknown(r: RemoteState): boolean {
  return r.kind === 'failed' || (r.kind === 'ready' && r.count.timedOut > 0);
}

/**
 * Start is possible when at least one step is chosen and the estimate has
 * e-mails, or mail is missing locally, or the remote check failed or timed out.
 */
export function canStart(steps: Step[], estimate: Estimate | null, remote: RemoteState): boolean {
  if (!steps.length) return false;
  if (estimate && estimate.total > 0) return true;
  if (remote.kind === 'ready' && remote.count.missing > 0) return true;
  return remoteUnknown(remote);
}

/** Whether starting uses AI quota, so the user must confirm the cost first. */
export function usesAi(steps: Step[], estimate: Estimate | null, remote: RemoteState): boolean {
  if (estimate && estimate.aiEmails > 0) return true;
  if (!fetchesForAi(steps)) return false;
  if (remote.kind === 'ready' && remote.count.missing > 0) return true;
  return remoteUnknown(remote);
}

/** Minutes left of a running job, or null when nothing can be said; 0 means "under a minute". */
export function remainingMinutes(job: Job, now: number): number | null {
  if (job.state !== 'running' || job.processed <= 0 || job.total <= job.processed) return null;
  const started = Date.parse(job.createdAt);
  if (!Number.isFinite(started)) return null;
  const seconds = ((now - started) / 1000 / job.processed) * (job.total - job.processed);
  if (seconds < 60) return 0;
  return Math.ceil(seconds / 60);
}

/** (completed + failed + cancelled) ÷ total as a whole percent, at most 100. */
export function groupPercent(g: GroupProgress): number {
  if (g.total <= 0) return 0;
  return Math.min(100, Math.floor(((g.completed + g.failed + g.cancelled) / g.total) * 100));
}

/** The inbox link of all mail, or of up to 500 of the given e-mails. */
export function inboxLink(emailIds?: string[]): string {
  if (!emailIds || !emailIds.length) return '/inbox?tab=all';
  return `/inbox?tab=all&ids=${emailIds.slice(0, MAX_LINK_IDS).map(encodeURIComponent).join(',')}`;
}

export const unfinished = (job: Job | null) => !!job && (job.state === 'running' || job.state === 'paused');
export const unsettled = (job: Job | null) => !!job?.groupProgress && !job.groupProgress.settled;
/** Polling: while a job runs or its grouping has not settled. */
export const keepPolling = (job: Job | null) => job?.state === 'running' || unsettled(job);
