// The handling actions of the list: one e-mail or a checked batch, the undo
// offer that follows them, deletion with its confirm and restore-undo, and
// marking everything read. Every success reloads the list and the open
// detail in place.

import { useCallback, useRef, useState } from 'react';
import { confirm } from '../../widgets/confirm';
import { showToast, ToastAction, Tone } from '../../widgets/toast';
import { actionForState, batchState, changeState, deleteEmail, errorOf, HandlingAction, readAll, restoreEmail, stateAfter } from './api';
import { changedIds, firstError, groupByReason, readBatch, resultText, undoInChunks, Verb } from './batch';
import type { Tab } from './address';
import type { IT } from './rows';
import { textOr } from '../../frame/json';

export const UNDO_MS = 10_000;

export type UndoKind = 'no_action' | 'done' | 'delete';

export interface ActionHost {
  t: IT;
  tab: Tab;
  hide(ids: readonly string[]): void;
  unhide(ids: readonly string[]): void;
  /** Reload list and detail in place (at once). */
  reload(): void;
  /** Reload at once and again after 3 and 10 seconds (removal, restore); settles when the first is in. */
  reloadSoon(): Promise<void>;
  /** The reason line an e-mail of the list shows now, or null. */
  reasonOf(id: string): string | null;
  /** Before `ids` leave the list: move the selection on when it is among them. */
  prepareNext(ids: readonly string[]): void;
  uncheck(ids: readonly string[]): void;
}

/** Whether an e-mail in `state` is listed under `tab`. */
export function inTab(tab: Tab, state: string): boolean {
  if (tab === 'all') return true;
  if (tab === 'todo') return state === 'open' || state === 'snoozed';
  return tab === state;
}

export function toast(message: string, tone: Tone = 'info') {
  showToast({ message, tone });
}

