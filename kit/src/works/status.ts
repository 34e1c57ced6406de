// The kit's twin of a work status change: the same transition table, the
// same columns on `works`, the "closed" or "reopened" timeline row, the
// linked e-mails following the new status in chunks of 100, and the
// reminders re-planned by the kit's planner. A work changed meanwhile (the
// update filtered by the status read matches nothing) is a failure.
import { cairnDbFetch } from '../db/cairn-db';
import { syncWorkReminders } from './reminders';
import { userSceneReminderDays } from '../entries/user-scene-reminder-days';

type Row = Record<string, unknown>;

export type StatusAction = 'done' | 'dismiss' | 'reopen';

export interface Scope {
  organizationId: string;
  teamId: string;
}

const WORK_COLUMNS = 'id,organization_id,team_id,app_id,status,due_at,owner_profile_id,email_count';
const CHUNK = 100;
const MINIMAL = { Prefer: 'return=minimal' };

interface FollowPlan {
  from: string;
  to: string;
  reason: string;
  passes: (string | null)[];
  doneSource: string | null;
}

export function followPlan(status: string): FollowPlan {
  if (status === 'done') return { from: 'triaging,open,snoozed', to: 'done', reason: '随工作关闭：已完成', passes: [null], doneSource: 'manual' };
  if (status === 'dismissed') return { from: 'triaging,open,snoozed', to: 'no_action', reason: '随工作关闭：不处理', passes: [null], doneSource: null };
  return { from: 'done,no_action', to: 'open', reason: '随工作重新打开', passes: ['随工作关闭：已完成', '随工作关闭：不处理'], doneSource: null };
}

/** The new status of an action on a work of `status`: null when unchanged; throws the 409 of the table. */
export function transition(action: StatusAction, status: unknown): string | null {
  if (action === 'reopen') return status === 'todo' ? null : 'todo';
  const target = action === 'dismiss' ? 'dismissed' : 'done';
  if (status === target) return null;
  if (status !== 'todo') throw new Error('这项工作已经关闭，要先重新打开');
  return target;
}

/** The close note from a reason: trimmed, its first 500 UTF-16 code units, null when empty. */
export function closeNote(reason: unknown): string | null {
  if (typeof reason !== 'string') return null;
  const trimmed = reason.trim();
  return trimmed ? trimmed.slice(0, 500) : null;
}

async function followEmails(work: Row, workId: string, status: string, profileId: string, scope: Scope): Promise<number> {
  const org = typeof work.organization_id === 'string' ? work.organization_id : scope.organizationId;
  const team = typeof work.team_id === 'string' ? work.team_id : scope.teamId;
  const links = (await cairnDbFetch<Row[]>('work_emails', {
    query: { select: 'email_id', 'organization_id.eq': org, 'team_id.eq': team, 'work_id.eq': workId, limit: 1000 },
  })) ?? [];
  const ids = links.map((l) => l.email_id).filter((id): id is string => typeof id === 'string');
  const plan = followPlan(status);
  const body = JSON.stringify({
    handling_state: plan.to,
    done_source: plan.doneSource,
    snooze_until: null,
    state_actor_type: 'user',
    state_changed_by: profileId,
    state_reason: plan.reason,
  });
  let changed = 0;
  for (let at = 0; at < ids.length; at += CHUNK) {
    for (const reason of plan.passes) {
      const query: Record<string, unknown> = {
        'organization_id.eq': org,
        'team_id.eq': team,
        'id.in': ids.slice(at, at + CHUNK).join(','),
        'handling_state.in': plan.from,
        'deleted_at.is': 'null',
      };
      if (reason !== null) query['state_reason.eq'] = reason;
      const rows = await cairnDbFetch<Row[]>('email_messages', {
        query,
        init: { method: 'PATCH', headers: { Prefer: 'return=representation' }, body },
      });
      changed += Array.isArray(rows) ? rows.length : 0;
    }
  }
  return changed;
}

/** Changes a work's status; null when unchanged, else the changed work row. Throws on any failure. */
export async function changeWorkStatus(
  workId: string,
  action: StatusAction,
  profileId: string,
  scope: Scope,
  reason: unknown,
  now = Date.now(),
): Promise<Row | null> {
  const rows = (await cairnDbFetch<Row[]>('works', {
    query: { select: WORK_COLUMNS, 'id.eq': workId, 'organization_id.eq': scope.organizationId, 'team_id.eq': scope.teamId, limit: 1 },
  })) ?? [];
  const work = rows[0];
  if (!work) throw new Error('工作不存在');
  const to = transition(action, work.status);
  if (to === null) return null;
  const closing = to !== 'todo';
  const stamp = new Date(now).toISOString();
  const note = closing ? closeNote(reason) : null;
  const changedRows = await cairnDbFetch<Row[]>('works', {
    query: { 'id.eq': workId, 'organization_id.eq': work.organization_id, 'team_id.eq': work.team_id, 'status.eq': work.status },
    init: {
      method: 'PATCH',
      headers: { Prefer: 'return=representation' },
      body: JSON.stringify({
        status: to,
        updated_at: stamp,
        closed_at: closing ? stamp : null,
        closed_by: closing ? profileId : null,
        close_note: note,
        user_touched_at: stamp,
      }),
    },
  });
  const changed = Array.isArray(changedRows) ? changedRows[0] : null;
  if (!changed) throw new Error('这项工作刚刚被改过，请刷新后再试');
  await cairnDbFetch('work_events', {
    init: {
      method: 'POST',
      headers: MINIMAL,
      body: JSON.stringify([
        {
          work_id: workId,
          organization_id: work.organization_id,
          team_id: work.team_id,
          kind: closing ? 'closed' : 'reopened',
          detail: { from: work.status, to, note },
          actor_type: 'user',
          actor_id: profileId,
        },
      ]),
    },
  });
  await followEmails(work, workId, to, profileId, scope);
  await syncWorkReminders({ ...work, ...changed }, now, (appId, org, team) => userSceneReminderDays(org, appId, team));
  return changed;
}
