// The reader's header list: who sent the e-mail, to whom, when, and its
// message id, from the server's record of it.

import type { T } from '../../frame/i18n';
import type { Lang } from '../../frame/lang';
import type { readerTexts } from '../../texts/reader';
import type { EmailRecord, Recipient } from './detail';

type RT = T<Extract<keyof typeof readerTexts.zh, string>>;

const LOCALE: Record<Lang, string> = { zh: 'zh-CN', en: 'en-US' };

/** "Name <address>", or the address alone. */
export function personText(name: string | null, address: string | null): string {
  const a = address ?? '';
  return name ? (a ? `${name} <${a}>` : name) : a;
}

export function recipientsText(list: Recipient[], t: RT): string {
  return list.length ? list.map((r) => personText(r.name, r.address)).join(t('listSeparator')) : '—';
}

export function dateText(iso: string | null, lang: Lang): string {
  if (!iso) return '—';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString(LOCALE[lang], { dateStyle: 'medium', timeStyle: 'medium' });
}

/** The lines of the header list, in order, as [label, value]. */
export function headerLines(r: EmailRecord, t: RT, lang: Lang): [string, string][] {
  const out: [string, string][] = [[t('head.from'), personText(r.senderName, r.senderAddress) || '—']];
  out.push([t('head.to'), recipientsText(r.to, t)]);
  if (r.cc.length) out.push([t('head.cc'), recipientsText(r.cc, t)]);
  if (r.bcc.length) out.push([t('head.bcc'), recipientsText(r.bcc, t)]);
  const sender = (r.senderAddress ?? '').trim().toLowerCase();
  const replyTo = r.replyTo.filter((x) => x.address.trim().toLowerCase() !== sender);
  if (replyTo.length) out.push([t('head.replyTo'), recipientsText(replyTo, t)]);
  out.push([t('head.date'), dateText(r.receivedAt, lang)]);
  if (r.messageId) out.push([t('head.messageId'), r.messageId]);
  return out;
}
