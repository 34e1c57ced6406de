// The composer's rules without the page: file checks, the forward's address
// chips, include boxes, form fields and size totals, the order of the send refusals, what makes a draft
// dirty, and the note of a sent forward as the resend form takes it back.

import type { T } from '../../frame/i18n';
import type { composerTexts } from '../../texts/composer';

export type CT = T<Extract<keyof typeof composerTexts.zh, string>>;
export type Mode = 'reply' | 'reply_all' | 'forward';

export const MB = 1024 * 1024;
export const MAX_FILES = 10;
export const MAX_FILE = 10 * MB;
export const MAX_TOTAL = 25 * MB;
export const MAX_ORIGINAL = 8 * MB;
export const NOTE_CHARS = 100_000;
export const INSTRUCTION_CHARS = 500;

export interface Sized {
  size: number;
}

/** Why adding `added` to a reply's `files` is refused, checked in order; null when it may be added. */
export function replyFileRefusal(files: Sized[], added: Sized[], t: CT): string | null {
  if (files.length + added.length > MAX_FILES) return t('tooManyFiles');
  if (added.some((f) => f.size > MAX_FILE)) return t('fileTooBig');
  const total = [...files, ...added].reduce((s, f) => s + f.size, 0);
  if (total > MAX_TOTAL) return t('totalTooBig');
  return null;
}

/** Why adding `added` to a forward's extra files is refused; the total is checked on send. */
export function forwardFileRefusal(files: Sized[], added: Sized[], t: CT): string | null {
  if (files.length + added.length > MAX_FILES) return t('tooManyExtra', { e: MAX_FILES });
  if (added.some((f) => f.size > MAX_FILE)) return t('fileTooBig');
  return null;
}

/** The size of `n` raw bytes once base64-encoded in lines of 76 characters. */
export function encodedSize(n: number): number {
  const a = Math.ceil(n / 3) * 4;
  return a + Math.ceil(a / 76) * 2;
}

/** A size in MB with one decimal from 1 MB up, else in whole KB (at least 1 KB). */
export function sizeText(n: number): string {
  if (n >= MB) return `${(n / MB).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / 1024))} KB`;
}

/** Whether an original attachment may go with the forward. */
export function includable(a: Sized): boolean {
  return a.size <= MAX_ORIGINAL;
}

// ---- the original's attachments ----

export interface Original {
  id: string;
  filename: string;
  size: number;
}

export type OriginalsRead = { state: 'loading' } | { state: 'failed'; error: string } | { state: 'ready'; list: Original[] };

/** Whether an original is ticked before the user touches it: all are, or on a resend the ones sent last time. */
export function tickedByDefault(id: string, resent: string[] | null): boolean {
  return resent ? resent.some((r) => r.toLowerCase() === id.toLowerCase()) : true;
}

/** Whether an original goes with the forward: small enough, and ticked by the user or by default. */
export function included(a: Original, choice: Record<string, boolean>, resent: string[] | null): boolean {
  return includable(a) && (choice[a.id] ?? tickedByDefault(a.id, resent));
}

/** Whether the user changed an include box from what it started as. */
export function choiceChanged(list: Original[], choice: Record<string, boolean>, resent: string[] | null): boolean {
  return list.some((a) => includable(a) && a.id in choice && choice[a.id] !== tickedByDefault(a.id, resent));
}

export interface ForwardDraft {
  to: string[];
  cc: string[];
  bcc: string[];
  note: string;
  signature: boolean;
  originals: Original[];
  choice: Record<string, boolean>;
  resent: string[] | null;
}

/** The text fields of the forward's form (the uploads go after them): every original not included is named. */
export function forwardFields(d: ForwardDraft): [string, string][] {
  const left = d.originals.filter((a) => !included(a, d.choice, d.resent)).map((a) => a.id);
  return [
    ['to', d.to.join(',')],
    ['cc', d.cc.join(',')],
    ['bcc', d.bcc.join(',')],
    ['content', d.note],
    ['excludeAttachmentIds', JSON.stringify(left)],
    ['signature', d.signature ? 'on' : 'off'],
  ];
}

// ---- address chips ----

const SEPARATORS = /[,;，；\s]+/;
const VALID = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function validAddress(a: string): boolean {
  return VALID.test(a);
}

/** Adds the pieces of `typed` to `chips`, each unless the same address (ignoring case) is there. */
export function addChips(chips: string[], typed: string): string[] {
  const out = [...chips];
  for (const piece of typed.split(SEPARATORS)) {
    if (!piece) continue;
    if (out.some((c) => c.toLowerCase() === piece.toLowerCase())) continue;
    out.push(piece);
  }
  return out;
}

