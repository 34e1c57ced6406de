// Kit entry runClaimedJob: runs one job this desktop's worker has leased
// from the server's queue and settles it under the same worker id. A
// "work_claim" claims its e-mail into a work ("manual_reopen" claims are
// manual); a deleted e-mail skips; an e-mail that now belongs to another
// organisation or team sends the job to that scope. The AI model's rate
// limit postpones the job a minute and pauses this cycle's claims; other
// failures postpone it with a growing delay until its last attempt, which
// fails it. Rule jobs and scene seeds are not run on the desktop: they are
// postponed an hour, so nothing is lost.
import { cairnDbFetch } from '../db/cairn-db';
import { EMAIL_COLUMNS, claimEmailToWork, startClaimReads } from '../works/claim';
import { completeJob, failJob, postponeJob, requeueJobScope } from '../works/jobs';

type Row = Record<string, unknown>;

export type Outcome = 'completed' | 'skipped' | 'requeued' | 'failed';

export interface JobResult {
  outcome: Outcome;
  reason?: string;
  result?: unknown;
  error?: string;
  pauseClaimsForSeconds?: number;
}

export const RATE_LIMIT_PAUSE_SECONDS = 60;
export const NOT_ON_DESKTOP_DELAY_SECONDS = 3600;
export const NOT_ON_DESKTOP = '桌面端不跑这类任务';

function text(row: Row | null | undefined, name: string): string | null {
  const v = row?.[name];
  return typeof v === 'string' ? v : null;
}

function count(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isInteger(value) ? value : fallback;
}

/** The delay before retry `attempts` (1, 2, …): one minute, doubling, at most an hour. */
export function backoffSeconds(attempts: number): number {
  const n = Math.max(1, Math.min(attempts, 7));
  return Math.min(3600, 60 * 2 ** (n - 1));
}

function isRateLimited(error: unknown): boolean {
  const e = error as { code?: unknown; message?: unknown };
  return e?.code === 'AI_RATE_LIMITED' || String(e?.message ?? '').includes('AI_RATE_LIMITED');
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message || String(error);
  return String(error);
}

async function runClaim(job: Row, workerId: string, emailId: string): Promise<JobResult> {
  // The claim's own columns: the claim takes this row and reads it no more.
  // Its first reads go out beside this one, for the job's scope.
  const jobOrganization = text(job, 'organization_id');
  const jobTeam = text(job, 'team_id');
  const ahead = jobOrganization !== null && jobTeam ? startClaimReads(emailId, jobOrganization, jobTeam) : undefined;
  const rows = await cairnDbFetch<Row[]>('email_messages', { query: { select: EMAIL_COLUMNS, 'id.eq': emailId, limit: 1 } });
  const email = Array.isArray(rows) && rows[0] && typeof rows[0] === 'object' ? rows[0] : null;
  if (!email || email.deleted_at) {
    const result = { action: 'skipped', reason: 'email_missing' };
    await completeJob(job.id, workerId, result);
    return { outcome: 'skipped', reason: 'email_missing', result };
  }
  const organizationId = text(email, 'organization_id') ?? '';
  const teamId = text(email, 'team_id') ?? '';
  if (organizationId !== text(job, 'organization_id') || teamId !== text(job, 'team_id')) {
    await requeueJobScope(job.id, workerId, { organizationId, teamId, mailboxId: text(email, 'mailbox_id') });
    return { outcome: 'requeued', reason: 'scope_changed' };
  }
  const payload = job.payload && typeof job.payload === 'object' ? (job.payload as Row) : {};
  const result = await claimEmailToWork(emailId, { manual: payload.reason === 'manual_reopen', email, ahead });
  await completeJob(job.id, workerId, result);
  return result.action === 'skipped'
    ? { outcome: 'skipped', reason: result.reason, result }
    : { outcome: 'completed', reason: result.action, result };
}

export async function runClaimedJob(job: unknown, workerId: unknown): Promise<JobResult> {
  if (job === null || typeof job !== 'object' || Array.isArray(job)) throw new Error('任务不是一行数据');
  const row = job as Row;
  const worker = typeof workerId === 'string' ? workerId : '';
  if (row.job_type !== 'work_claim') {
    await postponeJob(row.id, worker, NOT_ON_DESKTOP, NOT_ON_DESKTOP_DELAY_SECONDS);
    return { outcome: 'requeued', reason: 'not_on_desktop' };
  }
  const emailId = text(row, 'email_message_id');
  if (!emailId) {
    const error = '认领任务没有邮件';
    await failJob(row.id, worker, error);
    return { outcome: 'failed', error };
  }
  try {
    return await runClaim(row, worker, emailId);
  } catch (error) {
    if (isRateLimited(error)) {
      await postponeJob(row.id, worker, errorText(error), RATE_LIMIT_PAUSE_SECONDS);
      return { outcome: 'requeued', reason: 'rate_limited', pauseClaimsForSeconds: RATE_LIMIT_PAUSE_SECONDS };
    }
    const attempts = count(row.attempts, 1);
    const most = count(row.max_attempts, 5);
    const message = errorText(error);
    if (attempts < most) {
      await postponeJob(row.id, worker, message, backoffSeconds(attempts));
      return { outcome: 'requeued', reason: 'retry', error: message };
    }
    await failJob(row.id, worker, message);
    return { outcome: 'failed', error: message };
  }
}
