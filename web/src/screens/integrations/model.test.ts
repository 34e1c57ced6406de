import { describe, expect, it } from 'vitest';
import {
  afterUnbind,
  boundCount,
  cairnState,
  Channel,
  channelEditBody,
  channelEditProblem,
  editedEvents,
  imAppBody,
  imAppProblem,
  keyChangeNeedsConfirm,
  memberStatus,
  MemberState,
  newChannelProblem,
  ownerIds,
  pickTab,
  readMembers,
  readSkipped,
  shownMembers,
  skippedShown,
  sortChannels,
  usableProviders,
} from './model';

describe('tabs', () => {
  it.each([
    ['webhooks', false, 'webhooks'],
    ['webhooks', true, 'messaging'],
    ['nonsense', false, 'messaging'],
    [null, false, 'messaging'],
  ] as const)('%s in a personal space %s → %s', (req, personal, want) => expect(pickTab(req, personal)).toBe(want));
});

describe('the IM app form', () => {
  it.each([
    ['key required', 'dingtalk', { appKey: ' ', agentId: '1', secret: 's' }, null, 'keyRequired'],
    ['AgentId required', 'wecom', { appKey: 'k', agentId: '', secret: 's' }, null, 'agentRequired'],
    ['AgentId with a letter', 'dingtalk', { appKey: 'k', agentId: '12a4', secret: 's' }, null, 'agentDigits'],
    ['feishu has no AgentId', 'feishu', { appKey: 'k', agentId: '', secret: 's' }, null, null],
    ['secret required for a new app', 'feishu', { appKey: 'k', agentId: '', secret: '' }, null, 'secretRequired'],
    ['secret kept when the key stays', 'feishu', { appKey: 'k', agentId: '', secret: '' }, 'k', null],
    ['secret again when the key changes', 'wecom', { appKey: 'k2', agentId: '7', secret: '' }, 'k', 'secretRequired'],
  ] as const)('%s', (_n, p, f, saved, want) => {
    expect(imAppProblem(p, { ...f }, saved)?.text ?? null).toBe(want);
  });
  it('asks before a feishu or wecom key change, not dingtalk or a new app', () => {
    const f = { appKey: 'new', agentId: '1', secret: 's' };
    expect(keyChangeNeedsConfirm('feishu', f, 'old')).toBe(true);
    expect(keyChangeNeedsConfirm('wecom', f, 'old')).toBe(true);
    expect(keyChangeNeedsConfirm('dingtalk', f, 'old')).toBe(false);
    expect(keyChangeNeedsConfirm('feishu', f, null)).toBe(false);
    expect(keyChangeNeedsConfirm('feishu', f, 'new')).toBe(false);
  });
  it('sends the secret only when typed', () => {
    expect(imAppBody('feishu', { appKey: ' k ', agentId: '9', secret: '' }, true)).toEqual({ provider: 'feishu', enabled: true, appKey: 'k' });
    expect(imAppBody('wecom', { appKey: 'k', agentId: '9', secret: 's' }, false)).toEqual({ provider: 'wecom', enabled: false, appKey: 'k', agentId: '9', appSecret: 's' });
  });
});

describe('channels', () => {
  const ch = (id: string, provider: string): Channel => ({ id, name: id, provider, enabled: true, events: [], usedBy: [], tail: '' });
  it('sort by provider order, keeping the server order within one', () => {
    const got = sortChannels([ch('g', 'generic'), ch('w1', 'wecom'), ch('f', 'feishu'), ch('w2', 'wecom'), ch('c', 'cairn')]);
    expect(got.map((c) => c.id)).toEqual(['c', 'f', 'w1', 'w2', 'g']);
  });
  it.each([
    ['the eleventh is refused', 10, { provider: 'generic', name: 'n', events: [], address: 'https://x' }, 'full'],
    ['the tenth is fine', 9, { provider: 'generic', name: 'n', events: [], address: 'https://x' }, null],
    ['an IM group needs an event', 0, { provider: 'feishu', name: 'n', events: [], address: 'https://x' }, 'eventsRequired'],
    ['an address is needed', 0, { provider: 'dingtalk', name: 'n', events: ['announce'], address: ' ' }, 'addressRequired'],
    ['a cairn group needs its code', 0, { provider: 'cairn', name: 'n', events: ['announce'], address: '' }, 'groupRequired'],
    ['a name is needed', 0, { provider: 'generic', name: ' ', events: [], address: 'https://x' }, 'nameRequired'],
  ])('%s', (_n, existing, c, want) => expect(newChannelProblem(existing, c)).toBe(want));
});

