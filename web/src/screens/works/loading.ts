// Reading the works screen's data: the list pages (a newer load drops the
// answers of older ones; more pages append the ids not shown yet), the
// summary counts and one work's detail for the drawer (latest request wins).

import { useCallback, useEffect, useRef, useState } from 'react';
import { onPage } from '../../frame/events';
import { getJson, errorOf } from '../inbox/api';
import { listParams, WorkFilters } from './address';
import { appendWorks, Detail, readDetail, readItems, readSummary, Summary, Work } from './model';

export function useWorksList(filters: WorkFilters, team: boolean, failedText: string) {
  const [items, setItems] = useState<Work[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const loadNo = useRef(0);
  const shown = useRef<Work[]>([]);
  const busyMore = useRef(false);

  const load = useCallback(
    async (more: boolean) => {
      if (more && busyMore.current) return;
      const n = more ? loadNo.current : ++loadNo.current;
      const offset = more ? shown.current.length : 0;
      if (more) busyMore.current = true;
      else setLoading(true);
      const a = await getJson('/api/works?' + listParams(filters, offset, team));
      if (more) busyMore.current = false;
      if (n !== loadNo.current) return;
      setLoading(false);
      if (!a.ok) {
        setError(errorOf(a, failedText));
        if (!more) setHasMore(false);
        return;
      }
      setError(null);
      const page = readItems(a.body);
      const next = more ? appendWorks(shown.current, page.items) : page.items;
      shown.current = next;
      setItems(next);
      setHasMore(page.hasMore);
    },
    [filters, team, failedText],
  );

  // A filter change clears the list and loads the first page.
  useEffect(() => {
    shown.current = [];
    setItems([]);
    setHasMore(false);
    void load(false);
  }, [load]);

  const reload = useCallback(() => load(false), [load]);
  const loadMore = useCallback(() => load(true), [load]);
  return { items, hasMore, loading, error, reload, loadMore };
}

/** The summary counts; owner is the team tab's value, null in the personal space. */
export function useSummary(owner: string | null) {
  const [summary, setSummary] = useState<Summary | null>(null);
  const loadNo = useRef(0);
  const load = useCallback(async () => {
    const n = ++loadNo.current;
    const a = await getJson('/api/works/summary' + (owner ? '?owner=' + encodeURIComponent(owner) : ''));
    if (n !== loadNo.current || !a.ok) return;
    setSummary(readSummary(a.body));
  }, [owner]);
  useEffect(() => void load(), [load]);
  return { summary, reload: load };
}

export function useWorkDetail(id: string | null, failedText: string) {
  const [detail, setDetail] = useState<Detail | null>(null);
  const [error, setError] = useState<string | null>(null);
  const loadNo = useRef(0);
  const load = useCallback(async () => {
    const n = ++loadNo.current;
    if (!id) {
      setDetail(null);
      setError(null);
      return;
    }
    const a = await getJson('/api/works/' + encodeURIComponent(id));
    if (n !== loadNo.current) return;
    const d = a.ok ? readDetail(a.body) : null;
    if (!d) {
      setError(errorOf(a, failedText));
      setDetail(null);
      return;
    }
    setError(null);
    setDetail(d);
  }, [id, failedText]);

  useEffect(() => {
    setDetail(null);
    setError(null);
    void load();
  }, [load]);

  // The page cache announces a changed answer of the open work's path.
  useEffect(
    () =>
      onPage<{ path?: string }>('tidepost:api-refreshed', (d) => {
        if (id && d?.path === '/api/works/' + id) void load();
      }),
    [id, load],
  );
  return { detail, error, reload: load };
}
