// The auto-assign screen's own logic: reading the rule list answer, moving a
// rule by swapping priorities with its neighbour, the suggested rule carried
// in the page address, the editor draft's dirty check and the urgency levels
// with their nudge window.

import { sameSet } from '../../frame/sets';

export interface Rule {
  id: string;
  name: string;
  enabled: boolean;
  priority: number;
  appIds: string[];
  labelKeys: string[];
  assigneeProfileId: string;
  webhookChannelIds: string[];
}
export interface Member {
  id: string;
  name: string;
  email: string;
  role: string;
}
export interface RuleList {
  rules: Rule[];
  apps: { appId: string; appName: string }[];
  labels: { key: string; name: string }[];
  webhookOptions: { id: string; name: string; enabled: boolean }[];
  members: Member[];
  canManage: boolean;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const strs = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => !!x && typeof x === 'object') : []);

export function readRuleList(d: Record<string, unknown>): RuleList {
  return {
    rules: list(d.rules).map((r) => ({
      id: str(r.id),
      name: str(r.name),
      enabled: r.enabled !== false,
      priority: typeof r.priority === 'number' ? r.priority : 0,
      appIds: strs(r.appIds),
      labelKeys: strs(r.labelKeys),
      assigneeProfileId: str(r.assigneeProfileId),
      webhookChannelIds: strs(r.webhookChannelIds),
    })),
    apps: list(d.apps).map((a) => ({ appId: str(a.appId), appName: str(a.appName) || str(a.appId) })),
    labels: list(d.labels).map((l) => ({ key: str(l.key), name: str(l.name) || str(l.key) })),
    webhookOptions: list(d.webhookOptions).map((w) => ({ id: str(w.id), name: str(w.name), enabled: w.enabled !== false })),
    members: list(d.members).map((m) => ({ id: str(m.id), name: str(m.name), email: str(m.email), role: str(m.role) })),
    canManage: d.canManage === true,
  };
}

export const MAX_PRIORITY = 100000;

/**
 * The two priority changes that move rule `index` one place up (-1) or down
 * (+1) in the list shown: the two rules swap priorities, and when they are
 * equal the upper one gets one less (not below 0) and the lower one more
 * (not above the maximum). Null at either end.
 */
export function moveChanges(rules: Rule[], index: number, dir: -1 | 1): { id: string; priority: number }[] | null {
  const other = index + dir;
  if (index < 0 || index >= rules.length || other < 0 || other >= rules.length) return null;
  const [upper, lower] = dir < 0 ? [rules[other], rules[index]] : [rules[index], rules[other]];
  // the moved rule goes above or below its neighbour: the new upper one is the old lower one
  if (upper.priority === lower.priority) {
    const p = upper.priority;
    return [
      { id: lower.id, priority: Math.max(0, p - 1) },
      { id: upper.id, priority: Math.min(MAX_PRIORITY, p + 1) },
    ];
  }
  return [
    { id: lower.id, priority: upper.priority },
    { id: upper.id, priority: lower.priority },
  ];
}

export const NOTIFY_WAYS = ['auto', 'cairn', 'feishu', 'dingtalk', 'wecom', 'email'] as const;

export interface Suggestion {
  labels: string[];
  assignee: string;
  name: string;
  priority: number;
  notify: string;
}

/** The query parameters the route reads: the label filter, a new rule, or a suggested one (null unless labels, assignee and name are all there). */
export function readQuery(search: string): { labelKey: string; isNew: boolean; suggestion: Suggestion | null } {
  const q = new URLSearchParams(search);
  const labelKey = (q.get('labelKey') ?? '').trim();
  const isNew = q.get('new') === '1';
  let suggestion: Suggestion | null = null;
  if (q.get('suggest') === '1') {
    const labels = [...new Set((q.get('labels') ?? '').split(',').map((s) => s.trim()).filter(Boolean))].slice(0, 50);
    const assignee = (q.get('assignee') ?? '').trim();
    const name = [...(q.get('name') ?? '').trim()].slice(0, 80).join('');
    const raw = q.get('priority');
    const n = raw !== null && /^\d+$/.test(raw.trim()) ? Number(raw.trim()) : NaN;
    const priority = Number.isInteger(n) && n >= 0 && n <= MAX_PRIORITY ? n : 10;
    const notifyRaw = q.get('notify') ?? '';
    const notify = (NOTIFY_WAYS as readonly string[]).includes(notifyRaw) ? notifyRaw : 'auto';
    if (labels.length && assignee && name) suggestion = { labels, assignee, name, priority, notify };
  }
  return { labelKey, isNew, suggestion };
}

export interface Draft {
  name: string;
  appIds: string[];
  labelKeys: string[];
  assigneeProfileId: string;
  webhookChannelIds: string[];
}

export const emptyDraft = (): Draft => ({ name: '', appIds: [], labelKeys: [], assigneeProfileId: '', webhookChannelIds: [] });

export const draftOf = (r: Rule): Draft => ({
  name: r.name,
  appIds: [...r.appIds],
  labelKeys: [...r.labelKeys],
  assigneeProfileId: r.assigneeProfileId,
  webhookChannelIds: [...r.webhookChannelIds],
});

const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

