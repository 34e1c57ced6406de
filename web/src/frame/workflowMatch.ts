// Mail workflow estimates computed in the page: the workflow answers of the
// local API carry raw "matching" material (recent e-mails, the team's
// workflows, the label catalogue); this decides which e-mails a workflow would
// take and which another workflow takes first, and reshapes those answers
// before any screen reads them.

import type { Rewriter } from './request';

export interface EmailMatch {
  id: unknown;
  labels: unknown[];
  actionType: unknown;
  importance?: unknown;
  pending: unknown;
  subject?: unknown;
  sender?: unknown;
  receivedAt?: unknown;
  summary?: unknown;
}

export interface WorkflowMatch {
  id: unknown;
  name: unknown;
  enabled: unknown;
  priority: unknown;
  labelKeys: unknown[];
}

export interface CatalogPair {
  key: unknown;
  parentKey: unknown;
}

export interface Outcome {
  candidate: boolean;
  in: boolean;
  reason: string;
  lostToId?: unknown;
  lostToName?: unknown;
}

export interface Matching {
  emails: EmailMatch[];
  workflows: WorkflowMatch[];
  catalog: CatalogPair[];
  draft?: WorkflowMatch;
  days?: unknown;
}

const collator = new Intl.Collator('zh-CN');

/** Parent key by label key, from the catalogue pairs. */
export function parentsOf(catalog: readonly CatalogPair[]): Map<unknown, unknown> {
  const m = new Map<unknown, unknown>();
  for (const p of catalog) m.set(p.key, p.parentKey ?? null);
  return m;
}

function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

/** Whether a workflow with these label keys covers mail with these labels: the label or its direct parent is selected. */
export function covers(keys: readonly unknown[], labels: readonly unknown[], parents: Map<unknown, unknown>): boolean {
  if (keys.length === 0) return false;
  return labels.some((l) => {
    if (keys.includes(l)) return true;
    const parent = parents.get(l);
    return parent !== undefined && parent !== null && keys.includes(parent);
  });
}

/** One workflow's decision for one e-mail, optionally lost to workflow `lostTo`. */
export function outcome(w: WorkflowMatch, e: EmailMatch, parents: Map<unknown, unknown>, lostTo?: WorkflowMatch): Outcome {
  if (!w.enabled) return { candidate: false, in: false, reason: '工作流已暂停' };
  if (!covers(list(w.labelKeys), list(e.labels), parents)) return { candidate: false, in: false, reason: '类型未勾选' };
  if (lostTo) {
    return {
      candidate: true,
      in: false,
      reason: `交给已有工作流「${String(lostTo.name ?? '')}」`,
      lostToId: lostTo.id,
      lostToName: lostTo.name,
    };
  }
  if (e.pending) return { candidate: true, in: false, reason: 'AI 还没判断完' };
  const type = e.actionType;
  if (type === null || type === undefined || type === '') return { candidate: true, in: false, reason: 'AI 还没给出处理判断' };
  if (type === 'noise') return { candidate: true, in: false, reason: 'AI 判断为无关信息' };
  if (type === 'fyi') return { candidate: true, in: false, reason: 'AI 判断只是通知，不需要人处理' };
  if (type === 'reply_required' || type === 'action_required') return { candidate: true, in: true, reason: '' };
  return { candidate: true, in: false, reason: '处理类型不进入工作流' };
}

function rankCompare(a: WorkflowMatch, b: WorkflowMatch): number {
  const d = Number(a.priority) - Number(b.priority);
  if (d !== 0 && !Number.isNaN(d)) return d;
  return collator.compare(String(a.name ?? ''), String(b.name ?? ''));
}

/** The enabled other workflows in rank order: priority ascending, then name in Chinese collation. */
export function rivalsOf(draft: WorkflowMatch, workflows: readonly WorkflowMatch[]): WorkflowMatch[] {
  return workflows.filter((w) => w.enabled && w.id !== draft.id).sort(rankCompare);
}

/** The draft's decision for one e-mail, ranked against its rivals (from `rivalsOf`). */
export function rankedOutcome(
  draft: WorkflowMatch,
  e: EmailMatch,
  rivals: readonly WorkflowMatch[],
  parents: Map<unknown, unknown>,
): Outcome {
  const own = outcome(draft, e, parents);
  const first = rivals.find((w) => rankCompare(w, draft) < 0 && outcome(w, e, parents).in);
  return first ? outcome(draft, e, parents, first) : own;
}

