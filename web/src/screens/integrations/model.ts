// The integrations screen's own logic: which tab shows, the IM app form's
// checks, the order and cap of the push channels and the status text of a
// member's binding on the collaboration platform.

export const PROVIDERS = ['cairn', 'feishu', 'dingtalk', 'wecom'] as const;
export const CHANNEL_PROVIDERS = [...PROVIDERS, 'generic'] as const;
export type ImProvider = 'feishu' | 'dingtalk' | 'wecom';
export const MAX_CHANNELS = 10;

export type Tab = 'messaging' | 'webhooks';

/** The tab asked for in "?tab=", or messaging when that tab is not offered (no webhooks in a personal space). */
export function pickTab(requested: string | null, personal: boolean): Tab {
  return requested === 'webhooks' && !personal ? 'webhooks' : 'messaging';
}

export const KEY_LABEL: Record<ImProvider, string> = { feishu: 'App ID', dingtalk: 'AppKey', wecom: 'CorpID' };
export const SECRET_LABEL: Record<ImProvider, string> = { feishu: 'App Secret', dingtalk: 'AppSecret', wecom: '应用 Secret' };
export const hasAgentId = (p: ImProvider) => p !== 'feishu';

export interface ImAppForm {
  appKey: string;
  agentId: string;
  secret: string;
}

export type ImAppProblem =
  | { text: 'keyRequired'; key: string }
  | { text: 'agentRequired' }
  | { text: 'agentDigits' }
  | { text: 'secretRequired'; key: string; secret: string };

/**
 * The first reason the form cannot be saved: the key, the AgentId (digits
 * only, where the platform has one), and the secret for a new app or when the
 * key of a configured app changes. `savedKey` is null for a new app.
 */
export function imAppProblem(p: ImProvider, f: ImAppForm, savedKey: string | null): ImAppProblem | null {
  const key = f.appKey.trim();
  if (!key) return { text: 'keyRequired', key: KEY_LABEL[p] };
  if (hasAgentId(p)) {
    const agent = f.agentId.trim();
    if (!agent) return { text: 'agentRequired' };
    if (!/^\d+$/.test(agent)) return { text: 'agentDigits' };
  }
  if (!f.secret.trim() && (savedKey === null || key !== savedKey)) return { text: 'secretRequired', key: KEY_LABEL[p], secret: SECRET_LABEL[p] };
  return null;
}

/** Whether saving first asks: the key of a configured feishu or wecom app changes, and the server then clears the members' bindings. */
export const keyChangeNeedsConfirm = (p: ImProvider, f: ImAppForm, savedKey: string | null) =>
  savedKey !== null && p !== 'dingtalk' && f.appKey.trim() !== savedKey;

/** The body sent: the secret (as the server names it, "appSecret") only when typed, AgentId only where the platform has one. */
export function imAppBody(p: ImProvider, f: ImAppForm, enabled: boolean): Record<string, unknown> {
  const body: Record<string, unknown> = { provider: p, enabled, appKey: f.appKey.trim() };
  if (hasAgentId(p)) body.agentId = f.agentId.trim();
  if (f.secret.trim()) body.appSecret = f.secret.trim();
  return body;
}

export interface Channel {
  id: string;
  name: string;
  provider: string;
  enabled: boolean;
  events: string[];
  usedBy: string[];
  tail: string;
}

const order = (p: string) => {
  const i = (CHANNEL_PROVIDERS as readonly string[]).indexOf(p);
  return i < 0 ? CHANNEL_PROVIDERS.length : i;
};

/** Channels in the providers' order, the server's order within one provider. */
export const sortChannels = (cs: Channel[]) => cs.map((c, i) => [c, i] as const).sort((a, b) => order(a[0].provider) - order(b[0].provider) || a[1] - b[1]).map(([c]) => c);

export type ChannelProblem = 'full' | 'nameRequired' | 'eventsRequired' | 'addressRequired' | 'groupRequired';

/** The first reason a new channel cannot be added. */
export function newChannelProblem(existing: number, c: { provider: string; name: string; events: string[]; address: string }): ChannelProblem | null {
  if (existing >= MAX_CHANNELS) return 'full';
  if (!c.name.trim()) return 'nameRequired';
  if (!c.address.trim()) return c.provider === 'cairn' ? 'groupRequired' : 'addressRequired';
  if (c.provider !== 'generic' && !c.events.length) return 'eventsRequired';
  return null;
}

