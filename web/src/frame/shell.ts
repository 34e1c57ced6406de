// The desktop shell answer (who is signed in, spaces, permissions) and the
// shell context that the layout hands to every screen.

export type Relationship = 'personal' | 'created' | 'joined';

export interface Space {
  id: string;
  name: string;
  relationship: Relationship;
  organizationId?: string | null;
  ownerProfileId?: string | null;
  ownerName?: string | null;
  ownerEmail?: string | null;
  teamType?: string | null;
}

export interface ShellUser {
  name?: string | null;
  email?: string | null;
  image?: string | null;
}

export interface Shell {
  user: ShellUser;
  accountEmails: string[];
  spaces: Space[];
  activeTenantId: string | null;
  activeTeamId: string | null;
  activeTeamType: string | null;
  teamWorkflowEnabled: boolean;
  aiGuidancePending: number;
  aiServiceReady: boolean;
  aiPointsAvailable: boolean;
  /** The setup progress of a fresh shell answer; null when complete or unknown. */
  onboarding: { done: number; total: number; next: string | null } | null;
  canManageTenant: boolean;
  canCreateTeams: boolean;
  canManageBilling: boolean;
  canManageTeam: boolean;
  canActInSpace: boolean;
  isPlatformAdmin: boolean;
  enabledAppIds: string[];
  [extra: string]: unknown;
}

export const EMPTY_SHELL: Shell = {
  user: {},
  accountEmails: [],
  spaces: [],
  activeTenantId: null,
  activeTeamId: null,
  activeTeamType: null,
  teamWorkflowEnabled: false,
  aiGuidancePending: 0,
  aiServiceReady: false,
  aiPointsAvailable: false,
  onboarding: null,
  canManageTenant: false,
  canCreateTeams: false,
  canManageBilling: false,
  canManageTeam: false,
  canActInSpace: false,
  isPlatformAdmin: false,
  enabledAppIds: [],
};

let inboxPushDelayMs: number | null = null;

/** The inbox's push delay as the last shell answer set it (null until one did). */
export function inboxPushDelay(): number | null {
  return inboxPushDelayMs;
}

/** Reads a shell answer: takes the inbox push delay out and fills what is missing from the empty shell. */
export function readShell(raw: unknown): Shell {
  const obj = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const { inboxPushDelayMs: delay, ...rest } = obj;
  if (typeof delay === 'number') inboxPushDelayMs = delay;
  const s = { ...EMPTY_SHELL, canActInSpace: true, ...rest } as Shell;
  if (!s.user || typeof s.user !== 'object') s.user = {};
  if (!Array.isArray(s.spaces)) s.spaces = [];
  if (!Array.isArray(s.accountEmails)) s.accountEmails = [];
  if (!Array.isArray(s.enabledAppIds)) s.enabledAppIds = [];
  return s;
}

export function activeSpace(shell: Shell): Space | null {
  return shell.spaces.find((s) => s.id === shell.activeTeamId) ?? null;
}

export type SpaceKind = 'personal' | 'team';

export function spaceKind(shell: Shell): SpaceKind {
  return activeSpace(shell)?.relationship === 'personal' ? 'personal' : 'team';
}
