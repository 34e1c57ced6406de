// Loading the inbox list: numbered loads (a newer one aborts the older and
// drops its answer), appending pages, in-place reloads, the local
// corrections, the 60-second poll and the push delay after
// "tidepost:inbox-changed".

import { useCallback, useEffect, useRef, useState } from 'react';
import { onPage } from '../../frame/events';
import { inboxPushDelay } from '../../frame/shell';
import { getJson, errorOf } from './api';
import { applyCorrections, Corrections, CORRECTION_MS, newCorrections } from './corrections';
import { Item, ListAnswer, readList } from './model';
import { PAGE_SIZE, reloadLimit } from './selection';

export const POLL_MS = 60_000;
export const DEFAULT_PUSH_DELAY_MS = 5_000;
export const AFTER_REMOVAL_MS = [3_000, 10_000];

export type LoadMode = 'replace' | 'append' | 'inplace';

export interface LoadRequest {
  /** The filter parameters and the tab, already in order. */
  params: [string, string][];
  /** Sent while a focus id waits for its first answer. */
  focus: string | null;
}

export interface Loaded {
  answer: ListAnswer;
  mode: LoadMode;
  /** The load was started by a change of tab or filters. */
  scopeChanged: boolean;
  focusSent: string | null;
}

/** Appending keeps the items shown and adds the ids not yet there. */
export function appendItems(shown: readonly Item[], more: readonly Item[]): Item[] {
  const have = new Set(shown.map((i) => i.id));
  return [...shown, ...more.filter((i) => !have.has(i.id))];
}

export function useInboxList(opts: {
  request: () => LoadRequest;
  failedText: string;
  onLoaded: (l: Loaded) => void;
  onChanged: () => void;
}) {
  const [raw, setRaw] = useState<ListAnswer | null>(null);
  const [version, setVersion] = useState(0);
  const [loading, setLoading] = useState(false);
  const [stale, setStale] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const loadNo = useRef(0);
  const controller = useRef<AbortController | null>(null);
  const corrections = useRef<Corrections>(newCorrections());
  const rawRef = useRef<ListAnswer | null>(null);
  const latest = useRef(opts);
  latest.current = opts;

  const load = useCallback(async (mode: LoadMode, scopeChanged = false, fresh = false) => {
    const n = ++loadNo.current;
    controller.current?.abort();
    const ctl = new AbortController();
    controller.current = ctl;
    const req = latest.current.request();
    const shown = rawRef.current?.items.length ?? 0;
    const limit = mode === 'inplace' ? reloadLimit(shown) : PAGE_SIZE;
    const offset = mode === 'append' ? (rawRef.current?.nextOffset ?? 0) : 0;
    const params: [string, string][] = [...req.params, ['limit', String(limit)], ['offset', String(offset)]];
    if (req.focus) params.push(['focus', req.focus]);
    // A refresh the desktop or the clock asked for must not be answered from the page cache.
    if (fresh) params.push(['fresh', '1']);
    if (mode !== 'inplace') setLoading(true);
    const a = await getJson('/api/inbox?' + new URLSearchParams(params).toString(), ctl.signal);
    if (n !== loadNo.current) return;
    setLoading(false);
    if (!a.ok) {
      if (!ctl.signal.aborted) setError(a.status === 0 ? latest.current.failedText : errorOf(a, latest.current.failedText));
      return;
    }
    setError(null);
    // An answer kept from before (a start, or a visit 15 s ago) is shown at
    // once with its counts marked stale, and the fresh one asked for now
    // rather than after the push delay of the change it may announce.
    setStale(!!a.stale);
    if (a.stale) window.setTimeout(() => void load('inplace', false, true), 0);
    let answer = readList(a.body);
    if (mode === 'append' && rawRef.current) answer = { ...answer, items: appendItems(rawRef.current.items, answer.items) };
    rawRef.current = answer;
    setRaw(answer);
    latest.current.onLoaded({ answer, mode, scopeChanged, focusSent: req.focus });
  }, []);

  // The corrections expire after 15 seconds: show the server's view again then.
  const touch = useCallback(() => {
    setVersion((v) => v + 1);
    setTimeout(() => setVersion((v) => v + 1), CORRECTION_MS + 50);
  }, []);

  const hide = useCallback(
    (ids: readonly string[]) => {
      const now = Date.now();
      for (const id of ids) corrections.current.removed.set(id, now);
      touch();
    },
    [touch],
  );

  const unhide = useCallback(
    (ids: readonly string[]) => {
      for (const id of ids) corrections.current.removed.delete(id);
      touch();
    },
    [touch],
  );

  const relabel = useCallback(
    (id: string, labels: string[]) => {
      corrections.current.labels.set(id, { labels, at: Date.now() });
      touch();
    },
    [touch],
  );

  /** Changes items in place (optimistic read marks). */
  const patchItem = useCallback((id: string, patch: Partial<Item>) => {
    const a = rawRef.current;
    if (!a) return;
    const fix = (i: Item): Item => (i.id === id ? { ...i, ...patch } : { ...i, relatedEmails: i.relatedEmails.map(fix) });
    const next = { ...a, items: a.items.map(fix) };
    rawRef.current = next;
    setRaw(next);
  }, []);

  // Reloads after a removal or restore: at once (never from the page cache,
  // which may still hold the list from before), then after 3 and 10 seconds.
  const timers = useRef<number[]>([]);
  const reloadSoon = useCallback((): Promise<void> => {
    const first = load('inplace', false, true);
    latest.current.onChanged();
    for (const ms of AFTER_REMOVAL_MS) {
      timers.current.push(
        window.setTimeout(() => {
          void load('inplace');
          latest.current.onChanged();
        }, ms),
      );
    }
    return first;
  }, [load]);

  // Kept fresh: every 60 seconds, and once after the push delay when the desktop says the inbox changed.
  useEffect(() => {
    const refresh = () => {
      void load('inplace', false, true);
      latest.current.onChanged();
    };
    const poll = window.setInterval(refresh, POLL_MS);
    let pushTimer: number | null = null;
    const off = onPage('tidepost:inbox-changed', () => {
      if (pushTimer !== null) return; // merged into the reload already waiting
      pushTimer = window.setTimeout(() => {
        pushTimer = null;
        refresh();
      }, inboxPushDelay() ?? DEFAULT_PUSH_DELAY_MS);
    });
    const pending = timers.current;
    return () => {
      window.clearInterval(poll);
      if (pushTimer !== null) window.clearTimeout(pushTimer);
      for (const t of pending) window.clearTimeout(t);
      off();
      loadNo.current++;
      controller.current?.abort();
    };
  }, [load]);

  void version;
  const answer = raw ? applyCorrections(raw, corrections.current, Date.now()) : null;
  return { answer, loading, stale, error, load, hide, unhide, relabel, patchItem, reloadSoon };
}
