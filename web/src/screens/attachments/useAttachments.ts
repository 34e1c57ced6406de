// The attachment list of the selected e-mail: read past the page answer
// cache when it is selected and every 15 s while it stays selected, only for
// e-mails that have attachments. The state is tagged with the e-mail it
// belongs to, so a late answer for another e-mail is never shown; an
// attachment can be replaced in place until the next read (the states shown
// at once after an action).

import { useCallback, useEffect, useRef, useState } from 'react';
import { requestJson } from '../reader/answer';
import { Attachment, AT, readAttachments } from './model';

export const LIST_EVERY_MS = 15_000;

export type ListState = { id: string; list: Attachment[] } | { id: string; error: string };

export interface AttachmentList {
  state: ListState | null;
  /** Replaces one attachment of the shown list until the next read. */
  patch(emailId: string, attachmentId: string, change: (a: Attachment) => Attachment): void;
  reload(): void;
}

export function listPath(emailId: string): string {
  return `/api/emails/${encodeURIComponent(emailId)}/attachments`;
}

export function useAttachments(emailId: string | null, t: AT): AttachmentList {
  const [state, setState] = useState<ListState | null>(null);
  const [round, setRound] = useState(0);
  const tr = useRef(t);
  tr.current = t;
  useEffect(() => {
    setState(null);
  }, [emailId]);
  useEffect(() => {
    if (!emailId) return;
    let ctl: AbortController | null = null;
    const read = async () => {
      ctl?.abort();
      const mine = new AbortController();
      ctl = mine;
      const a = await requestJson(() => fetch(listPath(emailId) + '?fresh=1', { cache: 'no-store', signal: mine.signal }), tr.current, tr.current('listFailed'));
      if (mine.signal.aborted || (!a.ok && a.aborted)) return;
      // a failed re-read keeps the list already shown
      if (!a.ok) return setState((s) => (s && s.id === emailId && 'list' in s ? s : { id: emailId, error: a.error }));
      setState({ id: emailId, list: readAttachments(a.body) });
    };
    void read();
    const timer = setInterval(() => void read(), LIST_EVERY_MS);
    return () => {
      clearInterval(timer);
      ctl?.abort();
    };
  }, [emailId, round]);
  const patch = useCallback((id: string, attachmentId: string, change: (a: Attachment) => Attachment) => {
    setState((s) => (s && s.id === id && 'list' in s ? { id, list: s.list.map((a) => (a.id === attachmentId ? change(a) : a)) } : s));
  }, []);
  const reload = useCallback(() => setRound((r) => r + 1), []);
  return { state: state && state.id === emailId ? state : null, patch, reload };
}
