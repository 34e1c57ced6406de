// The kit's reminder planner: when kit entries create, close or reopen a
// work they re-plan its `work_reminders` rows themselves, with the program's
// planning rules (days by app, −30..30, descending, the reminder hour, the
// two-step local-to-UTC conversion, dedupe keys, past plans never inserted)
// and these differences: the recipient and the preferences table follow the
// space kind of the work's team, the zone comes from the team's workflow
// settings checked by the engine, rows are read and written by the work's
// own organisation and team, and writes are filtered by row id and status
// only.
import { cairnDbFetch } from '../db/cairn-db';
import { kitHost } from '../prelude/host';

type Row = Record<string, unknown>;

export const DEFAULT_ZONE = 'Asia/Shanghai';
export const DEFAULT_HOUR = 9;

export interface Plan {
  key: string;
  remindAt: number;
  daysBefore: number;
  past: boolean;
}

export interface Diff {
  insert: Plan[];
  reactivate: [string, Plan][];
  reschedule: [string, Plan][];
  cancel: string[];
  keep: string[];
}

export interface SyncCounts {
  inserted: number;
  reactivated: number;
  rescheduled: number;
  cancelled: number;
}

function text(row: Row | null | undefined, name: string): string | null {
  const v = row?.[name];
  return typeof v === 'string' ? v : null;
}

/** The days before the due date a work's app reminds on (custom plug-ins are asked apart). */
export function appDays(appId: unknown): number[] {
  if (typeof appId !== 'string') return [1, 0];
  if (appId === 'bills') return [3, 1, 0, -1];
  if (appId === 'trips') return [1, 0];
  return [];
}

/** Wall clock [y, m, d, h, mi, s] of an instant in a zone, through the host. */
function wall(zone: string, at: number): number[] {
  return kitHost('tz', { zone, at }) as number[];
}

function offsetMs(zone: string, at: number): number {
  const [y, m, d, h, mi, s] = wall(zone, at);
  const asUtc = Date.UTC(y, m - 1, d, h, mi, s);
  return asUtc - Math.floor(at / 1000) * 1000;
}

function pad(n: number, width: number): string {
  const s = String(Math.abs(n));
  return (n < 0 ? '-' : '') + '0'.repeat(Math.max(0, width - s.length)) + s;
}

/** The plans of a work due at `dueMs`, earliest reminder first. */
export function planReminders(workId: string, dueMs: number, zone: string, hour: number, days: number[], now: number): Plan[] {
  if (!Number.isFinite(dueMs)) return [];
  const [y, m, d] = wall(zone, dueMs);
  const dueDate = `${pad(y, 4)}-${pad(m, 2)}-${pad(d, 2)}`;
  const kept = [...new Set(days.filter((n) => Number.isInteger(n) && n >= -30 && n <= 30))].sort((a, b) => b - a);
  return kept.map((before) => {
    const n = Date.UTC(y, m - 1, d - before, hour, 0, 0);
    const first = offsetMs(zone, n);
    const second = offsetMs(zone, n - first);
    const remindAt = n - second;
    return { key: `work:${workId}:${dueDate}:${before}`, remindAt, daysBefore: before, past: remindAt <= now };
  });
}

/** What the rows need to match the plans; the kit counts an unreadable remind_at as differing. */
export function compareReminders(rows: Row[], plans: Plan[]): Diff {
  const considered = rows.filter((r) => r.nudge_no === null || r.nudge_no === undefined);
  const byKey = new Map<string, Row>();
  for (const r of considered) {
    const key = text(r, 'dedupe_key');
    if (key !== null) byKey.set(key, r);
  }
  const differs = (r: Row, p: Plan) => {
    const at = text(r, 'remind_at');
    const ms = at === null ? NaN : Date.parse(at);
    return !Number.isFinite(ms) || ms !== p.remindAt;
  };
  const diff: Diff = { insert: [], reactivate: [], reschedule: [], cancel: [], keep: [] };
  for (const p of plans) {
    const r = byKey.get(p.key);
    const id = text(r, 'id') ?? '';
    if (p.past) {
      if (r && r.status === 'pending' && differs(r, p)) diff.reschedule.push([id, p]);
      continue;
    }
    if (!r) diff.insert.push(p);
    else if (r.status === 'cancelled') diff.reactivate.push([id, p]);
    else if (r.status === 'pending' && differs(r, p)) diff.reschedule.push([id, p]);
  }
  const planned = new Set(plans.map((p) => p.key));
  for (const r of considered) {
    const id = text(r, 'id');
    if (r.status !== 'pending' || id === null) continue;
    const key = text(r, 'dedupe_key');
    if (key === null || !planned.has(key)) diff.cancel.push(id);
    else diff.keep.push(id);
  }
  return diff;
}

