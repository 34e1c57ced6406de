// The label catalogue as the labels screen reads it from
// GET /api/email-labels?manage=1, and the order the screen shows it in.

export const COLORS = ['violet', 'sky', 'emerald', 'amber', 'rose', 'orange', 'teal', 'indigo', 'slate'] as const;
export type Color = (typeof COLORS)[number];

export type Visibility = 'everyone' | 'members';

export interface Label {
  key: string;
  parentKey: string | null;
  name: string;
  description: string;
  examples: string;
  color: string;
  enabled: boolean;
  allowOverlap: boolean;
  visibility: Visibility;
  visibleProfileIds: string[];
  sortOrder: number;
}

export interface Member {
  id: string;
  name: string;
  email: string | null;
}

export interface Limits {
  name: number;
  description: number;
  examples: number;
  total: number;
}

export interface Catalogue {
  labels: Label[];
  limits: Limits;
  members: Member[];
  currentProfileId: string;
  canManage: boolean;
  canAct: boolean;
  ready: boolean;
}

export const DEFAULT_LIMITS: Limits = { name: 20, description: 500, examples: 2000, total: 100 };

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown, d: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);

export function readLabel(raw: unknown): Label | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const key = text(r.key);
  if (!key) return null;
  const parent = text(r.parentKey);
  return {
    key,
    parentKey: parent || null,
    name: text(r.name),
    description: text(r.description),
    examples: text(r.examples),
    color: text(r.color) || 'slate',
    enabled: r.enabled !== false,
    allowOverlap: r.allowOverlap !== false,
    visibility: r.visibility === 'members' ? 'members' : 'everyone',
    visibleProfileIds: Array.isArray(r.visibleProfileIds) ? r.visibleProfileIds.filter((x): x is string => typeof x === 'string') : [],
    sortOrder: count(r.sortOrder, 0),
  };
}

/** Reads the management answer; members of the wrong type fall back to safe values (no rights). */
export function readCatalogue(raw: Record<string, unknown>): Catalogue {
  const labels = (Array.isArray(raw.labels) ? raw.labels : []).map(readLabel).filter((l): l is Label => l !== null);
  const lim = (raw.limits && typeof raw.limits === 'object' ? raw.limits : {}) as Record<string, unknown>;
  const members = (Array.isArray(raw.members) ? raw.members : [])
    .filter((m): m is Record<string, unknown> => !!m && typeof m === 'object' && typeof (m as Record<string, unknown>).id === 'string')
    .map((m) => ({ id: m.id as string, name: text(m.name), email: typeof m.email === 'string' ? m.email : null }));
  return {
    labels,
    limits: {
      name: count(lim.name, DEFAULT_LIMITS.name),
      description: count(lim.description, DEFAULT_LIMITS.description),
      examples: count(lim.examples, DEFAULT_LIMITS.examples),
      total: count(lim.total, DEFAULT_LIMITS.total),
    },
    members,
    currentProfileId: text(raw.currentProfileId),
    canManage: raw.canManage === true,
    canAct: raw.canAct === true,
    ready: raw.ready !== false,
  };
}

const collator = new Intl.Collator('zh-CN');

function byDisplay(a: Label, b: Label): number {
  if (a.enabled !== b.enabled) return a.enabled ? -1 : 1;
  if (a.sortOrder !== b.sortOrder) return a.sortOrder - b.sortOrder;
  return collator.compare(a.name, b.name);
}

/**
 * Display order: first-level labels (enabled first, then sort order, then
 * name by Chinese collation), each followed by its children sorted the same
 * way; labels whose parent is not in the catalogue come last.
 */
export function displayOrder(labels: Label[]): Label[] {
  const keys = new Set(labels.map((l) => l.key));
  const top = labels.filter((l) => !l.parentKey).sort(byDisplay);
  const out: Label[] = [];
  for (const t of top) {
    out.push(t);
    out.push(...labels.filter((l) => l.parentKey === t.key).sort(byDisplay));
  }
  out.push(...labels.filter((l) => l.parentKey && !keys.has(l.parentKey)).sort(byDisplay));
  return out;
}

export function hasChildren(labels: Label[], key: string): boolean {
  return labels.some((l) => l.parentKey === key);
}

/** Number of workflows per label key; each workflow counts once per label. */
export function workflowCounts(raw: Record<string, unknown>): Record<string, number> {
  const out: Record<string, number> = {};
  for (const w of Array.isArray(raw.workflows) ? raw.workflows : []) {
    const keys = w && typeof w === 'object' ? (w as Record<string, unknown>).labelKeys : null;
    if (!Array.isArray(keys)) continue;
    for (const k of new Set(keys.filter((x): x is string => typeof x === 'string'))) out[k] = (out[k] ?? 0) + 1;
  }
  return out;
}

/** Counts by label key from the statistics answer. */
export function readCounts(raw: Record<string, unknown>): Record<string, number> {
  const c = raw.counts;
  const out: Record<string, number> = {};
  if (c && typeof c === 'object' && !Array.isArray(c)) {
    for (const [k, v] of Object.entries(c as Record<string, unknown>)) if (typeof v === 'number') out[k] = v;
  }
  return out;
}
