// Whether a label may be deleted for good: when its dry run says nothing uses
// it and the workflow list names no workflow using it. A workflow list that
// could not be read counts as in use: a label is never deleted for good on a
// guess (the list can be read again later).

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

export type DeleteDecision = 'inUse' | 'unused';

/** `workflows` is the number of workflows using the label, or null when the list could not be read. */
export function deleteDecision(a: DeleteAffected, workflows: number | null): DeleteDecision {
  if (workflows === null || a.emails + a.alerts + a.rules + a.suggestions > 0 || workflows > 0) return 'inUse';
  return 'unused';
}