function isClash(error: unknown): boolean {
  const message = error instanceof Error ? error.message : String(error);
  return /409|23505|duplicate key/i.test(message);
}

function isMissingColumn(error: unknown): boolean {
  const message = error instanceof Error ? error.message : String(error);
  return /42703|PGRST204|column \S+ does not exist/i.test(message);
}

// A space's kind and zone, read once per kit call (the bundle lives for one
// call; the kit writes neither): a claim and the reminders it plans then
// share one read, which the claim starts beside its other reads.
const spaceKinds = new Map<string, Promise<Row | null>>();
const spaceZones = new Map<string, Promise<string>>();

function once<T>(memo: Map<string, Promise<T>>, key: string, read: () => Promise<T>): Promise<T> {
  let promise = memo.get(key);
  if (!promise) {
    promise = read();
    memo.set(key, promise);
    promise.catch(() => memo.delete(key));  // a failed read is asked again
  }
  return promise;
}

/** The team row's created_by and space_kind, or null. */
export function spaceKind(organizationId: string, teamId: string): Promise<Row | null> {
  return once(spaceKinds, JSON.stringify([organizationId, teamId]), async () => {
    const rows = (await cairnDbFetch<Row[]>('teams', {
      query: { select: 'created_by,space_kind', 'id.eq': teamId, 'organization_id.eq': organizationId, limit: 1 },
    })) ?? [];
    return rows[0] ?? null;
  });
}

/** The space's time zone from its mail workflow settings; the default when unset or unknown. */
export function spaceZone(teamId: string): Promise<string> {
  return once(spaceZones, teamId, async () => {
    const rows = (await cairnDbFetch<Row[]>('mail_workflow_settings', {
      query: { select: 'time_zone', 'team_id.eq': teamId, limit: 1 },
    })) ?? [];
    const name = text(rows[0], 'time_zone');
    if (name === null) return DEFAULT_ZONE;
    try {
      kitHost('tz', { zone: name, at: 0 });
      return name;
    } catch {
      return DEFAULT_ZONE;
    }
  });
}

async function hourOf(personal: boolean, organizationId: string, recipient: string): Promise<number> {
  try {
    const rows = (await cairnDbFetch<Row[]>(personal ? 'work_notify_prefs' : 'team_work_notify_prefs', {
      query: { select: 'remind_hour', 'organization_id.eq': organizationId, 'profile_id.eq': recipient, limit: 1 },
    })) ?? [];
    const h = rows[0]?.remind_hour;
    return typeof h === 'number' && Number.isInteger(h) && h >= 0 && h < 24 ? h : DEFAULT_HOUR;
  } catch (error) {
    if (error instanceof Error && /PGRST205|does not exist|schema_missing/.test(error.message)) return DEFAULT_HOUR;
    throw error;
  }
}

async function existingRows(work: Row, workId: string): Promise<Row[]> {
  const query = { 'organization_id.eq': text(work, 'organization_id') ?? '', 'team_id.eq': text(work, 'team_id') ?? '', 'work_id.eq': workId, limit: 500 };
  try {
    return (await cairnDbFetch<Row[]>('work_reminders', { query: { select: 'id,dedupe_key,status,remind_at,nudge_no', ...query } })) ?? [];
  } catch (error) {
    if (!isMissingColumn(error)) throw error;
    return (await cairnDbFetch<Row[]>('work_reminders', { query: { select: 'id,dedupe_key,status,remind_at', ...query } })) ?? [];
  }
}

const MINIMAL = { Prefer: 'return=minimal' };

function patch(filters: Record<string, string>, body: Row) {
  return cairnDbFetch('work_reminders', { query: filters, init: { method: 'PATCH', headers: MINIMAL, body: JSON.stringify(body) } });
}

/** What a work's reminder rows need, read before anything is written. */
export interface ReminderPlan {
  workId: string;
  organizationId: string;
  teamId: string;
  owner: string | null;
  open: boolean;
  addressed: boolean;
  diff: Diff;
  stamp: string;
}

/**
 * Reads what a work's reminder rows need to match the work (a row of
 * `works` with id, organization_id, team_id, app_id, status, due_at,
 * owner_profile_id): its rows, the zone, the days and the hour. `days`
 * answers the days of a custom plug-in; `known` is the space's team row
 * when the caller has read it. Writes nothing, so a caller may send these
 * reads beside its own writes: with the space known they are all started
 * at once.
 */