describe('member status', () => {
  const base: MemberState = { departed: false, owner: false, bound: false, matchedBy: '', otherPlatform: null, emailFallback: false, hasEmail: true };
  it.each([
    ['departed owner', { departed: true, owner: true }, 'departedOwner'],
    ['departed', { departed: true }, 'departed'],
    ['bound by hand', { bound: true, matchedBy: 'manual' }, 'boundManual'],
    ['bound by name', { bound: true, matchedBy: 'name' }, 'boundName'],
    ['bound by e-mail', { bound: true, matchedBy: 'email' }, 'boundEmail'],
    ['bound at sign-in', { bound: true, matchedBy: 'login' }, 'boundLogin'],
    ['unbound, another platform', { otherPlatform: 'feishu', emailFallback: true }, 'unboundVia'],
    ['unbound, e-mail fallback', { emailFallback: true }, 'unboundEmail'],
    ['unbound, nothing', {}, 'unboundNothing'],
    ['unbound, no address', { hasEmail: false, emailFallback: true }, 'unboundNoEmail'],
  ] as const)('%s', (_n, m, want) => expect(memberStatus({ ...base, ...m }).key).toBe(want));
  it('an auto-match report lists at most 8 skipped', () => {
    expect(skippedShown(Array.from({ length: 11 }, (_, i) => i))).toEqual({ shown: [0, 1, 2, 3, 4, 5, 6, 7], more: 3 });
  });
});

describe('editing a channel', () => {
  it.each([
    ['a name is needed', { provider: 'feishu', name: '  ', events: ['announce'] }, 'nameRequired'],
    ['an IM group keeps one use', { provider: 'dingtalk', name: 'n', events: [] }, 'eventsRequired'],
    ['an external system needs no use', { provider: 'generic', name: 'n', events: [] }, null],
  ])('%s', (_n, c, want) => expect(channelEditProblem(c)).toBe(want));
  it('sends the name trimmed and the uses; an external system only announcements', () => {
    expect(channelEditBody({ id: 'c', provider: 'wecom', name: ' 群 ', events: ['escalate'] })).toEqual({ id: 'c', name: '群', events: ['escalate'] });
    expect(channelEditBody({ id: 'g', provider: 'generic', name: 'x', events: ['escalate'] })).toEqual({ id: 'g', name: 'x', events: ['announce'] });
  });
  it('starts with all three uses when none are listed', () => {
    const c: Channel = { id: 'c', name: 'c', provider: 'feishu', enabled: true, events: [], usedBy: [], tail: '' };
    expect(editedEvents(c)).toEqual(['announce', 'escalate', 'unassigned']);
    expect(editedEvents({ ...c, events: ['escalate'] })).toEqual(['escalate']);
  });
});

