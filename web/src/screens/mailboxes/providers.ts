// The mail providers the connect dialog recognises by address domain: what
// kind of credential each wants, its servers, and the pages that help the
// user create that credential. Texts live in the mailboxes text table under
// "provider.<id>.*".

export type ProviderKind = 'password' | 'app_password' | 'oauth' | 'bridge';
export type SmtpSecurity = 'tls' | 'starttls' | 'none';

export interface Provider {
  id: string;
  kind: ProviderKind;
  domains: string[];
  /** IMAP host; "{domain}" stands for the address domain. */
  imapHost: string;
  smtpHost: string;
  smtpPort?: string;
  smtpSecurity?: SmtpSecurity;
  links: { webmail?: string; twoStep?: string; appPassword?: string };
  /** The links of the numbered steps, by step; undefined for a step without one. */
  stepLinks: (keyof Provider['links'] | undefined)[];
}

export const PROVIDERS: Provider[] = [
  {
    id: 'aliyun', kind: 'password', domains: ['aliyun.com'],
    imapHost: 'imap.aliyun.com', smtpHost: 'smtp.aliyun.com',
    links: { webmail: 'https://mail.aliyun.com/' }, stepLinks: ['webmail', undefined],
  },
  {
    id: 'aol', kind: 'app_password', domains: ['aol.com'],
    imapHost: 'imap.aol.com', smtpHost: 'smtp.aol.com',
    links: { appPassword: 'https://login.aol.com/account/security' }, stepLinks: ['appPassword', undefined],
  },
  {
    id: 'fastmail', kind: 'app_password', domains: ['fastmail.com', 'fastmail.fm'],
    imapHost: 'imap.fastmail.com', smtpHost: 'smtp.fastmail.com',
    links: { appPassword: 'https://app.fastmail.com/settings/security/apps' }, stepLinks: ['appPassword', undefined],
  },
  {
    id: 'gmail', kind: 'app_password', domains: ['gmail.com', 'googlemail.com'],
    imapHost: 'imap.gmail.com', smtpHost: 'smtp.gmail.com',
    links: { twoStep: 'https://myaccount.google.com/signinoptions/two-step-verification', appPassword: 'https://myaccount.google.com/apppasswords' },
    stepLinks: ['twoStep', 'appPassword', undefined],
  },
  {
    id: 'gmx', kind: 'password', domains: ['gmx.com', 'gmx.net', 'gmx.de'],
    imapHost: 'imap.gmx.com', smtpHost: 'mail.gmx.com', smtpPort: '587', smtpSecurity: 'starttls',
    links: { webmail: 'https://www.gmx.com/' }, stepLinks: ['webmail', undefined],
  },
  {
    id: 'icloud', kind: 'app_password', domains: ['icloud.com', 'me.com', 'mac.com'],
    imapHost: 'imap.mail.me.com', smtpHost: 'smtp.mail.me.com', smtpPort: '587', smtpSecurity: 'starttls',
    links: { appPassword: 'https://account.apple.com/account/manage' }, stepLinks: ['appPassword', undefined],
  },
  {
    id: 'mailcom', kind: 'password', domains: ['mail.com'],
    imapHost: 'imap.mail.com', smtpHost: 'smtp.mail.com', smtpPort: '587', smtpSecurity: 'starttls',
    links: { webmail: 'https://www.mail.com/' }, stepLinks: ['webmail', undefined],
  },
  {
    id: 'mailru', kind: 'app_password', domains: ['mail.ru', 'inbox.ru', 'list.ru', 'bk.ru'],
    imapHost: 'imap.mail.ru', smtpHost: 'smtp.mail.ru',
    links: { appPassword: 'https://account.mail.ru/user/2-step-auth/passwords/' }, stepLinks: ['appPassword', undefined],
  },
  {
    id: 'microsoft', kind: 'oauth', domains: ['outlook.com', 'hotmail.com', 'live.com', 'msn.com'],
    imapHost: 'outlook.office365.com', smtpHost: 'smtp.office365.com', smtpPort: '587', smtpSecurity: 'starttls',
    links: {}, stepLinks: [],
  },
  {
    id: 'mobile139', kind: 'app_password', domains: ['139.com'],
    imapHost: 'imap.139.com', smtpHost: 'smtp.139.com',
    links: { webmail: 'https://mail.10086.cn/' }, stepLinks: ['webmail', undefined],
  },
  {
    id: 'netease', kind: 'app_password', domains: ['163.com', '126.com', 'yeah.net'],
    imapHost: 'imap.{domain}', smtpHost: 'smtp.{domain}',
    links: { webmail: 'https://mail.163.com/' }, stepLinks: ['webmail', undefined, undefined],
  },
  {
    id: 'proton', kind: 'bridge', domains: ['proton.me', 'protonmail.com', 'pm.me'],
    imapHost: '127.0.0.1', smtpHost: '127.0.0.1', smtpPort: '1025', smtpSecurity: 'starttls',
    links: {}, stepLinks: [],
  },
  {
    id: 'qq', kind: 'app_password', domains: ['qq.com', 'foxmail.com', 'vip.qq.com'],
    imapHost: 'imap.qq.com', smtpHost: 'smtp.qq.com',
    links: { webmail: 'https://mail.qq.com/' }, stepLinks: ['webmail', undefined, undefined],
  },
  {
    id: 'sina', kind: 'app_password', domains: ['sina.com', 'sina.cn', 'vip.sina.com'],
    imapHost: 'imap.sina.com', smtpHost: 'smtp.sina.com',
    links: { webmail: 'https://mail.sina.com.cn/' }, stepLinks: ['webmail', undefined],
  },
  {
    id: 'sohu', kind: 'app_password', domains: ['sohu.com'],
    imapHost: 'imap.sohu.com', smtpHost: 'smtp.sohu.com',
    links: { webmail: 'https://mail.sohu.com/' }, stepLinks: ['webmail', undefined],
  },
  {
    id: 'webde', kind: 'password', domains: ['web.de'],
    imapHost: 'imap.web.de', smtpHost: 'smtp.web.de', smtpPort: '587', smtpSecurity: 'starttls',
    links: { webmail: 'https://web.de/' }, stepLinks: ['webmail', undefined],
  },
  {
    id: 'yahoo', kind: 'app_password', domains: ['yahoo.com', 'ymail.com', 'rocketmail.com'],
    imapHost: 'imap.mail.yahoo.com', smtpHost: 'smtp.mail.yahoo.com',
    links: { appPassword: 'https://login.yahoo.com/account/security' }, stepLinks: ['appPassword', undefined],
  },
  {
    id: 'yandex', kind: 'app_password', domains: ['yandex.com', 'yandex.ru', 'ya.ru'],
    imapHost: 'imap.yandex.com', smtpHost: 'smtp.yandex.com',
    links: { appPassword: 'https://id.yandex.com/security/app-passwords' }, stepLinks: ['appPassword', undefined],
  },
  {
    id: 'zoho', kind: 'app_password', domains: ['zoho.com', 'zohomail.com'],
    imapHost: 'imap.zoho.com', smtpHost: 'smtp.zoho.com',
    links: { appPassword: 'https://accounts.zoho.com/home#security/app_password' }, stepLinks: ['appPassword', undefined],
  },
];

