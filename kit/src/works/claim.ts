// The e-mail claim: turns one screened e-mail into a work, as "work_claim"
// jobs and the e-mail follow run it. A skip answers why. An e-mail that a
// switched-on plug-in, or in the personal space the bill or trip app,
// takes (apps.ts) becomes that app's work with the fields it read.
// Otherwise the e-mail becomes a generic work: no app, "todo"; in the personal space its
// title, next step and due day come from the screening's work item (due at
// the end of that day in the space's zone), else the subject; in a team
// space the work carries the e-mail's level and enforcement and its owner
// comes from the team's assignment rules. The link row is unique per
// e-mail and written last: of two claims at once the later one finds it
// taken, removes its own work, events and reminders and answers
// "already_linked"; a claim that fails before its link removes what it
// made, so its retry starts over, and a claim that finds the link brings
// the linked work's reminders in step.
import { cairnDbFetch, type CairnDbError } from '../db/cairn-db';
import { kitHost } from '../prelude/host';
import { applyReminderPlan, planWorkReminders, syncWorkReminders, spaceKind, spaceZone } from './reminders';
import { userSceneReminderDays } from '../entries/user-scene-reminder-days';
import { appWork, chooseApp } from './apps';

type Row = Record<string, unknown>;

export interface ClaimOptions {
  manual?: boolean;
  now?: number;
  /** The e-mail's row (`EMAIL_COLUMNS`) when the caller has just read it. */
  email?: Row | null;
  /** The claim's first reads, started beside the e-mail's read (`startClaimReads`). */
  ahead?: ClaimReads;
}

/** The reads a claim needs first, started for the scope the e-mail is expected in. */
export interface ClaimReads {
  organizationId: string;
  teamId: string;
  link: Promise<string | null>;
}

export interface ClaimResult {
  action: 'created' | 'merged' | 'skipped';
  reason?: string;
  workId?: string;
  appId: string | null;
}

export const NO_SUBJECT = '（无主题）';
export const EMAIL_COLUMNS =
  'id,organization_id,team_id,mailbox_id,subject,received_at,ai_processed_at,ai_work,action_type,importance,' +
  'ai_enforcement,ai_labels,platform_notification,deleted_at,sender_address,sender_name,body_preview';
const ENFORCEMENTS = ['removal', 'update_block', 'fine', 'funds', 'throttle', 'none'];

function text(row: Row | null | undefined, name: string): string | null {
  const v = row?.[name];
  return typeof v === 'string' ? v : null;
}

function firstRow(rows: unknown): Row | null {
  return Array.isArray(rows) && rows[0] && typeof rows[0] === 'object' ? (rows[0] as Row) : null;
}

export function levelOf(importance: unknown): string {
  if (importance === 'urgent') return 'P0';
  if (importance === 'high') return 'P1';
  if (importance === 'low') return 'P3';
  return 'P2';
}

/** The end of a calendar day ("YYYY-MM-DD") in a zone, as an instant. */
export function endOfDay(day: string, zone: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return null;
  const n = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59);
  const offset = (at: number) => {
    const [y, mo, d, h, mi, s] = kitHost('tz', { zone, at }) as number[];
    return Date.UTC(y, mo - 1, d, h, mi, s) - Math.floor(at / 1000) * 1000;
  };
  const first = offset(n);
  return n - offset(n - first);
}

/** The end of a due day in the space's zone, as stored; null when the day is not one. */
async function dueAt(day: string, teamId: string): Promise<string | null> {
  const due = endOfDay(day, await spaceZone(teamId));
  return due !== null && Number.isFinite(due) ? new Date(due).toISOString() : null;
}

/** The owner the team's rules give an e-mail, or null: first enabled matching rule whose assignee is active. */
export async function ruleOwner(email: Row, teamId: string): Promise<string | null> {
  const needsWork = email.action_type === 'reply_required' || email.action_type === 'action_required';
  if (!needsWork) return null;
  const labels = Array.isArray(email.ai_labels) ? email.ai_labels.filter((l): l is string => typeof l === 'string') : [];
  if (!labels.length) return null;
  const rules = ((await cairnDbFetch<Row[]>('team_work_assign_rules', {
    query: {
      select: 'id,name,enabled,priority,app_ids,label_keys,assignee_profile_id,created_at',
      'team_id.eq': teamId,
      order: 'priority.asc,created_at.asc',
      limit: 200,
    },
  })) ?? []).filter((r) => r.enabled === true);
  for (const rule of rules) {
    const keys = Array.isArray(rule.label_keys) ? rule.label_keys : [];
    if (!keys.some((k) => typeof k === 'string' && labels.includes(k))) continue;
    const assignee = text(rule, 'assignee_profile_id');
    if (!assignee) continue;
    const member = firstRow(
      await cairnDbFetch('team_members', {
        query: { select: 'profile_id', 'team_id.eq': teamId, 'profile_id.eq': assignee, 'status.eq': 'active', limit: 1 },
      }),
    );
    if (!member) continue;
    console.info(`[WORKS] 规则「${text(rule, 'name') ?? ''}」把邮件 ${text(email, 'id')} 指派给 ${assignee}，群通知桌面端不发`);
    return assignee;
  }
  return null;
}

