// The built-in app catalogue: which apps exist, the spaces they are used in,
// the routes they own and the navigation entries they add.

import type { SpaceKind } from '../frame/shell';

export type Access = 'member' | 'manager' | 'team_admin' | 'tenant_admin';
export type Section = 'workspace' | 'setup' | 'tenant';

export interface AppNavEntry {
  section: Section;
  href: string;
  label: { zh: string; en: string };
  order: number;
  access: Access;
  teamTypes?: string[];
  hideWhen?: 'teamWorkflowEnabled';
}

export interface CatalogueApp {
  id: string;
  name: { zh: string; en: string };
  category: 'intelligence' | 'business' | 'automation' | 'life';
  /** Spaces the app is used in; absent means all. */
  spaces?: SpaceKind[];
  /** Route prefixes the app owns. */
  routes?: string[];
  entry?: string;
  nav?: AppNavEntry[];
}

export const SMART_INBOX = 'smart-inbox';

export const CATALOGUE: CatalogueApp[] = [
  {
    id: SMART_INBOX,
    name: { zh: '智能分类', en: 'Smart categories' },
    category: 'intelligence',
    entry: '/email-labels',
    routes: ['/email-labels'],
    // the labels screen, where the space's categories are kept
    nav: [{ section: 'setup', href: '/email-labels', label: { zh: '智能分类', en: 'Smart categories' }, order: 40, access: 'member' }],
  },
  { id: 'bills', name: { zh: '账单管家', en: 'Bill Keeper' }, category: 'life', spaces: ['personal'] },
  { id: 'trips', name: { zh: '行程管家', en: 'Trip Keeper' }, category: 'life', spaces: ['personal'] },
];

/** The enabled apps of the space: the shell's list minus apps not used in this kind of space. */
export function enabledApps(enabledAppIds: readonly string[], kind: SpaceKind): string[] {
  return [...new Set(enabledAppIds)].filter((id) => {
    const app = CATALOGUE.find((a) => a.id === id);
    return !app?.spaces || app.spaces.includes(kind);
  });
}

function under(path: string, prefix: string): boolean {
  return path === prefix || path.startsWith(prefix.endsWith('/') ? prefix : prefix + '/');
}

/** The app owning a path: the one with the longest matching route prefix. */
export function appOfPath(path: string): CatalogueApp | null {
  let best: { app: CatalogueApp; len: number } | null = null;
  for (const app of CATALOGUE) {
    for (const r of app.routes ?? []) {
      if (under(path, r) && (!best || r.length > best.len)) best = { app, len: r.length };
    }
  }
  return best?.app ?? null;
}

export { under as pathUnder };
