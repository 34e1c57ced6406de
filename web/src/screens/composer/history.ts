// The sent-messages history of an e-mail as the answer gives it, read
// forgivingly, and the values a failed entry is sent again with.

import type { Initial } from './parts';
import { noteOf } from './model';

export interface SentPerson {
  name: string;
  address: string;
}

export interface SentEntry {
  id: string;
  status: 'sent' | 'failed' | 'sending';
  at: string | null;
  sender: { name: string; email: string } | null;
  mode: 'reply' | 'reply_all' | 'forward';
  to: SentPerson[];
  cc: SentPerson[];
  bcc: SentPerson[];
  text: string;
  signature: string;
  attachments: { source: 'original' | 'upload'; attachmentId: string; filename: string }[];
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

function people(v: unknown): SentPerson[] {
  return (Array.isArray(v) ? v : []).flatMap((r) => {
    if (typeof r === 'string') return r ? [{ name: '', address: r }] : [];
    const o = obj(r);
    return str(o.address) ? [{ name: str(o.name), address: str(o.address) }] : [];
  });
}

export function readHistory(body: Obj): SentEntry[] {
  return (Array.isArray(body.replies) ? body.replies : []).flatMap((r): SentEntry[] => {
    const o = obj(r);
    if (!str(o.id)) return [];
    const s = obj(o.sender);
    const mode = str(o.reply_mode);
    return [
      {
        id: str(o.id),
        status: o.status === 'sent' ? 'sent' : o.status === 'failed' ? 'failed' : 'sending',
        at: str(o.sent_at) || str(o.created_at) || null,
        sender: o.sender && (str(s.display_name) || str(s.email)) ? { name: str(s.display_name), email: str(s.email) } : null,
        mode: mode === 'forward' ? 'forward' : mode === 'reply_all' ? 'reply_all' : 'reply',
        to: people(o.to_recipients),
        cc: people(o.cc_recipients),
        bcc: people(o.bcc_recipients),
        text: str(o.body_text),
        signature: str(o.signature_text),
        attachments: (Array.isArray(o.attachments) ? o.attachments : []).flatMap((a) => {
          const x = obj(a);
          const source = x.source === 'original' ? 'original' : x.source === 'upload' ? 'upload' : null;
          return source ? [{ source, attachmentId: str(x.attachmentId), filename: str(x.filename) }] : [];
        }),
      },
    ];
  });
}

/** The values a failed entry is sent again with. */
export function resendValues(e: SentEntry): Initial {
  const addr = (l: SentPerson[]) => l.map((p) => p.address);
  if (e.mode === 'forward')
    return {
      mode: 'forward',
      to: addr(e.to),
      cc: addr(e.cc),
      bcc: addr(e.bcc),
      note: noteOf(e.text),
      originalIds: e.attachments.filter((a) => a.source === 'original').map((a) => a.attachmentId),
      uploadNames: e.attachments.filter((a) => a.source === 'upload').map((a) => a.filename),
    };
  return { mode: e.mode, text: e.text, cc: addr(e.cc).join(', '), bcc: addr(e.bcc).join(', ') };
}
