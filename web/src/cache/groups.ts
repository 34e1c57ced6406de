// Which cached local API paths belong together: each group is refreshed as a
// whole and announces its changes with one page event.

export type Group =
  | 'works'
  | 'inbox'
  | 'labels'
  | 'tidy'
  | 'guidance'
  | 'mailboxes'
  | 'billing'
  | 'notify'
  | 'integrations'
  | 'teams'
  | 'rules'
  | 'spaceExtras'
  | 'apps';

export const GROUP_EVENTS: Record<Group, string> = {
  works: 'tidepost:works-changed',
  inbox: 'tidepost:inbox-changed',
  labels: 'tidepost:labels-changed',
  tidy: 'tidepost:tidy-changed',
  guidance: 'tidepost:guidance-changed',
  mailboxes: 'tidepost:mailboxes-changed',
  billing: 'tidepost:billing-changed',
  notify: 'tidepost:notify-changed',
  integrations: 'tidepost:integrations-changed',
  teams: 'tidepost:teams-changed',
  rules: 'tidepost:rules-changed',
  spaceExtras: 'tidepost:space-extras-changed',
  apps: 'tidepost:apps-changed',
};

export const ALL_GROUPS = Object.keys(GROUP_EVENTS) as Group[];

const ID = '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}';

// Order matters: the first matching row wins.
const TABLE: [RegExp, Group][] = [
  [new RegExp(`^/api/works(?:/summary|/summaries|/${ID})?$`, 'i'), 'works'],
  [new RegExp(`^/api/inbox(?:/${ID})?$`, 'i'), 'inbox'],
  [new RegExp(`^/api/emails/${ID}/(?:reply|attachments)$`, 'i'), 'inbox'],
  [/^\/api\/email-labels$/, 'labels'],
  [/^\/api\/mail-tidy\/current$/, 'tidy'],
  [/^\/api\/ai-guidance$/, 'guidance'],
  [/^\/api\/mailboxes$/, 'mailboxes'],
  [/^\/api\/billing\/overview$/, 'billing'],
  [/^\/api\/me\/work-notify$/, 'notify'],
  [/^\/api\/(?:alerts\/channels|alerts\/rules|tenant\/im-apps)$/, 'integrations'],
  [/^\/api\/teams$/, 'teams'],
  [/^\/api\/team-assign-rules$/, 'rules'],
  [/^\/api\/(?:invitations|alert-levels|works\/assignees)$/, 'spaceExtras'],
  // the apps screen's switches and plug-in list
  [/^\/api\/(?:apps\/purchases|user-scenes)$/, 'apps'],
];

const WORK_DETAIL = new RegExp(`^/api/works/(${ID})$`, 'i');

/** The path without its query (and fragment). */
export function pathOnly(path: string): string {
  const q = path.search(/[?#]/);
  return q < 0 ? path : path.slice(0, q);
}

/** The refresh group of a local API path (with or without query), or null. */
export function groupOf(path: string): Group | null {
  const p = pathOnly(path);
  for (const [re, g] of TABLE) if (re.test(p)) return g;
  return null;
}

/** The work id when the path is one work's detail, else null. */
export function workDetailId(path: string): string | null {
  const m = WORK_DETAIL.exec(pathOnly(path));
  return m ? m[1] : null;
}
