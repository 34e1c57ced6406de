// Kit entry followEmail: a personal-space work follows an action on one of
// its e-mails. Done or no action on the work's only e-mail (or on the whole
// matter) completes or dismisses the work; bringing an e-mail back reopens
// its closed work, or claims an e-mail that has no work yet. A claim that
// cannot run now is queued as a "work_claim" job for the worker.
import { cairnDbFetch, isSchemaMissingError } from '../db/cairn-db';
import { claimEmailToWork } from '../works/claim';
import { enqueueJob } from '../works/jobs';
import { changeWorkStatus, type Scope } from '../works/status';

type Row = Record<string, unknown>;

export interface FollowInput {
  emailId: string;
  scope: Scope;
  action: string;
  state: string;
  profileId: string;
  reason: string | null;
  handlingScope: string | null;
}

export type Step = 'done' | 'dismiss' | 'reopen' | 'claim';

export interface FollowAnswer {
  step: Step;
  workId: string | null;
  changed: boolean;
  notice: string;
}

export const FOLLOW_NOTICE = {
  done: '，所属工作一起完成了',
  dismiss: '，所属工作标为不处理了',
  reopen: '，所属工作重新打开了',
  claim: '，已记成工作',
  queued: '，稍后会出现在工作台',
  failed: '，所属工作没跟着变，请到工作台处理',
} as const;

/** The step an e-mail action makes its work take, or null. */
export function followStep(action: string, state: string, work: Row | null, handlingScope: string | null): Step | null {
  const closed = work !== null && work.status !== 'todo';
  const count = typeof work?.email_count === 'number' ? work.email_count : 0;
  const closes = work !== null && work.status === 'todo' && (handlingScope === 'matter' || count <= 1);
  if (action === 'done' && state === 'done') return closes ? 'done' : null;
  if (action === 'no_action' && state === 'no_action') return closes ? 'dismiss' : null;
  if (action === 'reopen' && state === 'open') return work === null ? 'claim' : closed ? 'reopen' : null;
  if (action === 'undo_no_action' && (state === 'open' || state === 'triaging' || state === 'snoozed')) return closed ? 'reopen' : null;
  return null;
}

async function workOf(emailId: string, scope: Scope): Promise<Row | null> {
  const links = (await cairnDbFetch<Row[]>('work_emails', {
    query: { select: 'work_id', 'email_id.eq': emailId, 'organization_id.eq': scope.organizationId, 'team_id.eq': scope.teamId, limit: 1 },
  })) ?? [];
  const workId = links[0]?.work_id;
  if (typeof workId !== 'string') return null;
  const works = (await cairnDbFetch<Row[]>('works', {
    query: { select: 'id,status,email_count', 'id.eq': workId, 'organization_id.eq': scope.organizationId, 'team_id.eq': scope.teamId, limit: 1 },
  })) ?? [];
  return works[0] ?? null;
}

async function queueClaim(input: FollowInput): Promise<void> {
  const rows = (await cairnDbFetch<Row[]>('email_messages', {
    query: { select: 'mailbox_id', 'id.eq': input.emailId, 'team_id.eq': input.scope.teamId, limit: 1 },
  })) ?? [];
  const mailbox = rows[0]?.mailbox_id;
  await enqueueJob({
    jobType: 'work_claim',
    dedupeKey: `work-claim:${input.emailId}`,
    organizationId: input.scope.organizationId,
    teamId: input.scope.teamId,
    mailboxId: typeof mailbox === 'string' ? mailbox : null,
    emailId: input.emailId,
    relatedId: null,
    priority: 5,
    availableAt: new Date().toISOString(),
    maxAttempts: 5,
    payload: { reason: 'manual_reopen' },
  });
}

async function claim(input: FollowInput): Promise<FollowAnswer | null> {
  try {
    const result = await claimEmailToWork(input.emailId, { manual: true });
    if (result.action === 'skipped') return null;
    const work = await workOf(input.emailId, input.scope);
    if (!work) return null;
    const workId = String(work.id);
    if (work.status === 'todo') return { step: 'claim', workId, changed: true, notice: FOLLOW_NOTICE.claim };
    await changeWorkStatus(workId, 'reopen', input.profileId, input.scope, null);
    return { step: 'reopen', workId, changed: true, notice: FOLLOW_NOTICE.reopen };
  } catch (error) {
    console.warn('[WORKS] 点回需要处理后认领失败，交给 Worker 重试', input.emailId, error);
    try {
      await queueClaim(input);
      return { step: 'claim', workId: null, changed: false, notice: FOLLOW_NOTICE.queued };
    } catch (queueError) {
      console.warn('[WORKS] 排认领任务也失败了', input.emailId, queueError);
      return { step: 'claim', workId: null, changed: false, notice: FOLLOW_NOTICE.failed };
    }
  }
}

export async function followEmail(raw: unknown): Promise<FollowAnswer | null> {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const given = raw as Row;
  const scopeRow = (given.scope ?? {}) as Row;
  const input: FollowInput = {
    emailId: String(given.emailId ?? ''),
    scope: { organizationId: String(scopeRow.organizationId ?? ''), teamId: String(scopeRow.teamId ?? '') },
    action: String(given.action ?? ''),
    state: String(given.state ?? ''),
    profileId: String(given.profileId ?? ''),
    reason: typeof given.reason === 'string' ? given.reason : null,
    handlingScope: typeof given.handlingScope === 'string' ? given.handlingScope : null,
  };
  let work: Row | null;
  try {
    work = await workOf(input.emailId, input.scope);
  } catch (error) {
    if (!isSchemaMissingError(error)) {
      console.warn('[WORKS] 读邮件所属工作失败，这次不跟', input.emailId, error);
      return null;
    }
    work = null;
  }
  const step = followStep(input.action, input.state, work, input.handlingScope);
  if (step === null) return null;
  if (step === 'claim') return claim(input);
  if (!work) return null;
  const workId = String(work.id);
  try {
    const changed = await changeWorkStatus(workId, step, input.profileId, input.scope, step === 'reopen' ? null : input.reason);
    if (changed === null) return null;
    return { step, workId, changed: true, notice: FOLLOW_NOTICE[step] };
  } catch (error) {
    console.warn('[WORKS] 邮件改了状态，所属工作没跟上', input.emailId, workId, error);
    return { step, workId, changed: false, notice: FOLLOW_NOTICE.failed };
  }
}