export const CHANNEL_EVENTS = ['announce', 'escalate', 'unassigned'] as const;

/** A channel's uses as the editor starts them: none listed means all three. */
export const editedEvents = (c: Channel) => (c.events.length ? c.events : [...CHANNEL_EVENTS]);

/** The first reason a channel's edit (name and uses only) cannot be saved. */
export function channelEditProblem(c: { provider: string; name: string; events: string[] }): 'nameRequired' | 'eventsRequired' | null {
  if (!c.name.trim()) return 'nameRequired';
  if (c.provider !== 'generic' && !c.events.length) return 'eventsRequired';
  return null;
}

/** The body of a channel's edit: an external system only ever gets announcements. */
export const channelEditBody = (c: { id: string; provider: string; name: string; events: string[] }) => ({ id: c.id, name: c.name.trim(), events: c.provider === 'generic' ? ['announce'] : c.events });

/** The body of a new channel: an external system only ever gets announcements; a cairn group is named by its code. */
export function newChannelBody(c: { provider: string; name: string; events: string[]; address: string; secret: string }): Record<string, unknown> {
  const base = { name: c.name.trim(), events: c.provider === 'generic' ? ['announce'] : c.events, minLevel: 'P1' };
  if (c.provider === 'cairn') return { ...base, provider: 'cairn', groupCode: c.address.trim() };
  return { ...base, provider: c.provider, webhookUrl: c.address.trim(), secret: c.provider === 'wecom' ? '' : c.secret };
}

export interface MemberState {
  departed: boolean;
  owner: boolean;
  bound: boolean;
  matchedBy: string;
  otherPlatform: string | null;
  emailFallback: boolean;
  hasEmail: boolean;
}

/** The status text key (and its platform) of a member on the collaboration platform's sub-tab. */
export function memberStatus(m: MemberState): { key: string; platform?: string } {
  if (m.departed) return { key: m.owner ? 'departedOwner' : 'departed' };
  if (m.bound) {
    const how = ({ manual: 'boundManual', name: 'boundName', email: 'boundEmail', login: 'boundLogin' } as Record<string, string>)[m.matchedBy];
    return { key: how ?? 'boundManual' };
  }
  if (m.otherPlatform) return { key: 'unboundVia', platform: m.otherPlatform };
  if (m.emailFallback && m.hasEmail) return { key: 'unboundEmail' };
  return { key: m.hasEmail ? 'unboundNothing' : 'unboundNoEmail' };
}

/** The skipped members an auto-match report lists: at most 8, and how many more. */
export function skippedShown<T>(skipped: T[]): { shown: T[]; more: number } {
  return { shown: skipped.slice(0, 8), more: Math.max(0, skipped.length - 8) };
}

