// The inbox's state as it lives in the address and in the list request: the
// tab, the filters and the sort; reading them on entry, writing them back
// (history replace), the request parameters, and what a tab change keeps.

export const TABS = ['todo', 'triaging', 'no_action', 'done', 'all'] as const;
export type Tab = (typeof TABS)[number];
export const REASONS = ['suggested', 'needs_human', 'analyzing', 'failed'] as const;
export type Reason = (typeof REASONS)[number];
export const RANGES = ['3d', '7d', '30d', '180d', 'year'] as const;
export type Range = (typeof RANGES)[number];
export const LEVELS = ['P0', 'P1', 'P2', 'P3'] as const;
export type Sort = 'received' | 'deadline';

export interface Filters {
  flow: string;
  level: string;
  owner: string;
  mailboxId: string;
  label: string;
  q: string;
  /** Only unread, applied in the page. */
  unread: boolean;
  from: string;
  to: string;
  range: Range | '';
  failed: boolean;
  ids: string;
  reason: Reason | '';
}

export const NO_FILTERS: Filters = {
  flow: '',
  level: '',
  owner: '',
  mailboxId: '',
  label: '',
  q: '',
  unread: false,
  from: '',
  to: '',
  range: '',
  failed: false,
  ids: '',
  reason: '',
};

export interface Address {
  /** null when the address named no tab. */
  tab: Tab | null;
  filters: Filters;
  sort: Sort;
  focus: string | null;
  mail: string | null;
  /** The space was already switched for this link. */
  resolved: boolean;
  /** Whether the address held anything of the screen's state. */
  named: boolean;
  /** The Deleted tab ("tab=deleted"), shown over the list's own tab. */
  deleted: boolean;
}

const DAY = /^\d{4}-\d{2}-\d{2}$/;

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