/** Whether the typed text ends in a separator (the pending text then becomes chips). */
export function endsWithSeparator(typed: string): boolean {
  return /[,;，；\s]$/.test(typed);
}

// ---- forward send refusals ----

export type BodyRead = { state: 'loading' } | { state: 'failed'; error: string } | { state: 'ready' };

export interface ForwardCheck {
  body: BodyRead;
  originals: OriginalsRead;
  to: string[];
  cc: string[];
  bcc: string[];
  /** Raw bytes of the included originals and the uploads. */
  total: number;
}

/** The first reason the forward may not go, or null. */
export function forwardRefusal(f: ForwardCheck, t: CT): string | null {
  if (f.body.state === 'loading') return t('bodyLoading');
  if (f.body.state === 'failed') return t('bodyFailed', { e: f.body.error });
  // what goes with the forward is only known once the original's attachment list is read
  if (f.originals.state === 'loading') return t('originalsLoading');
  if (f.originals.state === 'failed') return t('originalsFailed', { e: f.originals.error });
  if (f.to.length === 0) return t('noRecipient');
  const bad = [...f.to, ...f.cc, ...f.bcc].filter((a) => !validAddress(a));
  if (bad.length) return t('badAddresses', { e: bad.join(t('listSeparator')) });
  if (encodedSize(f.total) > MAX_TOTAL) return t('overLimit', { e: sizeText(f.total), a: sizeText(encodedSize(f.total)) });
  return null;
}

// ---- dirty rules ----

const blank = (s: string) => s.trim() === '';

export function replyDirty(d: { text: string; cc: string; bcc: string; files: unknown[] }): boolean {
  return !blank(d.text) || !blank(d.cc) || !blank(d.bcc) || d.files.length > 0;
}

export function forwardDirty(d: { to: string[]; cc: string[]; bcc: string[]; pending: string; note: string; files: unknown[]; excludedChanged: boolean }): boolean {
  return d.to.length + d.cc.length + d.bcc.length > 0 || !blank(d.pending) || !blank(d.note) || d.files.length > 0 || d.excludedChanged;
}

/** A reply may go when not sending and it has text or a file. */
export function replySendable(d: { text: string; files: unknown[] }, sending: boolean): boolean {
  return !sending && (!blank(d.text) || d.files.length > 0);
}

// ---- resend ----

const FORWARD_SEPARATORS = ['---------- 转发的邮件 ----------', '---------- Forwarded message ----------'];

/** The user's note of a sent forward: the text before the first separator line, trimmed. */
export function noteOf(body: string): string {
  const lines = body.split(/\r?\n/);
  const at = lines.findIndex((l) => FORWARD_SEPARATORS.includes(l.trim()));
  return (at < 0 ? lines : lines.slice(0, at)).join('\n').trim();
}

/** The editor the page address asks to open over the focused e-mail ("?compose=reply|replyAll|forward"). */
export function composeRequest(search: string, focus: string | null): { id: string; mode: Mode } | null {
  const v = new URLSearchParams(search).get('compose');
  const mode: Mode | null = v === 'reply' ? 'reply' : v === 'replyAll' ? 'reply_all' : v === 'forward' ? 'forward' : null;
  return mode && focus ? { id: focus, mode } : null;
}

// ---- the recipients of a reply ----

/**
 * Who a reply goes to, as the program works it out when sending: the
 * original Reply-To (else the sender); for reply all also the original To,
 * and the original Cc as Cc. Addresses lower-cased, invalid ones dropped,
 * each once, and never the mailbox that received the e-mail.
 */
export function replyRecipients(
  mode: 'reply' | 'reply_all',
  mailbox: string,
  original: {
    senderAddress: string | null;
    replyTo: readonly { address: string }[];
    to: readonly { address: string }[];
    cc: readonly { address: string }[];
  },
): { to: string[]; cc: string[] } {
  const seen = new Set([mailbox.trim().toLowerCase()]);
  const take = (list: readonly { address: string }[]) =>
    list.flatMap(({ address }) => {
      const a = address.trim().toLowerCase();
      if (!validAddress(a) || seen.has(a)) return [];
      seen.add(a);
      return [a];
    });
  const to = take(original.replyTo.length ? original.replyTo : [{ address: original.senderAddress ?? '' }]);
  if (mode !== 'reply_all') return { to, cc: [] };
  to.push(...take(original.to));
  return { to, cc: take(original.cc) };
}