async function linkedWork(emailId: string, organizationId: string, teamId: string): Promise<string | null> {
  const link = firstRow(
    await cairnDbFetch('work_emails', {
      query: { select: 'work_id', 'email_id.eq': emailId, 'organization_id.eq': organizationId, 'team_id.eq': teamId, limit: 1 },
    }),
  );
  return text(link, 'work_id');
}

function isClash(error: unknown): boolean {
  const e = error as CairnDbError;
  return e?.status === 409 || /23505|duplicate key/i.test(String(e?.message ?? ''));
}

const MINIMAL = { Prefer: 'return=minimal' };
const WORK_COLUMNS = 'id,organization_id,team_id,app_id,status,due_at,owner_profile_id';

const reminderDays = (appId: string, organizationId: string, teamId: string | null) =>
  userSceneReminderDays(organizationId, appId, teamId);

/**
 * Starts the space, link and zone reads of a claim of an e-mail in that
 * scope, so that they go out beside the e-mail's own read; the claim uses
 * them when the e-mail turns out to be in that scope. A failure surfaces
 * only where the claim waits for the read.
 */
export function startClaimReads(emailId: string, organizationId: string, teamId: string): ClaimReads {
  void spaceKind(organizationId, teamId).catch(() => undefined);
  void spaceZone(teamId).catch(() => undefined);
  const link = linkedWork(emailId, organizationId, teamId);
  link.catch(() => undefined);
  return { organizationId, teamId, link };
}

/** Waits for both, then fails with the first failure: nothing is still on its way when the caller cleans up. */
async function both<A, B>(a: Promise<A>, b: Promise<B>): Promise<[A, B]> {
  const [first, second] = await Promise.allSettled([a, b]);
  if (first.status === 'rejected') throw first.reason;
  if (second.status === 'rejected') throw second.reason;
  return [first.value, second.value];
}

/** Removes a work this claim made but did not link, with its events and reminders; a failure here is only logged. */
async function removeOwnWork(workId: string): Promise<void> {
  try {
    const mine = { query: { 'work_id.eq': workId }, init: { method: 'DELETE', headers: MINIMAL } };
    await both(cairnDbFetch('work_events', mine), cairnDbFetch('work_reminders', mine));
    await cairnDbFetch('works', { query: { 'id.eq': workId }, init: { method: 'DELETE', headers: MINIMAL } });
  } catch (error) {
    console.warn(`[WORKS] 没认领成的工作 ${workId} 没删掉：${String((error as Error)?.message ?? error)}`);
  }
}

/**
 * The reminders of an e-mail's linked work brought in step again: the claim
 * that linked it may have ended before its reminders were written. The
 * sync only writes what differs.
 */
async function resyncReminders(workId: string, now: number): Promise<void> {
  const work = firstRow(await cairnDbFetch('works', { query: { select: WORK_COLUMNS, 'id.eq': workId, limit: 1 } }));
  if (work) await syncWorkReminders(work, now, reminderDays);
}

