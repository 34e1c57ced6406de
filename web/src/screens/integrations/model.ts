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
