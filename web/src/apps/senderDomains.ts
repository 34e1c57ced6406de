// The apps screen's twin of the plug-in sender-domain rule: the canonical
// form of a typed sender domain and the personal mailbox domains a plug-in
// may not use. The list is the one data file the program and the script
// kit read as well (public_domains.json beside this module).
import publicDomains from './public_domains.json';

export const PUBLIC_MAIL_DOMAINS: readonly string[] = publicDomains;

const IPV4 = /^(?:[0-9]{1,3}\.){3}[0-9]{1,3}$/;

/** Lower case without trailing dots; null when it cannot be a sender domain. */
export function normalizeSenderDomain(text: string): string | null {
  const d = text.trim().toLowerCase().replace(/\.+$/, '');
  if (!d || /[*/@]/.test(d) || !d.includes('.') || IPV4.test(d)) return null;
  if (d.split('.').some((label) => !label || label.length > 63)) return null;
  return /^[a-z0-9.-]+$/.test(d) ? d : null;
}

/** One of the personal mailbox domains, or a subdomain of one. */
export function isPublicMailDomain(text: string): boolean {
  const d = text.trim().toLowerCase();
  return PUBLIC_MAIL_DOMAINS.some((p) => d === p || d.endsWith('.' + p));
}
