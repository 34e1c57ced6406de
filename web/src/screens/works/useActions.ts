// Sending the changes of works: closing and reopening (PATCH) and the owner
// (claim or assign). While a change runs its row is busy; a success hides
// the work from the list until the reload (a batch closes several at once), announces "tidepost:works-changed"
// and leaves a notice, with "撤销" kept for 10 seconds after a closing.

import { useCallback, useRef, useState } from 'react';
import { emitPage } from '../../frame/events';
import { showToast, ToastAction } from '../../widgets/toast';
import { errorOf, postJson } from '../inbox/api';
import { Action, changeBody, noticeKey, UNDO_MS } from './actions';
import { batchNotice } from './selection';
import { WT } from './WorkRow';

/** The offer to teach the AI that a notice carries after a change of works, when there is one. */
export type TeachOffer = (ids: string[], action: Action) => ToastAction | undefined;

const workPath = (id: string) => '/api/works/' + encodeURIComponent(id);

export function sendChange(id: string, action: Action, note = '') {
  return postJson(workPath(id), changeBody(action, note) ?? { action }, 'PATCH');
}

export function useWorkActions(t: WT, teach?: TeachOffer) {
  const teachRef = useRef(teach);
  teachRef.current = teach;
  const feedbackOffer: TeachOffer = (ids, action) => teachRef.current?.(ids, action);
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());

  const mark = (ids: string[], on: boolean, set: typeof setBusy) =>
    set((s) => {
      const next = new Set(s);
      for (const id of ids) (on ? next.add(id) : next.delete(id));
      return next;
    });

  const undo = useCallback(
    async (ids: string[]) => {
      const answers = await Promise.all(ids.map((id) => sendChange(id, 'reopen')));
      const failed = answers.find((a) => !a.ok);
      mark(ids.filter((_, i) => answers[i].ok), false, setHidden);
      emitPage('tidepost:works-changed');
      showToast(failed ? { message: errorOf(failed, t('actionFailed')), tone: 'error' } : { message: t('undone'), tone: 'success' });
    },
    [t],
  );

  /** Closes or reopens one work; answers whether it changed. */
  const change = useCallback(
    async (id: string, action: Action, note = '') => {
      const body = changeBody(action, note);
      if (!body) {
        showToast({ message: t('noteTooLong', { n: 500 }), tone: 'error' });
        return false;
      }
      mark([id], true, setBusy);
      const a = await postJson(workPath(id), body, 'PATCH');
      mark([id], false, setBusy);
      if (!a.ok) {
        showToast({ message: errorOf(a, t('actionFailed')), tone: 'error' });
        return false;
      }
      mark([id], true, setHidden);
      emitPage('tidepost:works-changed');
      showToast({
        message: t(noticeKey(action)),
        tone: 'success',
        duration: action === 'reopen' ? undefined : UNDO_MS,
        action: action === 'reopen' ? undefined : { label: t('undo'), run: () => void undo([id]) },
        secondary: feedbackOffer([id], action),
      });
      return true;
    },
    [t, undo],
  );

  /** Closes the works given (those the viewer may close) in parallel; answers the ids that changed. */
  const batch = useCallback(
    async (ids: string[], action: 'done' | 'dismiss', team: boolean) => {
      mark(ids, true, setBusy);
      const answers = await Promise.all(ids.map((id) => sendChange(id, action)));
      mark(ids, false, setBusy);
      const ok = ids.filter((_, i) => answers[i].ok);
      if (ok.length) {
        mark(ok, true, setHidden);
        emitPage('tidepost:works-changed');
      }
      const n = batchNotice(action, ids.length, ok.length, team);
      const failed = answers.find((a) => !a.ok);
      const message = n.key === 'actionFailed' && failed ? errorOf(failed, t('actionFailed')) : t(n.key, n);
      showToast({
        message,
        tone: n.tone,
        duration: ok.length ? UNDO_MS : undefined,
        action: ok.length ? { label: t('undo'), run: () => void undo(ok) } : undefined,
        secondary: ok.length ? feedbackOffer(ok, action) : undefined,
      });
      return ok;
    },
    [t, undo],
  );

  /** Claims the work for the caller (ownerId = myId) or assigns it to a member. */
  const setOwner = useCallback(
    async (id: string, ownerId: string, claim: boolean) => {
      mark([id], true, setBusy);
      const a = await postJson(workPath(id) + '/owner', { ownerId });
      mark([id], false, setBusy);
      if (!a.ok) {
        showToast({ message: errorOf(a, t('actionFailed')), tone: 'error' });
        return false;
      }
      emitPage('tidepost:works-changed');
      showToast({ message: t(claim ? 'claimed' : 'assigned'), tone: 'success' });
      return true;
    },
    [t],
  );

  /** Forgets the hidden works once a reload no longer holds them (or holds them again). */
  const settle = useCallback(() => setHidden((s) => (s.size ? new Set() : s)), []);

  return { busy, hidden, change, batch, setOwner, settle };
}
