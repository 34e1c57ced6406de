// The reminder settings as the screen holds them: the answer read leniently
// onto the defaults, which channels can be chosen, and the note under each
// channel.

export type Scope = 'personal' | 'team';
export type Channel = 'auto' | 'cairn' | 'feishu' | 'dingtalk' | 'wecom' | 'email';
export const CHANNELS: Channel[] = ['auto', 'cairn', 'feishu', 'dingtalk', 'wecom', 'email'];
export const IM: ('feishu' | 'dingtalk' | 'wecom')[] = ['feishu', 'dingtalk', 'wecom'];

export interface ImState {
  configured: boolean;
  enabled: boolean;
  bound: boolean;
}

export interface Settings {
  inApp: boolean;
  notifyVia: Channel;
  remindHour: number;
  timeZone: string;
  email: string | null;
  platformMail: boolean;
  cairn: { configured: boolean; bound: boolean };
  feishu: ImState;
  dingtalk: ImState;
  wecom: ImState;
}

const OFF: ImState = { configured: false, enabled: false, bound: false };

export const DEFAULTS: Settings = {
  inApp: false,
  notifyVia: 'auto',
  remindHour: 9,
  timeZone: 'UTC',
  email: null,
  platformMail: false,
  cairn: { configured: false, bound: false },
  feishu: OFF,
  dingtalk: OFF,
  wecom: OFF,
};

const flag = (o: unknown, k: string) => !!o && typeof o === 'object' && (o as Record<string, unknown>)[k] === true;

function im(v: unknown): ImState {
  return { configured: flag(v, 'configured'), enabled: flag(v, 'enabled'), bound: flag(v, 'bound') };
}

/** The settings of an answer; members missing or of the wrong type keep the defaults. */
export function readSettings(data: Record<string, unknown>): Settings {
  const via = CHANNELS.includes(data.notifyVia as Channel) ? (data.notifyVia as Channel) : DEFAULTS.notifyVia;
  const hour = typeof data.remindHour === 'number' && Number.isInteger(data.remindHour) && data.remindHour >= 0 && data.remindHour < 24
    ? data.remindHour
    : DEFAULTS.remindHour;
  return {
    inApp: data.inApp === true,
    notifyVia: via,
    remindHour: hour,
    timeZone: typeof data.timeZone === 'string' && data.timeZone ? data.timeZone : DEFAULTS.timeZone,
    email: typeof data.email === 'string' && data.email ? data.email : null,
    platformMail: data.platformMail === true,
    cairn: { configured: flag(data.cairn, 'configured'), bound: flag(data.cairn, 'bound') },
    feishu: im(data.feishu),
    dingtalk: im(data.dingtalk),
    wecom: im(data.wecom),
  };
}

export function usable(s: Settings, c: Channel): boolean {
  switch (c) {
    case 'auto':
      return true;
    case 'cairn':
      return s.cairn.configured && s.cairn.bound;
    case 'email':
      return s.platformMail && !!s.email;
    default:
      return s[c].configured && s[c].enabled && s[c].bound;
  }
}

/** The first usable IM channel, which "Automatic" sends to. */
export function autoTarget(s: Settings): 'feishu' | 'dingtalk' | 'wecom' | null {
  return IM.find((c) => usable(s, c)) ?? null;
}

/** The hour as the list shows it: "09:00". */
export function hourLabel(h: number): string {
  return `${String(h).padStart(2, '0')}:00`;
}

/** The account named in the notes of others: "Name（email）", the name alone, or null for "your account". */
export function ownerText(owner: { name: string; email: string | null } | null): string | null {
  if (!owner) return null;
  return owner.email ? `${owner.name}（${owner.email}）` : owner.name;
}

export type Note =
  | { key: 'autoTo'; channel: 'feishu' | 'dingtalk' | 'wecom' }
  | { key: 'autoNoneInApp' | 'autoNone' | 'cairnOff' | 'noAddress' | 'mailOff' | 'unbound' }
  | { key: 'sendTo'; target: string }
  | { key: 'notJoined' | 'disabled'; channel: 'feishu' | 'dingtalk' | 'wecom' };

/** What to say under a channel. */
export function noteOf(s: Settings, c: Channel): Note {
  if (c === 'auto') {
    const target = autoTarget(s);
    if (target) return { key: 'autoTo', channel: target };
    return { key: s.inApp ? 'autoNoneInApp' : 'autoNone' };
  }
  if (c === 'cairn') {
    if (!s.cairn.configured) return { key: 'cairnOff' };
    return s.cairn.bound ? { key: 'sendTo', target: 'Cairn' } : { key: 'unbound' };
  }
  if (c === 'email') {
    if (!s.platformMail) return { key: 'mailOff' };
    return s.email ? { key: 'sendTo', target: s.email } : { key: 'noAddress' };
  }
  const st = s[c];
  if (!st.configured) return { key: 'notJoined', channel: c };
  if (!st.enabled) return { key: 'disabled', channel: c };
  return st.bound ? { key: 'sendTo', target: c } : { key: 'unbound' };
}
