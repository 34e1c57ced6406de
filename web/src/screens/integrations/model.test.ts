import { describe, expect, it } from 'vitest';
import { Channel, imAppBody, imAppProblem, keyChangeNeedsConfirm, memberStatus, MemberState, newChannelProblem, pickTab, skippedShown, sortChannels } from './model';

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