export function useInboxActions(host: ActionHost) {
  const h = useRef(host);
  h.current = host;
  const offer = useRef<(() => void) | null>(null);
  const [busy, setBusy] = useState(false);

  /** Shows an undo offer for 10 seconds; a new one replaces the one shown. */
  const offerUndo = useCallback((ids: string[], message: string, kind: UndoKind, tone: Tone = 'success', reasons?: ReadonlyMap<string, string | null>, secondary?: ToastAction) => {
    offer.current?.();
    offer.current = showToast({
      message,
      tone,
      duration: UNDO_MS,
      action: { label: h.current.t('undo'), run: () => void undo(ids, kind, reasons) },
      secondary,
    });
  }, []);

  // An undo tells its outcome once the list shows it: every row back, with the counts.
  const undo = useCallback(async (ids: string[], kind: UndoKind, reasons?: ReadonlyMap<string, string | null>) => {
    const { t } = h.current;
    if (kind === 'delete') {
      const restored: string[] = [];
      for (const id of ids) if ((await restoreEmail(id)).ok) restored.push(id);
      if (restored.length === 0) return toast(t('undoDeleteFailed'), 'error');
      h.current.unhide(restored);
      await h.current.reloadSoon();
      return toast(resultText(t, 'undo', restored.length, ids.length - restored.length, null), restored.length < ids.length ? 'warning' : 'success');
    }
    const action = kind === 'no_action' ? 'undo_no_action' : 'reopen';
    // A reopened e-mail takes back the reason it showed before, not a generic one.
    const groups = kind === 'done' ? groupByReason(ids, (id) => reasons?.get(id) ?? null) : [{ reason: null, ids }];
    const r = { succeeded: 0, error: null as string | null };
    for (const g of groups) {
      const extra = g.reason ? { reason: g.reason } : {};
      const part = await undoInChunks(g.ids, async (chunk) => {
        const a = await batchState({ ids: chunk, action, ...extra });
        if (!a.ok) return { ok: false, succeeded: 0, error: errorOf(a, t('undoFailed')) };
        return { ok: true, succeeded: readBatch(a.body).succeeded, error: null };
      });
      r.succeeded += part.succeeded;
      r.error ??= part.error;
    }
    h.current.unhide(ids);
    await h.current.reloadSoon();
    if (r.succeeded === 0 && r.error) return toast(r.error, 'error');
    const text = resultText(t, 'undo', r.succeeded, 0, null) + (r.error ? `（${r.error}）` : '');
    toast(text, r.error ? 'warning' : 'success');
  }, []);

  /** A batch request over `ids`; answers whether it went through. */
  const batch = useCallback(
    async (ids: string[], action: HandlingAction | 'assign', extra: Record<string, unknown> = {}, verb?: Verb): Promise<boolean> => {
      const { t } = h.current;
      if (ids.length === 0) return false;
      const reasons = new Map(ids.map((id) => [id, h.current.reasonOf(id)] as const));
      const a = await batchState({ ids, action, ...extra });
      if (!a.ok) {
        toast(errorOf(a, action === 'assign' ? t('assignFailed') : t('batchFailed')), 'error');
        return false;
      }
      const res = readBatch(a.body);
      const changed = changedIds(res);
      h.current.uncheck(ids);
      if (action !== 'assign') {
        const gone = changed.filter(() => !inTab(h.current.tab, stateAfter(action)));
        if (gone.length) {
          if (action === 'done' || action === 'no_action') h.current.prepareNext(gone);
          h.current.hide(gone);
        }
      }
      const err = firstError(res);
      const v: Verb = verb ?? (action === 'done' ? 'done' : action === 'no_action' ? 'no_action' : action === 'assign' ? 'assign' : 'move');
      if (action === 'no_action' && res.undoIds.length && res.failed === 0) {
        offerUndo(res.undoIds, res.notice ?? t('confirmedN', { n: res.undoIds.length }), 'no_action');
      } else if (action === 'done' && changed.length) {
        offerUndo(changed, resultText(t, v, res.succeeded, res.failed, err, res.notice), 'done', res.failed > 0 ? 'warning' : 'success', reasons);
      } else {
        toast(resultText(t, v, res.succeeded, res.failed, err, res.notice), res.failed > 0 ? 'warning' : 'success');
        if (action === 'no_action' && res.undoIds.length) offerUndo(res.undoIds, res.notice ?? t('confirmedN', { n: res.undoIds.length }), 'no_action');
      }
      h.current.reload();
      return true;
    },
    [offerUndo],
  );

  /** "Confirm no action" on one e-mail. */
  const confirmOne = useCallback(
    async (id: string) => {
      const { t } = h.current;
      const a = await changeState(id, 'no_action');
      if (!a.ok) return toast(errorOf(a, t('actionFailed')), 'error');
      if (!inTab(h.current.tab, 'no_action')) {
        h.current.prepareNext([id]);
        h.current.hide([id]);
      }
      offerUndo([id], textOr(a.body.notice, t('confirmed')), 'no_action');
      h.current.reload();
    },
    [offerUndo],
  );

  /**
   * The reader moved one e-mail (its request already went through): the
   * notice (with undo for "no action"), the selection moves on after done,
   * triage or no action, then list and detail are read again.
   */
  const acted = useCallback(
    (id: string, action: HandlingAction, notice: string, teach?: ToastAction) => {
      if (action === 'no_action') offerUndo([id], notice, 'no_action', 'success', undefined, teach);
      else if (teach) showToast({ message: notice, tone: 'success', secondary: teach });
      else toast(notice, 'success');
      if (action !== 'reopen') h.current.prepareNext([id]);
      if (!inTab(h.current.tab, stateAfter(action))) h.current.hide([id]);
      h.current.reload();
    },
    [offerUndo],
  );

  /** The reader deleted one e-mail: it leaves the list, with the restore offer. */
  const deleted = useCallback(
    (id: string, notice: string) => {
      h.current.prepareNext([id]);
      h.current.hide([id]);
      offerUndo([id], notice, 'delete');
      h.current.reloadSoon();
    },
    [offerUndo],
  );

  /** Done or a move target on one e-mail: a batch of one. */
  const moveOne = useCallback((id: string, action: HandlingAction) => batch([id], action), [batch]);

  const remove = useCallback(
    async (ids: string[]) => {
      const { t } = h.current;
      if (ids.length === 0) return;
      if (ids.length > 1) {
        const ok = await confirm({ message: t('deleteConfirm', { n: ids.length }), danger: true });
        if (!ok) return;
      }
      setBusy(true);
      const deleted: string[] = [];
      let error: string | null = null;
      for (const id of ids) {
        const a = await deleteEmail(id);
        if (a.ok) deleted.push(id);
        else error ??= errorOf(a, t('deleteFailed'));
      }
      setBusy(false);
      h.current.uncheck(ids);
      if (deleted.length === 0) return toast(error ?? t('deleteFailed'), 'error');
      h.current.prepareNext(deleted);
      h.current.hide(deleted);
      if (deleted.length < ids.length) toast(resultText(t, 'delete', deleted.length, ids.length - deleted.length, error), 'warning');
      else offerUndo(deleted, t('deletedN', { n: deleted.length }), 'delete');
      h.current.reloadSoon();
    },
    [offerUndo],
  );

  const markAllRead = useCallback(async (mailboxId: string) => {
    const { t } = h.current;
    const a = await readAll(mailboxId);
    if (!a.ok) return toast(errorOf(a, t('markAllRead.failed')), 'error');
    const marked = typeof a.body.marked === 'number' ? a.body.marked : 0;
    toast(marked > 0 ? t('markAllRead.done', { n: marked }) : t('markAllRead.none'), 'success');
    h.current.reload();
  }, []);

  return { batch, confirmOne, moveOne, remove, markAllRead, acted, deleted, busy, actionForState };
}

