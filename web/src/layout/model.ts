// What the layout shows, computed from the shell answer: the shell context of
// the screens, the navigation items, the spaces of the rail, the guard's
// redirects and small formatting rules. Pure functions, no React.

import { appOfPath, CATALOGUE, enabledApps, pathUnder, Section, SMART_INBOX } from '../apps/catalogue';
import type { Lang } from '../frame/lang';
import { activeSpace, Shell, ShellUser, Space, SpaceKind, spaceKind } from '../frame/shell';

export interface ShellContext {
  spaceKind: SpaceKind;
  teamType: string | null;
  financeWorkflowEnabled: boolean;
  canManageTeam: boolean;
  canActInSpace: boolean;
  canManageTenant: boolean;
  accountOwner: { name: string; email: string | null } | null;
  enabledAppIds: string[];
  user: ShellUser;
}

export function shellContext(shell: Shell, externalAccount: string): ShellContext {
  const kind = spaceKind(shell);
  const active = activeSpace(shell);
  return {
    spaceKind: kind,
    teamType: shell.activeTeamType ?? null,
    financeWorkflowEnabled: shell.activeTeamType === 'finance' && !!shell.teamWorkflowEnabled,
    canManageTeam: !!shell.canManageTeam,
    canActInSpace: shell.canActInSpace ?? true,
    canManageTenant: !!shell.canManageTenant,
    accountOwner:
      active?.relationship === 'joined'
        ? { name: active.ownerName || externalAccount, email: active.ownerEmail ?? null }
        : null,
    enabledAppIds: enabledApps(shell.enabledAppIds, kind),
    user: shell.user,
  };
}

// ---- navigation ----

export type NavIcon = 'dashboard' | 'inbox' | 'apps' | 'tidy' | 'guidance' | 'app';

export interface NavItem {
  href: string;
  label: string;
  icon: NavIcon;
  order: number;
  badge?: number;
  section: Section;
}

export interface NavLabels {
  dashboard: string;
  inbox: string;
  apps: string;
  mailTidy: string;
  aiGuidance: string;
}

export function navItems(shell: Shell, ctx: ShellContext, labels: NavLabels, lang: Lang): NavItem[] {
  const spaceActive = !!shell.activeTeamId;
  const teamOrSpace = spaceActive || !!shell.activeTenantId;
  const items: NavItem[] = [
    { href: '/dashboard', label: labels.dashboard, icon: 'dashboard', order: 10, section: 'workspace' },
    { href: '/inbox', label: labels.inbox, icon: 'inbox', order: 20, section: 'workspace' },
  ];
  if (teamOrSpace) items.push({ href: '/apps', label: labels.apps, icon: 'apps', order: 30, section: 'workspace' });
  if (spaceActive && ctx.canManageTeam && ctx.enabledAppIds.includes(SMART_INBOX)) {
    items.push({ href: '/mail-tidy', label: labels.mailTidy, icon: 'tidy', order: 31, section: 'workspace' });
  }
  for (const app of CATALOGUE) {
    if (!ctx.enabledAppIds.includes(app.id)) continue;
    for (const e of app.nav ?? []) {
      if (e.section === 'setup' && !spaceActive) continue;
      if (e.section === 'tenant') continue;
      const allowed =
        e.access === 'member' ||
        (e.access === 'manager' && (ctx.canManageTenant || ctx.canManageTeam)) ||
        (e.access === 'team_admin' && ctx.canManageTeam) ||
        (e.access === 'tenant_admin' && ctx.canManageTenant);
      if (!allowed) continue;
      if (e.teamTypes && !e.teamTypes.includes(shell.activeTeamType ?? '')) continue;
      if (e.hideWhen === 'teamWorkflowEnabled' && shell.teamWorkflowEnabled) continue;
      items.push({ href: e.href, label: e.label[lang], icon: 'app', order: e.order, section: e.section });
    }
  }
  if (spaceActive) {
    items.push({
      href: '/ai-guidance',
      label: labels.aiGuidance,
      icon: 'guidance',
      order: 1000,
      section: 'tenant',
      badge: Number(shell.aiGuidancePending) || 0,
    });
  }
  const rank: Record<Section, number> = { workspace: 0, setup: 1, tenant: 2 };
  return items.sort((a, b) => rank[a.section] - rank[b.section] || a.order - b.order);
}

/** The href of the item shown as current for a path, or null. */
export function currentHref(path: string, hrefs: readonly string[]): string | null {
  if (hrefs.includes(path)) return path;
  let best: string | null = null;
  for (const h of hrefs) {
    if (h !== '/' && pathUnder(path, h) && (!best || h.length > best.length)) best = h;
  }
  return best;
}

export function badgeText(n: number): string {
  return n > 99 ? '99+' : String(n);
}

/** A notification's link when the page may follow it: a path of this page
 * that begins with one "/" and holds no backslash and no control character
 * (browsers read "/\host" and "//host" as another site); otherwise null. */