export async function planWorkReminders(
  work: Row,
  now: number,
  days: (appId: string, organizationId: string, teamId: string | null) => Promise<number[]>,
  known?: Row | null,
): Promise<ReminderPlan> {
  const workId = text(work, 'id') ?? '';
  const organizationId = text(work, 'organization_id') ?? '';
  const teamId = text(work, 'team_id') ?? '';
  const owner = text(work, 'owner_profile_id');
  // The space first (a claim has read it already), then every other read
  // together.
  const space = known !== undefined ? known : await spaceKind(organizationId, teamId);
  const kind = text(space, 'space_kind');
  const recipient = kind === 'personal' ? text(space, 'created_by') : kind === 'team' ? owner : null;
  const due = text(work, 'due_at');
  const open = work.status === 'todo' && !!due && recipient !== null;
  const appId = work.app_id;
  const [rows, zone, list, hour] = await Promise.all([
    existingRows(work, workId),
    open ? spaceZone(teamId) : DEFAULT_ZONE,
    !open ? [] : typeof appId === 'string' && appId.startsWith('us:')
      ? days(appId, organizationId, kind === 'personal' ? null : teamId)
      : appDays(appId),
    open ? hourOf(kind === 'personal', organizationId, recipient as string) : DEFAULT_HOUR,
  ]);
  const plans: Plan[] = open ? planReminders(workId, Date.parse(due as string), zone, hour, list, now) : [];
  return {
    workId,
    organizationId,
    teamId,
    owner,
    open,
    addressed: recipient !== null && owner !== null,
    diff: compareReminders(rows, plans),
    stamp: new Date(now).toISOString(),
  };
}

/** Writes what a plan found differing: cancels, then owners, reactivations, new times and new rows. */
export async function applyReminderPlan(plan: ReminderPlan): Promise<SyncCounts> {
  const { workId, organizationId, teamId, owner, open, addressed, diff, stamp } = plan;
  const counts: SyncCounts = { inserted: 0, reactivated: 0, rescheduled: 0, cancelled: 0 };
  if (diff.cancel.length) {
    await patch(
      { 'id.in': diff.cancel.join(','), 'status.eq': 'pending' },
      { status: 'cancelled', last_error: open ? '截止日已变' : '工作已关闭或没有截止时间', updated_at: stamp },
    );
    counts.cancelled = diff.cancel.length;
  }
  if (addressed && diff.keep.length) {
    try {
      await patch({ 'id.in': diff.keep.join(','), 'status.eq': 'pending' }, { recipient_profile_id: owner, updated_at: stamp });
    } catch (error) {
      if (!isMissingColumn(error)) throw error;
    }
  }
  // Each row on its own, the rows of one step sent together: no write of a
  // step depends on another's answer. An empty step waits for nothing, so
  // the next one's writes go out beside whatever the caller sends.
  if (diff.reactivate.length) {
    await Promise.all(
      diff.reactivate.map(async ([id, p]) => {
        await patch(
          { 'id.eq': id, 'status.eq': 'cancelled' },
          { status: 'pending', remind_at: new Date(p.remindAt).toISOString(), attempts: 0, last_error: null, updated_at: stamp },
        );
        counts.reactivated++;
      }),
    );
  }
  if (diff.reschedule.length) {
    await Promise.all(
      diff.reschedule.map(async ([id, p]) => {
        await patch({ 'id.eq': id, 'status.eq': 'pending' }, { remind_at: new Date(p.remindAt).toISOString(), updated_at: stamp });
        counts.rescheduled++;
      }),
    );
  }
  await Promise.all(
    diff.insert.map(async (p) => {
      const row: Row = {
        work_id: workId,
        organization_id: organizationId,
        team_id: teamId,
        remind_at: new Date(p.remindAt).toISOString(),
        days_before: p.daysBefore,
        dedupe_key: p.key,
      };
      if (addressed) row.recipient_profile_id = owner;
      try {
        await cairnDbFetch('work_reminders', { init: { method: 'POST', headers: MINIMAL, body: JSON.stringify(row) } });
        counts.inserted++;
      } catch (error) {
        if (!isClash(error)) throw error;
      }
    }),
  );
  return counts;
}

/** Brings a work's reminder rows in line with the work: the plan's reads, then its writes. */
export async function syncWorkReminders(
  work: Row,
  now: number,
  days: (appId: string, organizationId: string, teamId: string | null) => Promise<number[]>,
): Promise<SyncCounts> {
  return applyReminderPlan(await planWorkReminders(work, now, days));
}