export interface PreviewRow {
  id: unknown;
  subject: unknown;
  sender: unknown;
  receivedAt: unknown;
  labels: unknown[];
  actionType: unknown;
  importance: unknown;
  summary: unknown;
  candidate: boolean;
  in: boolean;
  reason: string;
  lostToName: unknown;
}

/** The preview answer: every e-mail the draft covers (enabled or not), split into taken and not taken. */
export function previewOf(days: unknown, m: Matching) {
  const draft = m.draft as WorkflowMatch;
  const parents = parentsOf(list(m.catalog) as CatalogPair[]);
  const rivals = rivalsOf(draft, list(m.workflows) as WorkflowMatch[]);
  const all: PreviewRow[] = [];
  for (const e of list(m.emails) as EmailMatch[]) {
    if (!covers(list(draft.labelKeys), list(e.labels), parents)) continue;
    const o = rankedOutcome(draft, e, rivals, parents);
    all.push({
      id: e.id,
      subject: e.subject,
      sender: e.sender,
      receivedAt: e.receivedAt,
      labels: list(e.labels),
      actionType: e.actionType,
      importance: e.importance,
      summary: e.summary,
      candidate: true,
      in: o.in,
      reason: o.reason,
      lostToName: o.lostToName ?? null,
    });
  }
  const taken = all.filter((r) => r.in);
  const out = all.filter((r) => !r.in);
  return { days, in: taken, out, all, stats: { in: taken.length, out: out.length, all: all.length } };
}

export interface Estimate {
  days: unknown;
  in: number;
  lost: { name: string; count: number }[];
}

/** The suggestion's estimate: how many sampled e-mails the suggested workflow takes, and the top 3 it loses to. */
export function estimateOf(m: Matching): Estimate {
  const d = (m.draft ?? {}) as Partial<WorkflowMatch>;
  const draft: WorkflowMatch = {
    name: d.name,
    priority: d.priority,
    labelKeys: list(d.labelKeys),
    enabled: d.enabled === undefined ? true : d.enabled,
    id: 'draft',
  };
  const parents = parentsOf(list(m.catalog) as CatalogPair[]);
  const rivals = rivalsOf(draft, list(m.workflows) as WorkflowMatch[]);
  let taken = 0;
  const lost = new Map<string, number>();
  for (const e of list(m.emails) as EmailMatch[]) {
    if (!covers(draft.labelKeys, list(e.labels), parents)) continue;
    const o = rankedOutcome(draft, e, rivals, parents);
    if (o.in) taken++;
    else if (o.lostToName !== undefined) {
      const name = String(o.lostToName ?? '');
      lost.set(name, (lost.get(name) ?? 0) + 1);
    }
  }
  // Map keeps first-met order and the sort is stable, so ties stay in that order.
  const top = [...lost].map(([name, count]) => ({ name, count })).sort((a, b) => b.count - a.count);
  return { days: m.days, in: taken, lost: top.slice(0, 3) };
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The reshaped body of a workflow answer, or null when this answer is not one to reshape. */
export function reshapeWorkflowAnswer(method: string, path: string, body: unknown): unknown | null {
  if (!isObject(body) || !isObject(body.matching)) return null;
  const bare = path.split('?')[0];
  const m = body.matching as unknown as Matching;
  if (method === 'GET' && bare === '/api/mail-workflows') {
    const { matching: _dropped, ...rest } = body;
    if (Array.isArray(rest.members)) {
      rest.members = [...rest.members].sort((a, b) =>
        collator.compare(String((a as { name?: unknown })?.name ?? ''), String((b as { name?: unknown })?.name ?? '')),
      );
    }
    return rest;
  }
  if (method === 'POST' && bare === '/api/mail-workflows/preview') {
    if (!isObject(m.draft)) return null;
    return previewOf(body.days, m);
  }
  if (method === 'POST' && bare === '/api/mail-workflows/suggest') {
    const { matching: _dropped, ...rest } = body;
    return { ...rest, estimate: estimateOf({ ...m, days: m.days ?? body.days }) };
  }
  return null;
}

/** The request wrapper's rewriter for workflow answers: status and headers stay, the body is reshaped. */
export const rewriteWorkflowAnswer: Rewriter = async (method, path, res) => {
  if (!res.ok || !path.startsWith('/api/mail-workflows')) return res;
  let body: unknown;
  try {
    body = await res.clone().json();
  } catch {
    return res;
  }
  const next = reshapeWorkflowAnswer(method, path, body);
  if (next === null) return res;
  const headers = new Headers(res.headers);
  headers.delete('content-length');
  return new Response(JSON.stringify(next), { status: res.status, statusText: res.statusText, headers });
};