/** A team member as the configuration answer lists them. */
export interface Member {
  id: string;
  name: string;
  email: string;
  role: string;
  cairnName: string;
  cairnLinked: boolean;
  /** How the Cairn name was bound: manual, name, email, identity (linked when signing in), or none. */
  matchedBy: string | null;
  departed: boolean;
  /** Bound IM accounts by provider: how they were found and the value used. */
  accounts: Partial<Record<ImProvider, { matchedBy: string; value: string; source: string }>>;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const object = (v: unknown) => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const IM: ImProvider[] = ['feishu', 'dingtalk', 'wecom'];

export function readMembers(data: Record<string, unknown>): Member[] {
  const list = Array.isArray(data.members) ? data.members : [];
  return list
    .map(object)
    .filter((m) => text(m.id))
    .map((m) => {
      const accounts: Member['accounts'] = {};
      const given = object(m.accounts);
      for (const p of IM) {
        const a = object(given[p]);
        if (given[p] !== undefined && given[p] !== null) accounts[p] = { matchedBy: text(a.matchedBy), value: text(a.matchedValue), source: text(a.source) };
      }
      return {
        id: text(m.id),
        name: text(m.display_name) || text(m.email),
        email: text(m.email),
        role: text(m.role),
        cairnName: text(m.cairnName),
        cairnLinked: m.cairnLinked === true,
        matchedBy: text(m.matchedBy) || null,
        departed: m.isDeparted === true,
        accounts,
      };
    });
}

export type Provider = (typeof PROVIDERS)[number];

/** The providers a message can go out on: Cairn when the platform offers it, an IM app when configured and enabled. */
export function usableProviders(configuration: Record<string, unknown>): Set<Provider> {
  const platform = object(configuration.platform);
  const apps = object(platform.imApps);
  const out = new Set<Provider>();
  if (platform.imConfigured === true) out.add('cairn');
  for (const p of IM) {
    const a = object(apps[p]);
    if (a.configured === true && a.enabled === true) out.add(p);
  }
  return out;
}

export const boundOn = (m: Member, p: Provider) => (p === 'cairn' ? m.cairnLinked || m.cairnName !== '' : !!m.accounts[p]);

/** Members who still own work: the default owner and the assignees of enabled rules. */
export function ownerIds(configuration: Record<string, unknown>, rules: Record<string, unknown>[]): Set<string> {
  const out = new Set<string>();
  const def = text(configuration.defaultOwnerProfileId);
  if (def) out.add(def);
  for (const r of rules) if (r.enabled !== false && text(r.assignee_profile_id)) out.add(text(r.assignee_profile_id));
  return out;
}

/** The first usable platform other than `p` the member is bound to, in the providers' order. */
export function otherPlatform(m: Member, p: Provider, usable: Set<Provider>): Provider | null {
  return PROVIDERS.find((x) => x !== p && usable.has(x) && boundOn(m, x)) ?? null;
}

/** The status of a member's row on the Cairn sub-tab. */
export function cairnState(m: Member, owners: Set<string>, usable: Set<Provider>, emailFallback: boolean): MemberState {
  return {
    departed: m.departed,
    owner: owners.has(m.id),
    bound: boundOn(m, 'cairn'),
    matchedBy: m.matchedBy === 'identity' ? 'login' : (m.matchedBy ?? 'manual'),
    otherPlatform: otherPlatform(m, 'cairn', usable),
    emailFallback,
    hasEmail: m.email !== '',
  };
}

export type MemberFilter = 'all' | 'owners' | 'unbound' | 'departed';

/** The members a sub-tab lists for a filter and a search over name and e-mail (case ignored). */
export function shownMembers(ms: Member[], p: Provider, filter: MemberFilter, q: string, owners: Set<string>): Member[] {
  const needle = q.trim().toLowerCase();
  return ms.filter((m) => {
    if (filter === 'owners' && !owners.has(m.id)) return false;
    if (filter === 'unbound' && boundOn(m, p)) return false;
    if (filter === 'departed' && !m.departed) return false;
    return !needle || m.name.toLowerCase().includes(needle) || m.email.toLowerCase().includes(needle);
  });
}

/** A sub-tab's count: bound of all members. */
export const boundCount = (ms: Member[], p: Provider) => ({ bound: ms.filter((m) => boundOn(m, p)).length, total: ms.length });

/** How a member's account can be looked up on a platform. */
export const LOOKUPS: Record<ImProvider, ('email' | 'mobile')[]> = { feishu: ['email', 'mobile'], dingtalk: ['mobile'], wecom: ['email', 'mobile'] };

/** Where a member's messages go once unbound from `p`: the next bound platform, e-mail, or nowhere. */
export function afterUnbind(m: Member, p: Provider, usable: Set<Provider>, emailFallback: boolean): { platform: Provider } | 'email' | null {
  const next = otherPlatform(m, p, usable);
  if (next) return { platform: next };
  return emailFallback && m.email ? 'email' : null;
}

/** An automatic match's skipped entries, as {profileId, reason}; a bare id has no reason. */
export function readSkipped(v: unknown): { profileId: string; reason: string }[] {
  if (!Array.isArray(v)) return [];
  return v
    .map((x) => (typeof x === 'string' ? { profileId: x, reason: '' } : { profileId: text(object(x).profileId), reason: text(object(x).reason) }))
    .filter((x) => x.profileId);
}

/** The number of entries of a list member, or of a number member. */
export const countOf = (v: unknown) => (Array.isArray(v) ? v.length : typeof v === 'number' ? v : 0);
