// The mailbox list answer as the screen reads it, and its requests.

import { callJson as run, sendJson } from '../../frame/json';
import { MailboxSettings } from './form';

export interface Mailbox {
  id: string;
  provider: string;
  email: string;
  status: string;
  last_synced_at: string | null;
  settings: MailboxSettings | null;
  has_signature: boolean | null;
}

export interface MailboxList {
  mailboxes: Mailbox[];
  teamId: string | null;
  canManageTeam: boolean;
}

export function readList(raw: Record<string, unknown>): MailboxList {
  const rows = Array.isArray(raw.mailboxes) ? raw.mailboxes : [];
  const mailboxes = rows
    .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object' && typeof (r as Record<string, unknown>).id === 'string')
    .map((r) => ({
      id: r.id as string,
      provider: typeof r.provider === 'string' ? r.provider : '',
      email: typeof r.email === 'string' ? r.email : '',
      status: typeof r.status === 'string' ? r.status : '',
      last_synced_at: typeof r.last_synced_at === 'string' && r.last_synced_at ? r.last_synced_at : null,
      settings: r.settings && typeof r.settings === 'object' ? (r.settings as MailboxSettings) : null,
      has_signature: typeof r.has_signature === 'boolean' ? r.has_signature : null,
    }));
  const team = raw.currentTeam && typeof raw.currentTeam === 'object' ? (raw.currentTeam as Record<string, unknown>) : {};
  return { mailboxes, teamId: typeof team.id === 'string' ? team.id : null, canManageTeam: raw.canManageTeam === true };
}

export const mailboxesApi = {
  list: (fresh: boolean) => run(() => fetch(fresh ? '/api/mailboxes?fresh=1' : '/api/mailboxes')),
  connect: (body: Record<string, unknown>) => run(() => sendJson('/api/mailboxes/imap', body)),
  remove: (id: string) => run(() => fetch(`/api/mailboxes?${new URLSearchParams({ mailboxId: id })}`, { method: 'DELETE' })),
};