export async function claimEmailToWork(emailId: string, options: ClaimOptions = {}): Promise<ClaimResult> {
  const now = options.now ?? Date.now();
  const email =
    options.email !== undefined
      ? options.email
      : firstRow(await cairnDbFetch('email_messages', { query: { select: EMAIL_COLUMNS, 'id.eq': emailId, limit: 1 } }));
  if (!email || email.deleted_at) return { action: 'skipped', reason: 'email_missing', appId: null };
  if (!email.ai_processed_at) return { action: 'skipped', reason: 'not_screened', appId: null };
  const organizationId = text(email, 'organization_id') ?? '';
  const teamId = text(email, 'team_id');
  if (!teamId) return { action: 'skipped', reason: 'not_personal', appId: null };
  // The reads of the space, the link and the zone (kept for the due day
  // and the reminders) go out together, or went out with the e-mail's.
  const ahead = options.ahead;
  const early = ahead && ahead.organizationId === organizationId && ahead.teamId === teamId ? ahead.link : null;
  const [space, taken] = await Promise.all([
    spaceKind(organizationId, teamId),
    early ?? linkedWork(emailId, organizationId, teamId),
    spaceZone(teamId),
  ]);
  const kind = text(space, 'space_kind');
  if (kind !== 'personal' && kind !== 'team') return { action: 'skipped', reason: 'not_personal', appId: null };
  if (email.platform_notification === true) return { action: 'skipped', reason: 'platform_notification', appId: null };
  if (taken) {
    await resyncReminders(taken, now);
    return { action: 'skipped', reason: 'already_linked', workId: taken, appId: null };
  }

  const subject = (text(email, 'subject') ?? '').trim() || NO_SUBJECT;
  const stamp = new Date(now).toISOString();
  const workId = crypto.randomUUID();
  const work: Row = {
    id: workId,
    organization_id: organizationId,
    team_id: teamId,
    app_id: null,
    matter_key: `email:${emailId}`,
    title: subject,
    next_step: null,
    status: 'todo',
    due_at: null,
    email_count: 1,
    last_email_at: text(email, 'received_at') ?? stamp,
    created_at: stamp,
    updated_at: stamp,
    owner_profile_id: null,
  };
  const choice = await chooseApp(email, kind === 'personal', organizationId, teamId);
  const made = choice ? await appWork(choice, email) : null;
  if (made) {
    work.app_id = made.appId;
    work.fields = made.fields;
    if (made.title) work.title = made.title;
    if (made.nextStep) work.next_step = made.nextStep;
    if (made.dueDay) work.due_at = await dueAt(made.dueDay, teamId);
  } else if (kind === 'personal') {
    const item = email.ai_work && typeof email.ai_work === 'object' && !Array.isArray(email.ai_work) ? (email.ai_work as Row) : null;
    const title = text(item, 'title')?.trim();
    if (title) work.title = title;
    const next = text(item, 'nextStep')?.trim();
    if (next) work.next_step = next;
    const day = text(item, 'dueDate');
    if (day) work.due_at = await dueAt(day, teamId);
  }
  if (kind !== 'personal') {
    work.level = levelOf(email.importance);
    const enforcement = text(email, 'ai_enforcement');
    work.enforcement = enforcement !== null && ENFORCEMENTS.includes(enforcement) ? enforcement : null;
    work.owner_profile_id = await ruleOwner(email, teamId);
  }

  // The link is written last: until it stands, the work, its events and
  // its reminders are this claim's own, removed again when the claim fails
  // or another claim linked the e-mail first. So a claim cut short leaves
  // nothing half made behind a link, and its retry starts over. The
  // reminders' reads go out beside the work row, their rows beside the
  // events (both need the work row in place).
  const events = ['created', 'email_added'].map((kindOfEvent) => ({
    work_id: workId,
    organization_id: organizationId,
    team_id: teamId,
    kind: kindOfEvent,
    detail: kindOfEvent === 'created' ? { appId: work.app_id, matterKey: work.matter_key } : { emailId },
    actor_type: 'system',
    actor_id: null,
  }));
  let linking = false;
  try {
    const [, plan] = await both(
      cairnDbFetch('works', { init: { method: 'POST', headers: MINIMAL, body: JSON.stringify(work) } }),
      planWorkReminders(work, now, reminderDays, space),
    );
    await both(
      cairnDbFetch('work_events', { init: { method: 'POST', headers: MINIMAL, body: JSON.stringify(events) } }),
      applyReminderPlan(plan),
    );
    linking = true;
    await cairnDbFetch('work_emails', {
      init: {
        method: 'POST',
        headers: MINIMAL,
        body: JSON.stringify({ organization_id: organizationId, team_id: teamId, email_id: emailId, work_id: workId, created_at: stamp }),
      },
    });
  } catch (error) {
    await removeOwnWork(workId);
    if (!linking || !isClash(error)) throw error;
    const other = await linkedWork(emailId, organizationId, teamId);
    if (other) await resyncReminders(other, now);
    return { action: 'skipped', reason: 'already_linked', workId: other ?? undefined, appId: null };
  }
  return { action: 'created', workId, appId: work.app_id as string | null };
}
