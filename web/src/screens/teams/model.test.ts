import { describe, expect, it } from 'vitest';
import { addable, awaitsDelivery, invitationState, inviteLink, limitReached, people, peopleCount, readTeams, selectTeam } from './model';

const teams = [
  { id: 't1', name: '一组', description: '', team_type: 'general', relationship: 'created' },
  { id: 't2', name: '二组', description: '', team_type: 'finance', relationship: 'joined' },
];

describe('which team is selected', () => {
  it.each([
    ['the previous one while it exists', 't2', 'team', 't1', 't2'],
    ['the active team when the previous is gone', 'gone', 'team', 't2', 't2'],
    ['the first team in a personal space', null, 'personal', 't2', 't1'],
    ['the first team when the active one is not listed', null, 'team', 'other', 't1'],
  ])('%s', (_what, previous, kind, active, selected) => {
    expect(selectTeam({ teams, activeTeamId: active, activeSpaceKind: kind }, previous)).toBe(selected);
  });
  it('is none without teams', () => {
    expect(selectTeam({ teams: [], activeTeamId: 't1', activeSpaceKind: 'team' }, 't1')).toBeNull();
  });
});

describe('the people of a team', () => {
  const m = {
    teamMembers: [
      { team_id: 't1', profile_id: 'p-ann', role: 'team_admin' },
      { team_id: 't1', profile_id: 'p-own', role: 'member' },
      { team_id: 't2', profile_id: 'p-bob', role: 'member' },
    ],
    tenantMembers: [
      { profile_id: 'p-own', name: 'Olga', email: 'o@x.test', role: 'owner', status: 'active' },
      { profile_id: 'p-own2', name: 'Otto', email: 'ot@x.test', role: 'owner', status: 'active' },
      { profile_id: 'p-gone', name: 'Gus', email: 'g@x.test', role: 'owner', status: 'invited' },
      { profile_id: 'p-ann', name: 'Ann', email: 'ann@x.test', role: 'admin', status: 'active' },
      { profile_id: 'p-bob', name: 'Bob', email: 'bob@x.test', role: 'member', status: 'active' },
      { profile_id: 'p-aud', name: 'Aud', email: 'aud@x.test', role: 'auditor', status: 'active' },
    ],
  };
  it('counts the members and the active owners who are not members', () => {
    expect(peopleCount(m, 't1')).toBe(3); // Ann, Olga (a member too), Otto
    expect(peopleCount(m, 't2')).toBe(3); // Bob, Olga, Otto
    expect(peopleCount(m, 'empty')).toBe(2);
  });
  it('marks the owners who belong automatically', () => {
    expect(people(m, 't1').map((p) => [p.profile_id, p.automatic])).toEqual([
      ['p-ann', false],
      ['p-own', false],
      ['p-own2', true],
    ]);
  });
  it('offers the account members not yet in the team, by name or e-mail', () => {
    expect(addable(m, 't1', '').map((t) => t.profile_id)).toEqual(['p-gone', 'p-bob', 'p-aud']);
    expect(addable(m, 't1', 'BOB@').map((t) => t.profile_id)).toEqual(['p-bob']);
  });
});

it.each([
  [2, null, null],
  [2, 3, null],
  [3, 3, { count: 3, limit: 3 }],
  [4, 3, { count: 4, limit: 3 }],
])('%d teams with the limit %s', (count, limit, reached) => {
  const list = Array.from({ length: count }, (_, i) => ({ ...teams[0], id: `t${i}` }));
  expect(limitReached({ teams: list, chainLimit: limit })).toEqual(reached);
});

describe('invitations', () => {
  it.each([
    [{ expired: false, delivery_status: 'pending' }, 'pending'],
    [{ expired: false, delivery_status: '' }, 'pending'],
    [{ expired: false, delivery_status: 'sent' }, 'sent'],
    [{ expired: false, delivery_status: 'failed' }, 'failed'],
    [{ expired: true, delivery_status: 'pending' }, 'expired'],
  ])('%j is %s', (inv, state) => {
    expect(invitationState(inv)).toBe(state);
  });
  it('waits for delivery only while an unexpired invitation is pending', () => {
    const inv = (expired: boolean, delivery_status: string) => ({ id: 'i', email: 'a@x.test', team_ids: [], expired, delivery_status });
    expect(awaitsDelivery([inv(true, 'pending'), inv(false, 'sent')])).toBe(false);
    expect(awaitsDelivery([inv(false, 'failed'), inv(false, 'pending')])).toBe(true);
  });
  it.each([
    [{ inviteUrl: 'https://tidepost.app/invite/abc', invitePath: '/invite/x' }, 'https://tidepost.app/invite/abc'],
    [{ invitePath: '/invite/x' }, 'http://127.0.0.1:4000/invite/x'],
    [{ invitePath: 'invite/x' }, 'http://127.0.0.1:4000/invite/x'],
    [{}, null],
  ])('the link of %j', (answer, link) => {
    expect(inviteLink(answer, 'http://127.0.0.1:4000')).toBe(link);
  });
});

it('reads a partial answer', () => {
  const m = readTeams({ teams: [{ id: 'a', name: 'A' }], chainLimit: 'x', invitations: [{ id: 'i', team_ids: ['a', 5] }] });
  expect(m.teams[0].team_type).toBe('general');
  expect(m.chainLimit).toBeNull();
  expect(m.invitations[0].team_ids).toEqual(['a']);
});