const ADDRESS = /^[^\s@]+@[a-z0-9-]+(?:\.[a-z0-9-]+)+$/;

/** The address as the form sends it: trimmed, lower case. */
export function normalAddress(email: string): string {
  return email.trim().toLowerCase();
}

/** One or more non-space, non-at characters, an at sign and a domain of dot-separated labels. */
export function validAddress(email: string): boolean {
  return ADDRESS.test(normalAddress(email));
}

export function domainOf(email: string): string {
  const a = normalAddress(email);
  return a.slice(a.indexOf('@') + 1);
}

/** The provider serving a valid address, or null. */
export function providerOf(email: string): Provider | null {
  if (!validAddress(email)) return null;
  const d = domainOf(email);
  return PROVIDERS.find((p) => p.domains.includes(d)) ?? null;
}

export interface ServerValues {
  host: string;
  smtpHost: string;
  smtpPort: string;
  smtpSecurity: SmtpSecurity;
}

export const DEFAULT_SERVERS: ServerValues = { host: '', smtpHost: '', smtpPort: '465', smtpSecurity: 'tls' };

/** What a provider (or no known provider) puts into the server fields for an address. */
export function serversOf(p: Provider | null, email: string): ServerValues {
  if (!p) return DEFAULT_SERVERS;
  const d = domainOf(email);
  return {
    host: p.imapHost.replace('{domain}', d),
    smtpHost: p.smtpHost.replace('{domain}', d),
    smtpPort: p.smtpPort ?? '465',
    smtpSecurity: p.smtpSecurity ?? 'tls',
  };
}

export function unsupported(p: Provider | null): boolean {
  return p?.kind === 'oauth' || p?.kind === 'bridge';
}
