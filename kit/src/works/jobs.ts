// Settling a claimed job of the server's queue (`worker_jobs`) under the
// worker id that leased it, through the queue's four server functions, and
// queueing a job (`enqueue_worker_job`, one row per dedupe key). The server
// accepts a settle only from the worker holding the lease.
import { cairnDbFetch } from '../db/cairn-db';

type Args = Record<string, unknown>;

function rpc(name: string, args: Args): Promise<unknown> {
  return cairnDbFetch(`rpc/${name}`, { init: { method: 'POST', body: JSON.stringify(args) } });
}

export const MIN_DELAY_SECONDS = 15;
export const MAX_DELAY_SECONDS = 3600;
export const MAX_ERROR_LENGTH = 2000;

export function clampDelay(seconds: number): number {
  if (!Number.isFinite(seconds)) return MAX_DELAY_SECONDS;
  return Math.min(MAX_DELAY_SECONDS, Math.max(MIN_DELAY_SECONDS, Math.round(seconds)));
}

export function cutError(text: string): string {
  return Array.from(text).slice(0, MAX_ERROR_LENGTH).join('');
}

export function completeJob(jobId: unknown, workerId: string, result: unknown) {
  return rpc('complete_worker_job', { p_job_id: jobId, p_worker_id: workerId, p_result: result ?? null });
}

export function postponeJob(jobId: unknown, workerId: string, error: string, delaySeconds: number) {
  return rpc('postpone_worker_job', {
    p_job_id: jobId,
    p_worker_id: workerId,
    p_error: cutError(error),
    p_delay_seconds: clampDelay(delaySeconds),
  });
}

export function requeueJobScope(jobId: unknown, workerId: string, scope: { organizationId: string; teamId: string; mailboxId: string | null }) {
  return rpc('requeue_worker_job_scope', {
    p_job_id: jobId,
    p_worker_id: workerId,
    p_organization_id: scope.organizationId,
    p_team_id: scope.teamId,
    p_mailbox_id: scope.mailboxId,
  });
}

export function failJob(jobId: unknown, workerId: string, error: string) {
  return rpc('fail_worker_job', { p_job_id: jobId, p_worker_id: workerId, p_error: cutError(error) });
}

export interface Enqueue {
  jobType: string;
  dedupeKey: string;
  organizationId: string;
  teamId: string;
  mailboxId: string | null;
  emailId: string | null;
  relatedId: string | null;
  priority: number;
  availableAt: string;
  maxAttempts: number;
  payload: unknown;
}

/** Queues a job; answers the queue row's id. */
export function enqueueJob(job: Enqueue): Promise<unknown> {
  return rpc('enqueue_worker_job', {
    p_job_type: job.jobType,
    p_dedupe_key: job.dedupeKey,
    p_organization_id: job.organizationId,
    p_team_id: job.teamId,
    p_mailbox_id: job.mailboxId,
    p_email_message_id: job.emailId,
    p_related_id: job.relatedId,
    p_priority: job.priority,
    p_available_at: job.availableAt,
    p_max_attempts: job.maxAttempts,
    p_payload: job.payload,
  });
}
