// The two local corrections laid over every list answer for 15 seconds after
// the page changed something itself: e-mails it removed stay hidden, and
// labels it set win over the server's, because an answer that was already on
// its way (or a server that has not caught up yet) would bring them back.

import type { Item, ListAnswer } from './model';

export const CORRECTION_MS = 15_000;

export interface Corrections {
  /** E-mail id → when it was removed here. */
  removed: Map<string, number>;
  /** E-mail id → the labels set here and when. */
  labels: Map<string, { labels: string[]; at: number }>;
}

export function newCorrections(): Corrections {
  return { removed: new Map(), labels: new Map() };
}

/** Drops corrections older than 15 seconds. */
export function prune(c: Corrections, now: number): void {
  for (const [id, at] of c.removed) if (now - at >= CORRECTION_MS) c.removed.delete(id);
  for (const [id, l] of c.labels) if (now - l.at >= CORRECTION_MS) c.labels.delete(id);
}

function tabOfState(state: string | null): 'todo' | 'triaging' | null {
  if (state === 'triaging') return 'triaging';
  if (state && ['open', 'snoozed', 'todo', 'unassigned', 'in_progress', 'overdue'].includes(state)) return 'todo';
  return null;
}

function bump(counts: Map<string, number>, key: string, by: number) {
  counts.set(key, Math.max(0, (counts.get(key) ?? 0) + by));
}

/** The item with its group's e-mail counts lowered by `gone`. */
function shrinkGroup(it: Item, gone: number): Item {
  if (gone === 0) return it;
  const less = <T extends { emailCount?: number | null }>(g: T | null): T | null =>
    g && typeof g.emailCount === 'number' ? { ...g, emailCount: Math.max(1, g.emailCount - gone) } : g;
  return { ...it, workflow: less(it.workflow), mailWorkflow: less(it.mailWorkflow), work: less(it.work), conversation: less(it.conversation) };
}

/** The answer with both corrections applied; the answer itself is left as it was. */
export function applyCorrections(a: ListAnswer, c: Corrections, now: number): ListAnswer {
  prune(c, now);
  if (c.removed.size === 0 && c.labels.size === 0) return a;
  const stats = { ...a.stats };
  let total = a.total;
  let emailTotal = a.emailTotal;
  const lower = (it: Item) => {
    total = Math.max(0, total - 1);
    if (emailTotal !== null) emailTotal = Math.max(0, emailTotal - 1);
    const tab = tabOfState(it.displayState ?? it.handlingState);
    if (tab) stats[tab] = Math.max(0, stats[tab] - 1);
  };

  const counts = new Map(a.labelCounts.map((x) => [x.label, x.count]));
  let countsMoved = false;
  const relabel = (it: Item): Item => {
    const o = c.labels.get(it.id);
    if (!o) return it;
    const same = o.labels.length === it.labels.length && o.labels.every((l, i) => l === it.labels[i]);
    if (same) return it;
    for (const l of it.labels.length ? it.labels : [a.meta.untaggedKey]) bump(counts, l, -1);
    for (const l of o.labels.length ? o.labels : [a.meta.untaggedKey]) bump(counts, l, 1);
    countsMoved = true;
    return { ...it, labels: [...o.labels] };
  };

  const items: Item[] = [];
  for (const it of a.items) {
    if (c.removed.has(it.id)) {
      lower(it);
      continue;
    }
    const related = it.relatedEmails.filter((r) => {
      if (!c.removed.has(r.id)) return true;
      lower(r);
      return false;
    });
    const gone = it.relatedEmails.length - related.length;
    items.push(relabel({ ...shrinkGroup(it, gone), relatedEmails: related.map(relabel) }));
  }
  return {
    ...a,
    items,
    total,
    emailTotal,
    stats,
    labelCounts: countsMoved ? [...counts].map(([label, count]) => ({ label, count })) : a.labelCounts,
  };
}