describe('member accounts', () => {
  // the configuration answer: Cairn offered, feishu on, dingtalk configured but off, wecom not configured
  const configuration = {
    defaultOwnerProfileId: 'p-owner',
    platform: { imConfigured: true, imApps: { feishu: { configured: true, enabled: true }, dingtalk: { configured: true, enabled: false }, wecom: { configured: false, enabled: false } } },
  };
  const members = readMembers({
    members: [
      { id: 'p-owner', display_name: '周宁', email: 'zhou@example.cn', cairnName: '阿宁', cairnLinked: true, matchedBy: 'manual', isDeparted: false, accounts: {} },
      { id: 'p-fei', display_name: '陈静', email: 'Chen@Example.cn', cairnName: '', matchedBy: null, accounts: { feishu: { matchedBy: 'email', matchedValue: 'chen@example.cn', source: 'auto' } } },
      { id: 'p-left', display_name: '李华', email: '', cairnName: '', matchedBy: null, isDeparted: true, accounts: {} },
      { id: 'p-login', display_name: '', email: 'wu@example.cn', cairnName: '', cairnLinked: true, matchedBy: 'identity' },
      { display_name: 'no id' },
      'junk',
    ],
  });
  const usable = usableProviders(configuration);
  const owners = ownerIds(configuration, [
    { enabled: true, assignee_profile_id: 'p-left' },
    { enabled: false, assignee_profile_id: 'p-fei' },
  ]);
  const status = (id: string, fallback: boolean) => memberStatus(cairnState(members.find((m) => m.id === id)!, owners, usable, fallback));

  it('reads members, dropping rows without an id; a missing name shows the e-mail', () => {
    expect(members.map((m) => m.id)).toEqual(['p-owner', 'p-fei', 'p-left', 'p-login']);
    expect(members[3].name).toBe('wu@example.cn');
    expect(members[1].accounts.feishu).toEqual({ matchedBy: 'email', value: 'chen@example.cn', source: 'auto' });
  });
  it('a platform is usable when offered, or configured and switched on', () => {
    expect([...usable].sort()).toEqual(['cairn', 'feishu']);
  });
  it('owners are the default owner and assignees of enabled rules', () => {
    expect([...owners].sort()).toEqual(['p-left', 'p-owner']);
  });
  it.each([
    ['bound by hand', 'p-owner', false, { key: 'boundManual' }],
    ['linked at sign-in', 'p-login', false, { key: 'boundLogin' }],
    ['unbound, bound on feishu', 'p-fei', false, { key: 'unboundVia', platform: 'feishu' }],
    ['departed and still an owner', 'p-left', true, { key: 'departedOwner' }],
  ] as const)('status: %s', (_n, id, fallback, want) => expect(status(id, fallback)).toEqual(want));
  it.each([
    ['all', '', 'cairn', ['p-owner', 'p-fei', 'p-left', 'p-login']],
    ['owners', '', 'cairn', ['p-owner', 'p-left']],
    ['unbound', '', 'cairn', ['p-fei', 'p-left']],
    ['unbound', '', 'feishu', ['p-owner', 'p-left', 'p-login']],
    ['departed', '', 'cairn', ['p-left']],
    ['all', 'CHEN@', 'cairn', ['p-fei']],
    ['all', ' 周 ', 'cairn', ['p-owner']],
  ] as const)('filter %s, search "%s" on %s', (filter, q, p, want) => expect(shownMembers(members, p, filter, q, owners).map((m) => m.id)).toEqual(want));
  it('counts bound members per platform', () => {
    expect(boundCount(members, 'cairn')).toEqual({ bound: 2, total: 4 });
    expect(boundCount(members, 'feishu')).toEqual({ bound: 1, total: 4 });
  });
  it.each([
    ['the next bound platform', 'p-fei', 'cairn', true, { platform: 'feishu' }],
    ['e-mail when on and there is an address', 'p-owner', 'cairn', true, 'email'],
    ['nowhere when the fallback is off', 'p-owner', 'cairn', false, null],
    ['nowhere without an address', 'p-left', 'cairn', true, null],
    ['unbinding feishu leaves Cairn', 'p-fei', 'feishu', false, null],
  ] as const)('after unbinding: %s', (_n, id, p, fallback, want) => expect(afterUnbind(members.find((m) => m.id === id)!, p, usable, fallback)).toEqual(want));
  it('reads skipped members with or without reasons', () => {
    expect(readSkipped([{ profileId: 'a', reason: '没有邮箱' }, 'b', { reason: 'no id' }, 7])).toEqual([
      { profileId: 'a', reason: '没有邮箱' },
      { profileId: 'b', reason: '' },
    ]);
    expect(readSkipped(null)).toEqual([]);
  });
});
