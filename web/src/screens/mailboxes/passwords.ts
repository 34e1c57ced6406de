// The saved attachment passwords as the mailboxes screen reads them (never a
// password itself, only where and how often it was used), their requests,
// and the texts of one entry.

import { callJson as run, sendJson } from '../../frame/json';

export interface SavedPassword {
  id: string;
  senderDomain: string;
  filenameKeyword: string | null;
  mailboxId: string | null;
  mailboxEmail: string | null;
  hitCount: number;
  lastUsedAt: string | null;
  createdBy: string | null;
  createdAt: string | null;
  canDelete: boolean;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function readPasswords(raw: Record<string, unknown>): SavedPassword[] {
  const rows = Array.isArray(raw.passwords) ? raw.passwords : [];
  return rows
    .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object' && typeof (r as Record<string, unknown>).id === 'string')
    .map((r) => ({
      id: r.id as string,
      senderDomain: text(r.senderDomain) ?? '',
      filenameKeyword: text(r.filenameKeyword),
      mailboxId: text(r.mailboxId),
      mailboxEmail: text(r.mailboxEmail),
      hitCount: typeof r.hitCount === 'number' && Number.isFinite(r.hitCount) ? r.hitCount : 0,
      lastUsedAt: text(r.lastUsedAt),
      createdBy: text(r.createdBy),
      createdAt: text(r.createdAt),
      canDelete: r.canDelete === true,
    }));
}

/** The server's own word for a creator whose name cannot be read. */
const UNKNOWN_MEMBER = '未知成员';

type PT = (key: 'pw.allMailboxes' | 'pw.deletedMailbox' | 'pw.unknownMember', vars?: Record<string, string | number>) => string;

/** Where the password applies: its mailbox's address, all mailboxes, or a mailbox that is gone. */
export function scopeOf(p: SavedPassword, t: PT): string {
  if (!p.mailboxId) return t('pw.allMailboxes');
  return p.mailboxEmail ?? t('pw.deletedMailbox');
}

/** Who saved it, in the interface's language when the name is unknown. */
export function creatorOf(p: SavedPassword, t: PT): string {
  return !p.createdBy || p.createdBy === UNKNOWN_MEMBER ? t('pw.unknownMember') : p.createdBy;
}

export const passwordsApi = {
  list: () => run(() => fetch('/api/mailboxes/attachment-passwords', { cache: 'no-store' })),
  keyword: (id: string, keyword: string) => run(() => sendJson('/api/mailboxes/attachment-passwords', { id, filenameKeyword: keyword.trim() }, 'PATCH')),
  remove: (id: string) => run(() => fetch(`/api/mailboxes/attachment-passwords?${new URLSearchParams({ id })}`, { method: 'DELETE' })),
};
