// The local API requests of the teams screen.

import { callJson as run, sendJson } from '../../frame/json';

const del = (query: Record<string, string>) => run(() => fetch(`/api/teams?${new URLSearchParams(query)}`, { method: 'DELETE' }));

export const teamsApi = {
  load: () => run(() => fetch('/api/teams', { cache: 'no-store' })),
  edit: (body: { teamId: string; name: string; description: string; teamType: string; confirmTypeChange?: true }) =>
    run(() => sendJson('/api/teams', body, 'PATCH')),
  archive: (teamId: string) => del({ teamId }),
  removeMember: (teamId: string, profileId: string) => del({ teamId, profileId }),
  setMember: (teamId: string, profileId: string, role: string) =>
    run(() => sendJson('/api/teams', { action: 'updateMember', teamId, profileId, role }, 'PATCH')),
  resend: (invitationId: string) => run(() => sendJson('/api/teams', { action: 'resendInvite', invitationId })),
  invite: (email: string, displayName: string, teamIds: string[]) =>
    run(() => sendJson('/api/team', { email, displayName, role: 'member', chains: teamIds.map((id) => ({ id, role: 'member' })) })),
  enter: (teamId: string) => run(() => sendJson('/api/context/team', { teamId })),
};
