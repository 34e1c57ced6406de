// Whether a label may be deleted for good: only when its dry run and the
// workflow list both say nothing uses it. A workflow list that could not be
// read counts as "in use", never as no workflows.

export interface DeleteAffected {
  emails: number;
  alerts: number;
  rules: number;
  suggestions: number;
}

const n = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function readDeleteAffected(raw: unknown): DeleteAffected {
  const a = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  return { emails: n(a.emails), alerts: n(a.alerts), rules: n(a.rules), suggestions: n(a.suggestions) };
}

/** `workflows` is the number of workflows using the label, or null when the list could not be read. */
export function deleteDecision(a: DeleteAffected, workflows: number | null): 'inUse' | 'unused' {
  if (workflows === null || workflows > 0) return 'inUse';
  return a.emails + a.alerts + a.rules + a.suggestions > 0 ? 'inUse' : 'unused';
}