export function followableLink(link: unknown): string | null {
  if (typeof link !== 'string') return null;
  const path = link.trim();
  if (!path.startsWith('/') || path.startsWith('//')) return null;
  if (/[\\\u0000-\u001f\u007f-\u009f]/.test(path)) return null;
  return path;
}

// ---- spaces ----

/** Initials shown for a team: first character, or up to two word initials / a short word in capitals. */
export function teamInitials(name: string): string {
  const trimmed = name.trim();
  if (!trimmed) return '?';
  const first = [...trimmed][0];
  if (!/[A-Za-z0-9]/.test(first)) return first;
  const words = trimmed.split(/[\s&/_-]+/).filter(Boolean);
  if (words.length === 1) {
    const w = words[0];
    return w.length <= 3 ? w.toUpperCase() : w[0].toUpperCase();
  }
  return (words[0][0] + words[1][0]).toUpperCase();
}

export const TEAM_COLOURS = 8;

/** One of 8 colours chosen by a 31-multiplier hash of the name. */
export function teamColour(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  return h % TEAM_COLOURS;
}

export interface OwnerGroup {
  ownerName: string;
  ownerEmail: string;
  organizationId: string;
  teams: Space[];
}

/** Spaces of the rail: personal, created teams, then joined teams grouped by owning account. */
export function railSpaces(spaces: readonly Space[]): { personal: Space | null; created: Space[]; joined: OwnerGroup[] } {
  const collator = new Intl.Collator('zh-CN');
  const byName = (a: Space, b: Space) => collator.compare(a.name ?? '', b.name ?? '') || collator.compare(a.id, b.id);
  const personal = spaces.find((s) => s.relationship === 'personal') ?? null;
  const created = spaces.filter((s) => s.relationship === 'created');
  const groups = new Map<string, OwnerGroup>();
  for (const s of spaces) {
    if (s.relationship !== 'joined') continue;
    const key = s.organizationId ?? s.ownerProfileId ?? s.ownerEmail ?? '';
    let g = groups.get(key);
    if (!g) {
      g = { ownerName: s.ownerName ?? '', ownerEmail: s.ownerEmail ?? '', organizationId: s.organizationId ?? '', teams: [] };
      groups.set(key, g);
    }
    g.teams.push(s);
  }
  const joined = [...groups.values()].sort(
    (a, b) =>
      collator.compare(a.ownerName, b.ownerName) ||
      collator.compare(a.ownerEmail, b.ownerEmail) ||
      collator.compare(a.organizationId, b.organizationId),
  );
  for (const g of joined) g.teams.sort(byName);
  return { personal, created, joined };
}

// ---- guard ----

/**
 * Where the guard sends a path, or null to stay. `otherShown`: a path other
 * than "/" and "/dashboard" was shown. The teams and integrations screens
 * are not left for someone who may not manage them: they stay and say why.
 */
export function guardRedirect(path: string, shell: Shell, otherShown: boolean): string | null {
  const personal = activeSpace(shell)?.relationship === 'personal';
  const manages = shell.canManageTenant || shell.canManageTeam;
  if (pathUnder(path, '/teams') && personal && !shell.canManageTenant) return '/dashboard';
  if (pathUnder(path, '/mailboxes') && !manages) return '/inbox';
  if (personal && shell.onboarding && (path === '/' || path === '/dashboard') && !otherShown) return '/onboarding';
  return null;
}

/** The app whose screen is switched off for this path, with why, or null. */
export function switchedOffApp(
  path: string,
  ctx: ShellContext,
): { id: string; name: { zh: string; en: string }; reason: 'notUsed' | 'off' } | null {
  const app = appOfPath(path);
  const smart = CATALOGUE.find((a) => a.id === SMART_INBOX)!;
  const target = app ?? (pathUnder(path, '/email-labels') ? smart : null);
  if (!target || ctx.enabledAppIds.includes(target.id)) return null;
  const notUsed = !!target.spaces && !target.spaces.includes(ctx.spaceKind);
  return { id: target.id, name: target.name, reason: notUsed ? 'notUsed' : 'off' };
}

// ---- time ----

export type Ago = { key: 'justNow' } | { key: 'minutes' | 'hours' | 'days'; n: number } | { key: 'date'; date: Date };

export function ago(createdAt: string, now: number): Ago {
  const t = Date.parse(createdAt);
  const s = Math.max(0, (now - t) / 1000);
  if (!Number.isFinite(s) || s < 60) return { key: 'justNow' };
  if (s < 3600) return { key: 'minutes', n: Math.floor(s / 60) };
  if (s < 86400) return { key: 'hours', n: Math.floor(s / 3600) };
  if (s < 7 * 86400) return { key: 'days', n: Math.floor(s / 86400) };
  return { key: 'date', date: new Date(t) };
}
