// Which labels one label may be merged into, and why a merge is refused.

import { displayOrder, hasChildren, Label } from './model';

export type MergeChoice = { refusal: 'sourceHasChildren' | 'noTarget' } | { targets: Label[] };

/** The other labels without children, in display order; a label with children cannot be merged at all. */
export function mergeChoice(labels: Label[], sourceKey: string): MergeChoice {
  if (hasChildren(labels, sourceKey)) return { refusal: 'sourceHasChildren' };
  const targets = displayOrder(labels).filter((l) => l.key !== sourceKey && !hasChildren(labels, l.key));
  return targets.length ? { targets } : { refusal: 'noTarget' };
}

export interface MergeAffected {
  emails: number;
  rules: number;
  workflows: number;
}

const n = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The preview figures: e-mails, rule references and assignment rules (workflows). */
export function readMergeAffected(raw: unknown): MergeAffected {
  const a = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  return { emails: n(a.emails), rules: n(a.rules), workflows: n(a.workflows) };
}
