import { describe, expect, it } from 'vitest';
import { EMPTY_SHELL, Shell, Space } from '../frame/shell';
import { badgeText, currentHref, followableLink, guardRedirect, navItems, railSpaces, shellContext, switchedOffApp, teamColour, teamInitials } from './model';

const personal: Space = { id: 'p', name: '我的', relationship: 'personal' };
const team: Space = { id: 't', name: 'Ops', relationship: 'created', teamType: 'operations' };
function shell(over: Partial<Shell> = {}): Shell {
  return { ...EMPTY_SHELL, spaces: [personal, team], activeTeamId: 'p', enabledAppIds: ['smart-inbox'], ...over };
}
const pending = { done: 0, total: 2, next: 'mailbox' };
const labels = { dashboard: 'D', inbox: 'I', apps: 'A', mailTidy: 'M', aiGuidance: 'G' };

describe('layout rules', () => {
  it.each([
    ['财务部', '财'],
    ['ops', 'OPS'],
    ['Operations', 'O'],
    ['sales & marketing', 'SM'],
    ['a_b-c', 'AB'],
    ['42 team', '4T'],
  ])('initials of %s', (name, initials) => {
    expect(teamInitials(name)).toBe(initials);
  });

  it('picks colours with the 31-multiplier hash', () => {
    expect(teamColour('')).toBe(0);
    expect(teamColour('a')).toBe(97 % 8);
    expect(teamColour('ab')).toBe((97 * 31 + 98) % 8);
    const long = '团队'.repeat(50);
    expect(teamColour(long)).toBeGreaterThanOrEqual(0);
    expect(teamColour(long)).toBeLessThan(8);
  });

  it.each([
    ['/teams', shell(), '/dashboard'],
    ['/teams/x', shell({ canManageTenant: true }), null],
    ['/mailboxes', shell({ activeTeamId: 't' }), '/inbox'],
    // a plain member stays on these two: the screen itself says why
    ['/teams', shell({ activeTeamId: 't' }), null],
    ['/integrations', shell({ activeTeamId: 't' }), null],
    ['/integrations', shell({ activeTeamId: 't', canManageTeam: true }), null],
    ['/dashboard', shell({ onboarding: pending }), '/onboarding'],
    ['/', shell({ onboarding: pending }), '/onboarding'],
    ['/inbox', shell({ onboarding: pending }), null],
    ['/dashboard', shell({ onboarding: pending, activeTeamId: 't' }), null],
  ])('guard sends %s', (path, s, to) => {
    expect(guardRedirect(path, s, false)).toBe(to);
  });

  it('stops sending to onboarding once another screen was shown', () => {
    expect(guardRedirect('/dashboard', shell({ onboarding: pending }), true)).toBeNull();
  });

  it('builds the navigation by space and permission', () => {
    const hrefs = (s: Shell) => navItems(s, shellContext(s, 'x'), labels, 'zh').map((i) => i.href);
    expect(hrefs({ ...shell(), activeTeamId: null })).toEqual(['/dashboard', '/inbox']);
    expect(hrefs(shell())).toEqual(['/dashboard', '/inbox', '/apps', '/email-labels', '/ai-guidance']);
    expect(hrefs(shell({ activeTeamId: 't', canManageTeam: true }))).toEqual(['/dashboard', '/inbox', '/apps', '/mail-tidy', '/email-labels', '/ai-guidance']);
    expect(hrefs(shell({ activeTeamId: 't', canManageTeam: true, enabledAppIds: [] }))).toEqual(['/dashboard', '/inbox', '/apps', '/ai-guidance']);
  });

  it.each([
    ['/inbox', '/inbox'],
    ['/inbox/123', '/inbox'],
    ['/apps-x', null],
    ['/ai-guidance/feedback', '/ai-guidance'],
  ])('current item of %s', (path, href) => {
    expect(currentHref(path, ['/dashboard', '/inbox', '/apps', '/ai-guidance'])).toBe(href);
  });

  it('writes badges above 99 as 99+', () => {
    expect([badgeText(99), badgeText(100), badgeText(150)]).toEqual(['99', '99+', '99+']);
  });

  it.each([
    ['/', '/'],
    ['/dashboard?work=w1', '/dashboard?work=w1'],
    [' /billing ', '/billing'],
    ['//evil.example', null],
    ['/\\evil.example', null],
    ['/works\\..', null],
    ['/bill\ting', null],
    ['/bill\u0000ing', null],
    ['/bill\u0085ing', null],
    ['https://evil.example', null],
    ['evil', null],
    ['', null],
    [null, null],
    [42, null],
  ])('follows the notification link %j as %j', (link, want) => {
    expect(followableLink(link)).toBe(want);
  });

  it('orders joined teams by owner, then name', () => {
    const j = (id: string, name: string, ownerName: string, org: string): Space => ({ id, name, relationship: 'joined', ownerName, ownerEmail: `${org}@x.cn`, organizationId: org });
    const r = railSpaces([j('1', 'b', '王', 'o2'), j('2', 'a', '王', 'o2'), j('3', 'z', '李', 'o1'), personal]);
    expect(r.personal?.id).toBe('p');
    expect(r.joined.map((g) => g.teams.map((t) => t.id))).toEqual([['3'], ['2', '1']]);
  });

  it('shows a switched-off app instead of its screen', () => {
    const off = shellContext(shell({ enabledAppIds: [] }), 'x');
    expect(switchedOffApp('/email-labels/new', off)).toMatchObject({ id: 'smart-inbox', reason: 'off' });
    expect(switchedOffApp('/inbox', off)).toBeNull();
    expect(switchedOffApp('/email-labels', shellContext(shell(), 'x'))).toBeNull();
  });

  it('names the owner of a joined space in the shell context', () => {
    const joined: Space = { id: 'j', name: 'T', relationship: 'joined', ownerName: null, ownerEmail: 'o@x.cn' };
    const ctx = shellContext({ ...shell(), spaces: [joined], activeTeamId: 'j' }, '外部账户');
    expect(ctx.accountOwner).toEqual({ name: '外部账户', email: 'o@x.cn' });
    expect(ctx.spaceKind).toBe('team');
    expect(ctx.canActInSpace).toBe(false);
  });
});
