// The answer of GET /api/inbox/{id} as the reader uses it: the e-mail as an
// inbox item, its full record, the related e-mails, the timeline, the work
// and what the caller may do. Read forgivingly: a member of the wrong type
// becomes its empty value, so one odd member never breaks the panel.

import { getJson, errorOf } from '../inbox/api';
import { Item, readItem } from '../inbox/model';
import { readFinance } from '../inbox/apps/finance';

export interface Recipient {
  name: string | null;
  address: string;
}

/** The server's record of the e-mail (the header list reads it). */
export interface EmailRecord {
  senderName: string | null;
  senderAddress: string | null;
  to: Recipient[];
  cc: Recipient[];
  bcc: Recipient[];
  replyTo: Recipient[];
  receivedAt: string | null;
  messageId: string | null;
}

/** The mail-workflow run of the e-mail as the detail tells it. */
export interface DetailWorkflow {
  runId: string;
  workflowId: string | null;
  runType: string | null;
  status: string | null;
  name: string | null;
  assignee: { id: string; name: string } | null;
  deadlineAt: string | null;
  level: string | null;
  overdueMs: number | null;
  nudgeCount: number | null;
  groupEscalatedAt: string | null;
  isMerged: boolean;
}

export type DetailItem = Omit<Item, 'mailWorkflow' | 'relatedEmails' | 'conversation'> & {
  mailWorkflow: DetailWorkflow | null;
  conversation: { id: string; runId: string | null; emailCount: number | null } | null;
  isMergedEmail: boolean;
};

export interface TimelineEntry {
  id: string;
  kind: string;
  title: string;
  actor: string;
  at: string | null;
  detail: string | null;
}

export interface EmailDetail {
  item: DetailItem;
  email: EmailRecord | null;
  permissions: { canAct: boolean; canManageTeam: boolean; isOwner: boolean };
  run: { id: string; status: string | null; alertNo: string | null } | null;
  relatedEmails: DetailItem[];
  timeline: TimelineEntry[];
  work: { status: string | null; emailCount: number } | null;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
/** An id or number the server may send either way, as text. */
const idText = (v: unknown): string | null => (typeof v === 'string' && v ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : null);

function recipients(v: unknown): Recipient[] {
  if (typeof v === 'string') return v ? [{ name: null, address: v }] : [];
  const list = Array.isArray(v) ? v : v && typeof v === 'object' ? [v] : [];
  return list.flatMap((r): Recipient[] => {
    if (typeof r === 'string') return r ? [{ name: null, address: r }] : [];
    const o = obj(r);
    const address = text(o.address) ?? text(o.email) ?? '';
    return address ? [{ name: text(o.name) || null, address }] : [];
  });
}

function readRecord(v: unknown): EmailRecord | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Obj;
  const to = recipients(o.to_recipients);
  return {
    senderName: text(o.sender_name),
    senderAddress: text(o.sender_address),
    to: to.length ? to : recipients(o.recipients),
    cc: recipients(o.cc_recipients),
    bcc: recipients(o.bcc_recipients),
    replyTo: recipients(o.reply_to),
    receivedAt: text(o.received_at),
    messageId: text(o.rfc_message_id) || null,
  };
}

function readWorkflow(v: unknown): DetailWorkflow | null {
  const o = obj(v);
  const runId = idText(o.runId);
  if (!runId) return null;
  const a = obj(o.assignee);
  const assigneeId = idText(a.id);
  return {
    runId,
    workflowId: idText(o.workflowId),
    runType: text(o.runType),
    status: text(o.status),
    name: text(o.name),
    assignee: assigneeId ? { id: assigneeId, name: text(a.name) ?? '' } : null,
    deadlineAt: text(o.deadlineAt),
    level: text(o.level),
    overdueMs: num(o.overdueMs),
    nudgeCount: num(o.nudgeCount),
    groupEscalatedAt: text(o.groupEscalatedAt),
    isMerged: o.isMerged === true,
  };
}

export function readDetailItem(v: unknown): DetailItem | null {
  const base = readItem(v);
  if (!base) return null;
  const o = obj(v);
  const c = obj(o.conversation);
  const conversationId = idText(c.id);
  const { relatedEmails: _r, mailWorkflow: _m, conversation: _c, ...rest } = base;
  void _r;
  void _m;
  void _c;
  return {
    ...rest,
    mailWorkflow: readWorkflow(o.mailWorkflow),
    conversation: conversationId ? { id: conversationId, runId: idText(c.runId), emailCount: num(c.emailCount) } : null,
    isMergedEmail: o.isMergedEmail === true,
  };
}

/** The detail answer, or null when it carries no usable item. */
export function readDetail(raw: Obj): EmailDetail | null {
  const read = readDetailItem(raw.item);
  if (!read) return null;
  // the detail tells the money events beside the item
  const item = read.finance.length ? read : { ...read, finance: readFinance(raw.finance) };
  const p = obj(raw.permissions);
  const run = obj(raw.run);
  const runId = idText(run.id);
  const work = raw.work && typeof raw.work === 'object' ? obj(raw.work) : null;
  return {
    item,
    email: readRecord(raw.email),
    permissions: { canAct: p.canAct === true, canManageTeam: p.canManageTeam === true, isOwner: p.isOwner === true },
    run: runId ? { id: runId, status: text(run.status), alertNo: idText(run.alert_no) } : null,
    relatedEmails: arr(raw.relatedEmails)
      .map(readDetailItem)
      .filter((i): i is DetailItem => i !== null),
    timeline: arr(raw.timeline)
      .map(obj)
      .filter((e) => typeof e.id === 'string')
      .map((e) => ({
        id: e.id as string,
        kind: text(e.kind) ?? 'event',
        title: text(e.title) ?? '',
        actor: text(e.actor) ?? '',
        at: text(e.at),
        detail: text(e.detail) || null,
      })),
    work: work ? { status: text(work.status), emailCount: num(work.emailCount) ?? 0 } : null,
  };
}

export type DetailLoad =
  | { ok: true; id: string; detail: EmailDetail }
  | { ok: false; id: string; status: number; error: string };

/**
 * Reads the detail of e-mail `id` (`fresh` skips any cached answer, for the
 * reads after a change). The answer is tagged with the id it belongs to.
 */
export async function loadDetail(id: string, fallback: string, opts: { fresh?: boolean; signal?: AbortSignal } = {}): Promise<DetailLoad> {
  const a = await getJson('/api/inbox/' + encodeURIComponent(id) + (opts.fresh ? '?fresh=1' : ''), opts.signal);
  if (!a.ok) return { ok: false, id, status: a.status, error: errorOf(a, fallback) };
  const detail = readDetail(a.body);
  if (!detail) return { ok: false, id, status: a.status, error: fallback };
  return { ok: true, id, detail };
}
