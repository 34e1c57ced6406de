// The dashboard's rules without markup: the greeting by the hour and the
// name it may carry, the week group of an upcoming work, the sections' sizes
// and totals, and the requests of one load.

import type { DueCounts, Summary } from '../works/model';

export const SECTIONS = ['focus', 'upcoming', 'anytime'] as const;
export type Section = (typeof SECTIONS)[number];

/** How many works each list request asks for. */
export const LIMITS = { focus: 20, upcoming: 8, anytime: 10, done: 5 } as const;
export const DUE_OF: Record<Section, 'focus' | 'later' | 'none'> = { focus: 'focus', upcoming: 'later', anytime: 'none' };

export const COLLAPSED_KEY = 'workbench:collapsed:';

export type Greeting = 'morning' | 'afternoon' | 'evening';

export function greeting(hour: number): Greeting {
  if (hour >= 5 && hour <= 11) return 'morning';
  if (hour >= 12 && hour <= 17) return 'afternoon';
  return 'evening';
}

/** The display name when it may stand in the greeting: not empty, no e-mail address, not a phone number. */
export function usableName(name: string | null | undefined): string | null {
  const n = (name ?? '').trim();
  if (!n || n.includes('@')) return null;
  if (/^[\d\s+()-]+$/.test(n) && (n.match(/\d/g) ?? []).length >= 5) return null;
  return n;
}

export type WeekGroup = 'thisWeek' | 'nextWeek' | 'later';

/** Monday 00:00 (local) of the week that holds d. */
function weekStart(d: Date): number {
  const back = (d.getDay() + 6) % 7;
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - back).getTime();
}

/** The week group of a due date (weeks start on Monday); no date or this week and earlier is "this week". */
export function weekGroup(dueAt: string | null, now: Date): WeekGroup {
  const ms = dueAt ? Date.parse(dueAt) : NaN;
  if (Number.isNaN(ms)) return 'thisWeek';
  const thisWeek = weekStart(now);
  const nextWeek = weekStart(new Date(thisWeek + 7.5 * 86_400_000));
  const afterNext = weekStart(new Date(nextWeek + 7.5 * 86_400_000));
  if (ms < nextWeek) return 'thisWeek';
  if (ms < afterNext) return 'nextWeek';
  return 'later';
}

/**
 * The counts of the chosen source: the summary's totals for all sources,
 * else the source's own (works without an app for "generic"); nothing
 * counted when the summary does not list it.
 */
export function sourceCounts(summary: Summary | undefined, app: string): (DueCounts & { todo: number }) | undefined {
  if (!summary || app === 'all') return summary;
  const id = app === 'generic' ? null : app;
  const a = summary.apps.find((x) => x.appId === id);
  return { todo: a?.count ?? 0, overdue: 0, dueSoon: 0, upcoming: 0, anytime: 0, ...a?.buckets };
}

/** A section's total: the larger of the summary's figure and the works listed. */
export function sectionTotal(fromSummary: number, listed: number): number {
  return Math.max(fromSummary, listed);
}

/** A stats chip: none, or the due bucket the focus section is narrowed to. */
export type Chip = 'none' | 'overdue' | 'dueSoon';
/** The focus request's due range for a chip: the chip's own bucket, so the list shows what the chip counts. */
const FOCUS_DUE: Record<Chip, string> = { none: 'focus', overdue: 'overdue', dueSoon: 'soon' };

/** The path of one list request of a load. */
export function listPath(kind: Section | 'done', app: string, scope: string | null, chip: Chip = 'none'): string {
  const p = new URLSearchParams();
  p.set('status', kind === 'done' ? 'done' : 'todo');
  if (kind !== 'done') p.set('due', kind === 'focus' ? FOCUS_DUE[chip] : DUE_OF[kind]);
  p.set('limit', String(LIMITS[kind]));
  if (app !== 'all') p.set('app', app);
  if (scope) p.set('owner', scope);
  p.set('summaries', 'later');
  return '/api/works?' + p.toString();
}

/** The works screen's address for "查看全部" of a section. */
export function allLink(section: Section, app: string, scope: string | null): string {
  const p = new URLSearchParams();
  p.set('due', DUE_OF[section]);
  if (app !== 'all') p.set('app', app);
  if (scope && scope !== 'me') p.set('owner', scope);
  return '/works?' + p.toString();
}
