// The connect form: its defaults, the replacement of server fields when the
// address names another provider, the SMTP host guessed from the IMAP host,
// and when "test and save" may be pressed.

import { DEFAULT_SERVERS, normalAddress, Provider, providerOf, serversOf, SmtpSecurity, unsupported, validAddress } from './providers';

export interface ConnectForm {
  email: string;
  host: string;
  port: string;
  password: string;
  secure: boolean;
  smtpHost: string;
  smtpPort: string;
  smtpSecurity: SmtpSecurity;
  /** The id the receiving server writes in its Authentication-Results header ("" when not set). */
  authservId: string;
}

export const EMPTY_FORM: ConnectForm = {
  email: '',
  host: '',
  port: '993',
  password: '',
  secure: true,
  smtpHost: '',
  smtpPort: '465',
  smtpSecurity: 'tls',
  authservId: '',
};

/**
 * The form after its address changed from `before` to `form.email`: the IMAP
 * host, SMTP host, SMTP port and security take the new provider's values
 * unless the user changed them. A host is replaced when empty or still the
 * old provider's; port and security while still 465/TLS or the old provider's.
 */
export function withAddress(form: ConnectForm, before: string): ConnectForm {
  const oldP = providerOf(before);
  const newP = providerOf(form.email);
  if (oldP === newP && (oldP === null || oldP.imapHost.indexOf('{domain}') < 0)) return form;
  const was = serversOf(oldP, before);
  const next = serversOf(newP, form.email);
  const out = { ...form };
  if (!form.host.trim() || form.host === was.host) out.host = next.host;
  if (!form.smtpHost.trim() || form.smtpHost === was.smtpHost) out.smtpHost = next.smtpHost;
  if (form.smtpPort === DEFAULT_SERVERS.smtpPort || form.smtpPort === was.smtpPort) out.smtpPort = next.smtpPort;
  if (form.smtpSecurity === DEFAULT_SERVERS.smtpSecurity || form.smtpSecurity === was.smtpSecurity) out.smtpSecurity = next.smtpSecurity;
  return out;
}

/** The SMTP host to fill in when the IMAP host field is left with the SMTP host empty ("" when there is no guess). */
export function smtpGuess(imapHost: string): string {
  const h = imapHost.trim();
  return /^imap\./i.test(h) ? 'smtp.' + h.slice(5) : '';
}

/** Whether "test and save" may be pressed. */
export function canSubmit(form: ConnectForm, opts: { submitting: boolean; reuseSaved: boolean }): boolean {
  const p: Provider | null = providerOf(form.email);
  return (
    !opts.submitting &&
    !unsupported(p) &&
    validAddress(form.email) &&
    !!form.host.trim() &&
    !!form.smtpHost.trim() &&
    (!!form.password.trim() || opts.reuseSaved)
  );
}

/** The request body of POST /api/mailboxes/imap; ports go as numbers. */
export function connectBody(form: ConnectForm, teamId: string | null, progressId: string) {
  return {
    email: normalAddress(form.email),
    host: form.host.trim(),
    port: Number(form.port),
    password: form.password,
    secure: form.secure,
    smtpHost: form.smtpHost.trim(),
    smtpPort: Number(form.smtpPort),
    smtpSecurity: form.smtpSecurity,
    authservId: form.authservId.trim(),
    teamId,
    progressId,
  };
}

export interface MailboxSettings {
  host?: unknown;
  port?: unknown;
  secure?: unknown;
  smtpHost?: unknown;
  smtpPort?: unknown;
  smtpSecurity?: unknown;
  authservId?: unknown;
}

/** The form for an existing mailbox (password empty). A pending mailbox takes its servers from its provider. */
export function formFor(email: string, settings: MailboxSettings | null, pending: boolean): ConnectForm {
  const s = settings ?? {};
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  const port = (v: unknown, d: string) => (typeof v === 'number' && v > 0 ? String(v) : typeof v === 'string' && v ? v : d);
  const sec = s.smtpSecurity === 'starttls' || s.smtpSecurity === 'none' ? s.smtpSecurity : 'tls';
  const form: ConnectForm = {
    email,
    host: str(s.host),
    port: port(s.port, '993'),
    password: '',
    secure: s.secure !== false,
    smtpHost: str(s.smtpHost),
    smtpPort: port(s.smtpPort, '465'),
    smtpSecurity: sec,
    authservId: str(s.authservId),
  };
  if (!pending) return form;
  const fromProvider = serversOf(providerOf(email), email);
  return {
    ...form,
    host: form.host || fromProvider.host,
    smtpHost: form.smtpHost || fromProvider.smtpHost,
    smtpPort: form.smtpHost ? form.smtpPort : fromProvider.smtpPort,
    smtpSecurity: form.smtpHost ? form.smtpSecurity : fromProvider.smtpSecurity,
  };
}
