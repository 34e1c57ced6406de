// The works screen's filters as they live in the page address: read on
// entry (unknown values fall back to their defaults), written back with the
// defaults left out, and turned into the list request's parameters.

export const STATUSES = ['todo', 'done', 'dismissed'] as const;
export type Status = (typeof STATUSES)[number];
export const DUES = ['all', 'focus', 'later', 'none'] as const;
export type Due = (typeof DUES)[number];
export const OWNERS = ['me', 'unassigned', 'all'] as const;
export type Owner = (typeof OWNERS)[number];

export const PAGE_SIZE = 50;
export const SEARCH_MAX = 50;

export interface WorkFilters {
  q: string;
  status: Status;
  due: Due;
  /** "all", "generic", an app id or "us:" + a plug-in's UUID. */
  app: string;
  /** Only read in team spaces. */
  owner: Owner;
}

export const DEFAULT_FILTERS: WorkFilters = { q: '', status: 'todo', due: 'all', app: 'all', owner: 'me' };

const APP_ID = /^[a-z0-9][a-z0-9-]{0,63}$/;
const SCENE_ID = /^us:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** Whether an app value may stand in the address ("all" and "generic" included). */
export function isAppValue(v: string): boolean {
  return APP_ID.test(v) || SCENE_ID.test(v);
}

function oneOf<T extends string>(list: readonly T[], v: string | null, fallback: T): T {
  return v !== null && (list as readonly string[]).includes(v) ? (v as T) : fallback;
}

export interface WorksAddress {
  filters: WorkFilters;
  /** The open work's id, or null. */
  work: string | null;
}

export function parseWorksAddress(search: string): WorksAddress {
  const p = new URLSearchParams(search);
  const app = (p.get('app') ?? '').trim();
  const filters: WorkFilters = {
    q: [...(p.get('q') ?? '')].slice(0, SEARCH_MAX).join(''),
    status: oneOf(STATUSES, p.get('status'), 'todo'),
    due: oneOf(DUES, p.get('due'), 'all'),
    app: app && isAppValue(app) ? app : 'all',
    owner: oneOf(OWNERS, p.get('owner'), 'me'),
  };
  const work = (p.get('work') ?? '').trim();
  return { filters, work: work || null };
}

/** The address query (without "?") of the filters and the open work; defaults are left out. */
export function worksQuery(f: WorkFilters, work: string | null, team: boolean): string {
  const out: [string, string][] = [];
  if (f.q) out.push(['q', f.q]);
  if (f.status !== 'todo') out.push(['status', f.status]);
  if (f.due !== 'all') out.push(['due', f.due]);
  if (f.app !== 'all') out.push(['app', f.app]);
  if (team && f.owner !== 'me') out.push(['owner', f.owner]);
  if (work) out.push(['work', work]);
  return new URLSearchParams(out).toString();
}

/** The parameters of GET /api/works for one page. */
export function listParams(f: WorkFilters, offset: number, team: boolean): string {
  const out: [string, string][] = [
    ['status', f.status],
    ['limit', String(PAGE_SIZE)],
    ['offset', String(offset)],
  ];
  if (team) out.push(['owner', f.owner]);
  const q = f.q.trim();
  if (q) out.push(['q', q]);
  if (f.due !== 'all' && f.status === 'todo') out.push(['due', f.due]);
  if (f.app !== 'all') out.push(['app', f.app]);
  return new URLSearchParams(out).toString();
}
