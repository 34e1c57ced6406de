// What the teams screen computes from GET /api/teams: which team is selected,
// who belongs to a team (its members and the active owners, who belong to
// every team), the limit on new teams, the state of an invitation and the
// invitation link of an invite answer.

export interface Team {
  id: string;
  name: string;
  description: string;
  team_type: string;
  relationship: string;
}

export interface TeamMember {
  team_id: string;
  profile_id: string;
  role: string;
}

export interface TenantMember {
  profile_id: string;
  name: string;
  email: string;
  role: string;
  status: string;
}

export interface Invitation {
  id: string;
  email: string;
  team_ids: string[];
  expired: boolean;
  delivery_status: string;
}

export interface TeamMailbox {
  team_id: string;
  email: string;
  status: string;
}

export interface TeamsModel {
  teams: Team[];
  activeTeamId: string | null;
  activeSpaceKind: string;
  manageableTeamIds: string[];
  enterableTeamIds: string[];
  canManageTenant: boolean;
  canCreateTeams: boolean;
  chainLimit: number | null;
  teamMembers: TeamMember[];
  tenantMembers: TenantMember[];
  invitations: Invitation[];
  mailboxes: TeamMailbox[];
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const list = (v: unknown) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object').map(obj) : []);
const ids = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function readTeams(body: Record<string, unknown>): TeamsModel {
  return {
    teams: list(body.teams).map((t) => ({
      id: str(t.id),
      name: str(t.name),
      description: str(t.description),
      team_type: str(t.team_type) || 'general',
      relationship: str(t.relationship),
    })),
    activeTeamId: str(body.activeTeamId) || null,
    activeSpaceKind: str(body.activeSpaceKind),
    manageableTeamIds: ids(body.manageableTeamIds),
    enterableTeamIds: ids(body.enterableTeamIds),
    canManageTenant: body.canManageTenant === true,
    canCreateTeams: body.canCreateTeams === true,
    chainLimit: typeof body.chainLimit === 'number' ? body.chainLimit : null,
    teamMembers: list(body.teamMembers).map((m) => ({ team_id: str(m.team_id), profile_id: str(m.profile_id), role: str(m.role) })),
    tenantMembers: list(body.tenantMembers).map((m) => ({
      profile_id: str(m.profile_id),
      name: str(m.name),
      email: str(m.email),
      role: str(m.role),
      status: str(m.status),
    })),
    invitations: list(body.invitations).map((i) => ({
      id: str(i.id),
      email: str(i.email),
      team_ids: ids(i.team_ids),
      expired: i.expired === true,
      delivery_status: str(i.delivery_status),
    })),
    mailboxes: list(body.mailboxes).map((m) => ({ team_id: str(m.team_id), email: str(m.email), status: str(m.status) })),
  };
}

/** The previous selection while it exists; else in a personal space the first team; else the active team or the first. */
export function selectTeam(m: Pick<TeamsModel, 'teams' | 'activeTeamId' | 'activeSpaceKind'>, previous: string | null): string | null {
  if (previous && m.teams.some((t) => t.id === previous)) return previous;
  if (m.teams.length === 0) return null;
  if (m.activeSpaceKind === 'personal') return m.teams[0].id;
  const active = m.teams.find((t) => t.id === m.activeTeamId);
  return (active ?? m.teams[0]).id;
}

/** One person of a team as the members tab lists them; `automatic` for an owner without a membership row. */
export interface Person {
  profile_id: string;
  name: string;
  email: string;
  role: string;
  accountRole: string;
  automatic: boolean;
}

const activeOwner = (m: TenantMember) => m.role === 'owner' && m.status === 'active';

/** The team's members, then the active owners who are not among them (they belong to every team). */
export function people(m: Pick<TeamsModel, 'teamMembers' | 'tenantMembers'>, teamId: string): Person[] {
  const byId = new Map(m.tenantMembers.map((t) => [t.profile_id, t]));
  const rows = m.teamMembers.filter((r) => r.team_id === teamId);
  const inTeam = new Set(rows.map((r) => r.profile_id));
  const members = rows.map((r) => {
    const t = byId.get(r.profile_id);
    return { profile_id: r.profile_id, name: t?.name ?? '', email: t?.email ?? '', role: r.role, accountRole: t?.role ?? '', automatic: false };
  });
  const owners = m.tenantMembers
    .filter((t) => activeOwner(t) && !inTeam.has(t.profile_id))
    .map((t) => ({ profile_id: t.profile_id, name: t.name, email: t.email, role: 'owner', accountRole: 'owner', automatic: true }));
  return [...members, ...owners];
}

/** How many people a team has: its members plus the active owners not among them. */
export function peopleCount(m: Pick<TeamsModel, 'teamMembers' | 'tenantMembers'>, teamId: string): number {
  return people(m, teamId).length;
}

/** Account members who can still be added to the team (not in it, not automatic owners), matched by name or e-mail. */
export function addable(m: Pick<TeamsModel, 'teamMembers' | 'tenantMembers'>, teamId: string, q: string): TenantMember[] {
  const taken = new Set(people(m, teamId).map((p) => p.profile_id));
  const s = q.trim().toLowerCase();
  return m.tenantMembers.filter(
    (t) => t.status !== 'removed' && !taken.has(t.profile_id) && (!s || t.name.toLowerCase().includes(s) || t.email.toLowerCase().includes(s)),
  );
}

/** The limit on new teams: null when another may be made, else the count and the limit for the note. */
export function limitReached(m: Pick<TeamsModel, 'teams' | 'chainLimit'>): { count: number; limit: number } | null {
  if (m.chainLimit === null || m.teams.length < m.chainLimit) return null;
  return { count: m.teams.length, limit: m.chainLimit };
}

export type InvitationState = 'expired' | 'pending' | 'sent' | 'failed';

export function invitationState(i: Pick<Invitation, 'expired' | 'delivery_status'>): InvitationState {
  if (i.expired) return 'expired';
  if (i.delivery_status === 'sent') return 'sent';
  if (i.delivery_status === 'failed') return 'failed';
  return 'pending';
}

/** Whether the list is read again 30 s after a load: some invitation is unexpired and its mail still pending. */
export function awaitsDelivery(invitations: Invitation[]): boolean {
  return invitations.some((i) => invitationState(i) === 'pending');
}

/** The invitation link of an invite answer: its address, or the page origin and its path; null without either. */
export function inviteLink(answer: Record<string, unknown>, origin: string): string | null {
  const url = str(answer.inviteUrl);
  if (url) return url;
  const p = str(answer.invitePath);
  if (!p) return null;
  return origin + (p.startsWith('/') ? p : `/${p}`);
}

/** A question the screen asks before a change: its title, text and the confirming button. */
export interface Ask {
  title: string;
  text: string;
  label: string;
  danger?: boolean;
}