/** Whether the draft differs from what it was opened from: kinds in order, webhook ids as a set. */
export function isDirty(d: Draft, saved: Draft): boolean {
  return (
    d.name !== saved.name ||
    d.assigneeProfileId !== saved.assigneeProfileId ||
    !sameList(d.appIds, saved.appIds) ||
    !sameList(d.labelKeys, saved.labelKeys) ||
    !sameSet(d.webhookChannelIds, saved.webhookChannelIds)
  );
}

export type DraftProblem = 'nameRequired' | 'kindRequired' | 'assigneeRequired';

/** The first thing that keeps the draft from being saved, in the order the editor asks. */
export function draftProblem(d: Draft): DraftProblem | null {
  if (!d.name.trim()) return 'nameRequired';
  if (!d.appIds.length && !d.labelKeys.length) return 'kindRequired';
  if (!d.assigneeProfileId) return 'assigneeRequired';
  return null;
}

/** The editor filled from a suggestion: only labels that exist, the assignee only when a member. */
export function draftFromSuggestion(s: Suggestion, l: RuleList): Draft {
  const keys = new Set(l.labels.map((x) => x.key));
  return {
    ...emptyDraft(),
    name: s.name,
    labelKeys: s.labels.filter((k) => keys.has(k)),
    assigneeProfileId: l.members.some((m) => m.id === s.assignee) ? s.assignee : '',
  };
}

/** Members whose name, e-mail or role hold the search, the first `max` of them and how many matched. */
export function searchMembers(members: Member[], query: string, max = 5): { shown: Member[]; total: number } {
  const q = query.trim().toLowerCase();
  const hit = q ? members.filter((m) => [m.name, m.email, m.role].some((f) => f.toLowerCase().includes(q))) : members;
  return { shown: hit.slice(0, max), total: hit.length };
}

/** The label chips of the filter: every label some rule uses, plus the one asked for. */
export function filterChips(l: RuleList, requested: string): string[] {
  const used = new Set(l.rules.flatMap((r) => r.labelKeys));
  if (requested) used.add(requested);
  const order = l.labels.map((x) => x.key).filter((k) => used.has(k));
  return [...order, ...[...used].filter((k) => !order.includes(k))];
}

// Urgency levels and the nudge window.

export const LEVELS = ['P0', 'P1', 'P2', 'P3'] as const;
export const LEVEL_COLOURS = ['rose', 'orange', 'amber', 'sky', 'emerald', 'violet', 'slate'] as const;
export const TIME_ZONES = ['Asia/Shanghai', 'Asia/Singapore', 'Asia/Tokyo', 'UTC', 'Europe/London', 'America/Los_Angeles'] as const;
export type LevelLabels = Record<(typeof LEVELS)[number], { name: string; color: string }>;
export interface Nudge {
  timeZone: string;
  startMinute: number;
  endMinute: number;
}
export const DEFAULT_LEVELS: LevelLabels = {
  P0: { name: '立即', color: 'rose' },
  P1: { name: '当天', color: 'orange' },
  P2: { name: '3 天内', color: 'sky' },
  P3: { name: '1 周内', color: 'slate' },
};
export const DEFAULT_NUDGE: Nudge = { timeZone: 'Asia/Shanghai', startMinute: 570, endMinute: 1140 };

export interface Levels {
  labels: LevelLabels;
  canEdit: boolean;
  groupChannelConfigured: boolean;
  nudge: Nudge;
}

/** Names trimmed and cut to 8 characters, empty ones and unknown colours back to the defaults. */
export function cleanLabels(raw: unknown): LevelLabels {
  const src = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const out = {} as LevelLabels;
  for (const k of LEVELS) {
    const e = src[k] && typeof src[k] === 'object' ? (src[k] as Record<string, unknown>) : {};
    const name = [...str(e.name).trim()].slice(0, 8).join('');
    const color = (LEVEL_COLOURS as readonly string[]).includes(str(e.color)) ? str(e.color) : DEFAULT_LEVELS[k].color;
    out[k] = { name: name || DEFAULT_LEVELS[k].name, color };
  }
  return out;
}

export function cleanNudge(raw: unknown): Nudge {
  const src = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const minute = (v: unknown, d: number) => (typeof v === 'number' && Number.isInteger(v) && v >= 0 && v < 1440 ? v : d);
  return {
    timeZone: (TIME_ZONES as readonly string[]).includes(str(src.timeZone)) ? str(src.timeZone) : DEFAULT_NUDGE.timeZone,
    startMinute: minute(src.startMinute, DEFAULT_NUDGE.startMinute),
    endMinute: minute(src.endMinute, DEFAULT_NUDGE.endMinute),
  };
}

export function readLevels(d: Record<string, unknown>): Levels {
  return {
    labels: cleanLabels(d.labels),
    canEdit: d.canEdit === true,
    groupChannelConfigured: d.groupChannelConfigured === true,
    nudge: cleanNudge(d.nudge),
  };
}

export const clock = (m: number) => `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;

/** The six colours of the assignees' initials, picked by the member's position. */
export const INITIAL_COLOURS = ['violet', 'sky', 'emerald', 'amber', 'rose', 'indigo'] as const;
export function initialColour(members: Member[], id: string): string {
  const i = members.findIndex((m) => m.id === id);
  return INITIAL_COLOURS[(i < 0 ? 0 : i) % INITIAL_COLOURS.length];
}
