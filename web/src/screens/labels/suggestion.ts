// The AI-drafted workflow of one label: what the card shows given the
// workflows that already cover the label, and the suggestion and estimate
// read from the answer.

export interface CoverageView {
  /** 'hidden': a workflow covers the label itself; 'parent': only workflows of its parent do; 'suggest': none does. */
  kind: 'hidden' | 'parent' | 'suggest';
  parentName?: string;
  names?: string[];
  /** Every linked workflow is paused: new mail has no workflow. */
  pausedNote: boolean;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

export function coverageView(answer: Record<string, unknown>): CoverageView {
  const coverage = obj(answer.coverage);
  const listed = (Array.isArray(coverage.workflows) ? coverage.workflows : []).map(obj);
  const paused = typeof coverage.disabled === 'number' && coverage.disabled > 0;
  if (listed.some((w) => w.via === 'self')) return { kind: 'hidden', pausedNote: false };
  if (listed.length) return { kind: 'parent', parentName: text(answer.parentName), names: listed.map((w) => text(w.name)), pausedNote: false };
  return { kind: 'suggest', pausedNote: paused };
}

export interface Suggestion {
  name: string;
  labelKeys: string[];
  labelNames: string[];
  assigneeProfileId: string | null;
  assigneeName: string;
  assigneeReason: string;
  notifyVia: string;
  priority: number;
  position: string;
  reason: string;
  /** The answer's suggestion as it came, sent back as the chat's draft. */
  raw: Record<string, unknown>;
}

export function readSuggestion(v: unknown): Suggestion | null {
  const s = obj(v);
  if (!text(s.name)) return null;
  const keys = Array.isArray(s.labelKeys) ? s.labelKeys.filter((k): k is string => typeof k === 'string') : [];
  return {
    name: text(s.name),
    labelKeys: keys,
    labelNames: Array.isArray(s.labelNames) ? s.labelNames.map(text) : keys,
    assigneeProfileId: typeof s.assigneeProfileId === 'string' && s.assigneeProfileId ? s.assigneeProfileId : null,
    assigneeName: text(s.assigneeName),
    assigneeReason: text(s.assigneeReason),
    notifyVia: text(s.notifyVia) || 'auto',
    priority: typeof s.priority === 'number' ? s.priority : 10,
    position: text(s.position),
    reason: text(s.reason),
    raw: s,
  };
}

export interface EstimateView {
  days: number;
  in: number;
  lost: { name: string; count: number }[];
}

export function readEstimate(v: unknown): EstimateView | null {
  const e = obj(v);
  if (typeof e.in !== 'number') return null;
  const lost = (Array.isArray(e.lost) ? e.lost : []).map(obj).map((l) => ({ name: text(l.name), count: typeof l.count === 'number' ? l.count : 0 }));
  return { days: typeof e.days === 'number' ? e.days : 30, in: e.in, lost };
}

/** The body that creates and enables the suggested workflow. */
export function createBody(s: Suggestion) {
  return { name: s.name, enabled: true, labelKeys: s.labelKeys, assigneeProfileId: s.assigneeProfileId, notifyVia: s.notifyVia, priority: s.priority };
}
