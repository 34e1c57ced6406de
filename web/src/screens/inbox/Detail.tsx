// The detail request of the selected e-mail, read again quietly after
// changes; the reader panel shows it. A 404 drops the selection.

import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from './actions';
import { getJson, errorOf } from './api';
import { Item, readItem } from './model';
import type { IT } from './rows';
import { EmailDetail, readDetail } from '../reader/detail';

export const DETAIL_REFRESH_MS = 60_000;

export interface DetailState {
  id: string | null;
  item: Item | null;
  email: Record<string, unknown> | null;
  full: EmailDetail | null;
  loading: boolean;
  error: string | null;
  reload(quiet?: boolean): void;
  patchItem(id: string, patch: Partial<Item>): void;
  /** Merges what a card already knows of the e-mail's new detail. */
  patchFull(id: string, next: Partial<EmailDetail>): void;
}

export function useDetail(id: string | null, off: boolean, t: IT, onGone: () => void): DetailState {
  const [item, setItem] = useState<Item | null>(null);
  const [email, setEmail] = useState<Record<string, unknown> | null>(null);
  const [full, setFull] = useState<EmailDetail | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const no = useRef(0);
  const idRef = useRef(id);
  idRef.current = off ? null : id;
  const gone = useRef(onGone);
  gone.current = onGone;
  // Read marks made here, numbered: a detail asked for before the latest mark
  // of its e-mail was made is older than that mark, so the mark wins.
  const marks = useRef({ no: 0, read: new Map<string, { no: number; isRead: boolean }>() });

  const reload = useCallback(
    async (quiet = false) => {
      const want = idRef.current;
      const n = ++no.current;
      if (!want) {
        setItem(null);
        setEmail(null);
        setFull(null);
        setError(null);
        return;
      }
      if (!quiet) {
        setLoading(true);
        setError(null);
      }
      const marksBefore = marks.current.no;
      // a quiet reload follows a change or a refresh: never an older cached answer
      const a = await getJson('/api/inbox/' + encodeURIComponent(want) + (quiet ? '?fresh=1' : ''));
      if (n !== no.current) return;
      setLoading(false);
      if (a.status === 404) {
        setItem(null);
        setEmail(null);
        setFull(null);
        toast(t('detailGone'), 'error');
        gone.current();
        return;
      }
      if (!a.ok) {
        if (!quiet) setError(errorOf(a, t('detailFailed')));
        return;
      }
      const mark = marks.current.read.get(want);
      const later = mark && mark.no > marksBefore ? { isRead: mark.isRead } : null;
      const it = readItem(a.body.item);
      const d = readDetail(a.body);
      setItem(later && it ? { ...it, ...later } : it);
      setFull(later && d ? { ...d, item: { ...d.item, ...later } } : d);
      const e = a.body.email;
      setEmail(e && typeof e === 'object' && !Array.isArray(e) ? (e as Record<string, unknown>) : null);
      setError(null);
    },
    [t],
  );

  useEffect(() => {
    setItem(null);
    setEmail(null);
    setFull(null);
    void reload();
  }, [id, off]); // eslint-disable-line react-hooks/exhaustive-deps

  // read again quietly every minute while shown
  useEffect(() => {
    if (!id || off) return;
    const timer = window.setInterval(() => void reload(true), DETAIL_REFRESH_MS);
    return () => window.clearInterval(timer);
  }, [id, off, reload]);

  const patchItem = useCallback((pid: string, patch: Partial<Item>) => {
    if (typeof patch.isRead === 'boolean') marks.current.read.set(pid, { no: ++marks.current.no, isRead: patch.isRead });
    setItem((it) => (it && it.id === pid ? { ...it, ...patch } : it));
    setFull((f) => (f && f.item.id === pid ? { ...f, item: { ...f.item, ...(patch as Partial<EmailDetail['item']>) } } : f));
  }, []);
  const patchFull = useCallback((pid: string, next: Partial<EmailDetail>) => {
    setFull((f) => (f && f.item.id === pid ? { ...f, ...next } : f));
  }, []);

  return { id: off ? null : id, item, email, full: full && full.item.id === (off ? null : id) ? full : null, loading, error, reload: (q) => void reload(q), patchItem, patchFull };
}