export function dayText(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** The from and to days of a preset, counted back from today (local time). */
export function presetDays(range: Range, today: Date): { from: string; to: string } {
  const to = dayText(today);
  if (range === 'year') return { from: `${today.getFullYear()}-01-01`, to };
  const back = { '3d': 3, '7d': 7, '30d': 30, '180d': 180 }[range];
  const from = new Date(today.getFullYear(), today.getMonth(), today.getDate() - back);
  return { from: dayText(from), to };
}

const isTab = (v: string | null): v is Tab => !!v && (TABS as readonly string[]).includes(v);
const isReason = (v: string | null): v is Reason => !!v && (REASONS as readonly string[]).includes(v);
const isRange = (v: string | null): v is Range => !!v && (RANGES as readonly string[]).includes(v);

const ADDRESS_KEYS = ['tab', 'flow', 'level', 'owner', 'mailboxId', 'label', 'from', 'to', 'range', 'filter', 'ids', 'reason', 'q', 'sort', 'focus', 'email', 'mail', 'workspace'];

export function parseAddress(search: string, today: Date): Address {
  const p = new URLSearchParams(search);
  const get = (k: string) => p.get(k)?.trim() ?? '';
  const f: Filters = { ...NO_FILTERS };
  const rawTab = p.get('tab');
  let tab: Tab | null = null;
  if (rawTab === 'mine') {
    tab = 'todo';
    f.owner = 'me';
  } else if (isTab(rawTab)) tab = rawTab;
  f.flow = get('flow');
  const level = get('level');
  if ((LEVELS as readonly string[]).includes(level)) f.level = level;
  if (!f.owner) f.owner = get('owner');
  f.mailboxId = get('mailboxId');
  f.label = get('label');
  f.ids = get('ids');
  f.q = p.get('q') ?? '';
  const range = p.get('range');
  if (isRange(range)) {
    f.range = range;
    Object.assign(f, presetDays(range, today));
  } else {
    if (DAY.test(get('from'))) f.from = get('from');
    if (DAY.test(get('to'))) f.to = get('to');
  }
  f.failed = p.get('filter') === 'failed';
  const reason = p.get('reason');
  if (isReason(reason)) f.reason = reason;
  return {
    tab,
    filters: f,
    sort: p.get('sort') === 'deadline' ? 'deadline' : 'received',
    focus: get('focus') || get('email') || null,
    mail: get('mail') || null,
    resolved: p.get('workspace') === 'resolved',
    named: ADDRESS_KEYS.some((k) => p.has(k)),
    deleted: rawTab === DELETED_TAB,
  };
}

/** Owner and sort count only on these tabs, or while searching or looking at failed screening. */
export function ownerApplies(tab: Tab, f: Filters): boolean {
  return tab === 'todo' || tab === 'done' || tab === 'all' || f.q.trim() !== '' || f.failed;
}

/**
 * The list request's filter parameters, in their fixed order. `q` is the
 * search text already debounced by the caller.
 */
export function requestParams(f: Filters, tab: Tab, sort: Sort, personal: boolean): [string, string][] {
  const applies = ownerApplies(tab, f);
  const out: [string, string][] = [];
  const add = (k: string, v: string) => v && out.push([k, v]);
  add('flow', f.flow);
  add('level', f.level);
  if (applies && !personal) add('owner', f.owner);
  add('mailboxId', f.mailboxId);
  add('label', f.label);
  add('from', f.from);
  add('to', f.to);
  if (f.failed) add('filter', 'failed');
  add('ids', f.ids);
  add('reason', f.reason);
  add('q', f.q.trim());
  if (applies && sort === 'deadline') add('sort', 'deadline');
  return out;
}

export function query(params: [string, string][]): string {
  return new URLSearchParams(params).toString();
}

/** The address value of the Deleted tab, which has no filters of its own. */
export const DELETED_TAB = 'deleted';

/** The address of the screen's state: the tab, the request parameters (a preset in place of its days) and the open mail. */
export function writeAddress(tab: Tab, f: Filters, sort: Sort, personal: boolean, mail: string | null, deleted = false): string {
  if (deleted) return query([['tab', DELETED_TAB]]);
  const params: [string, string][] = [['tab', tab]];
  for (const [k, v] of requestParams(f, tab, sort, personal)) {
    if (f.range && k === 'from') params.push(['range', f.range]);
    else if (f.range && k === 'to') continue;
    else params.push([k, v]);
  }
  if (mail) params.push(['mail', mail]);
  return query(params);
}

/** What a change of tab keeps of the filters and the sort. */
export function filtersForTab(f: Filters, sort: Sort, next: Tab): { filters: Filters; sort: Sort } {
  const broad = next === 'todo' || next === 'done' || next === 'all';
  return {
    filters: {
      ...f,
      q: '',
      failed: false,
      owner: broad || f.owner === 'me' ? f.owner : '',
      level: broad ? f.level : '',
      flow: broad ? f.flow : '',
      reason: next === 'triaging' ? f.reason : '',
    },
    sort: broad ? sort : 'received',
  };
}

/** Filters that count as "a filter is on" (only-mine's owner "me" aside). */
export function hasFilters(f: Filters, onlyMine: boolean): boolean {
  const ownerSet = f.owner !== '' && !(onlyMine && f.owner === 'me');
  return !!(f.flow || f.level || ownerSet || f.mailboxId || f.label || f.q.trim() || f.unread || f.from || f.to || f.failed || f.ids || f.reason);
}

/** Every filter cleared; only-mine keeps its owner. */
export function clearedFilters(onlyMine: boolean): Filters {
  return { ...NO_FILTERS, owner: onlyMine ? 'me' : '' };
}

/**
 * The tab the first successful load of a visit switches to when the address
 * named none: to-do when it holds e-mails (the viewer's own with only-mine),
 * else triage when that does; null keeps the tab.
 */
export function firstTab(stats: { todo: number; mine: number; triaging: number }, onlyMine: boolean): Tab | null {
  if ((onlyMine ? stats.mine : stats.todo) > 0) return 'todo';
  if (stats.triaging > 0) return 'triaging';
  return null;
}
