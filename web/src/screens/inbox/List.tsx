// The list of e-mails: rows with expanded groups beneath their head, drawn
// whole up to 60 items and virtualised beyond (estimated 112 px a row, 6
// extra rows above and below, measured heights once drawn); the empty
// texts, loading more through a sentinel 240 px before the end or the
// button, and scrolling a row into view on "inbox:scroll-to".

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { onPage } from '../../frame/events';
import { Spinner } from '../../widgets/views';
import { hasFilters } from './address';
import { CatalogueLabel, groupKey, Item } from './model';
import { Row } from './Row';
import type { ScreenState } from './state';

export const VIRTUAL_FROM = 60;
export const ROW_ESTIMATE = 112;
export const OVERSCAN = 6;
export const SENTINEL_PX = 240;

export interface Line {
  item: Item;
  related: boolean;
}

export function lines(items: readonly Item[], expanded: ReadonlySet<string>): Line[] {
  const out: Line[] = [];
  for (const item of items) {
    out.push({ item, related: false });
    const key = groupKey(item);
    if (key && expanded.has(key)) for (const r of item.relatedEmails) out.push({ item: r, related: true });
  }
  return out;
}

/** The first and last line to draw for a scroll position, with the overscan. */
export function windowOf(offsets: readonly number[], scrollTop: number, height: number): [number, number] {
  const n = offsets.length - 1;
  let lo = 0;
  while (lo < n && offsets[lo + 1] <= scrollTop) lo++;
  let hi = lo;
  while (hi < n && offsets[hi] < scrollTop + height) hi++;
  return [Math.max(0, lo - OVERSCAN), Math.min(n, hi + OVERSCAN)];
}

function EmptyText({ s }: { s: ScreenState }) {
  const { t, tab, answer, filters } = s;
  const stats = answer?.stats;
  const searchingAll = answer?.searchScope === 'all' && filters.q.trim() !== '';
  let text: string;
  if (searchingAll) text = t('empty.searchAll');
  else if (answer && !answer.syncHealth.ok) text = (tab === 'todo' ? t('empty.todoShort') : tab === 'all' ? t('empty.allShort') : t(`empty.${tab}`)) + t('empty.syncTail');
  else if (s.onlyMine && tab === 'todo') text = t('empty.mine');
  else text = t(`empty.${tab}`);
  const filtered = hasFilters(filters, s.onlyMine);
  return (
    <div className="inbox-empty">
      <p className="muted">{text}</p>
      {filtered ? (
        <button type="button" className="button small" onClick={s.clearAll}>
          {t('empty.clear')}
        </button>
      ) : s.onlyMine && tab === 'todo' && (stats?.todo ?? 0) > 0 ? (
        <button type="button" className="button small" onClick={() => s.setOnlyMine(false)}>
          {t('empty.allTodo', { n: stats!.todo })}
        </button>
      ) : tab === 'todo' && (stats?.triaging ?? 0) > 0 ? (
        <button type="button" className="button small" onClick={() => s.setTab('triaging')}>
          {t('empty.toTriaging', { n: stats!.triaging })}
        </button>
      ) : null}
    </div>
  );
}

export function InboxList({ s }: { s: ScreenState }) {
  const { t, answer, items } = s;
  const scroller = useRef<HTMLDivElement>(null);
  const sentinel = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const all = useMemo(() => lines(items, s.expanded), [items, s.expanded]);
  const labels = useMemo(() => new Map<string, CatalogueLabel>((answer?.meta.labels ?? []).map((l) => [l.key, l])), [answer?.meta.labels]);
  const virtual = all.length > VIRTUAL_FROM;

  const offsets = useMemo(() => {
    const o = [0];
    for (const l of all) o.push(o[o.length - 1] + (heights.current.get(l.item.id) ?? ROW_ESTIMATE));
    return o;
  }, [all, measured]); // eslint-disable-line react-hooks/exhaustive-deps
  const [from, to] = virtual ? windowOf(offsets, view.top, view.height) : [0, all.length];
  const shown = all.slice(from, to);

  // Measure the drawn rows; a changed height moves the rows below it.
  useLayoutEffect(() => {
    if (!virtual || !scroller.current) return;
    let changed = false;
    for (const el of scroller.current.querySelectorAll<HTMLElement>('.inbox-row[data-id]')) {
      const id = el.dataset.id!;
      const h = el.offsetHeight;
      if (h > 0 && heights.current.get(id) !== h) {
        heights.current.set(id, h);
        changed = true;
      }
    }
    if (changed) setMeasured((m) => m + 1);
  });

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const on = () => setView({ top: el.scrollTop, height: el.clientHeight });
    on();
    el.addEventListener('scroll', on, { passive: true });
    window.addEventListener('resize', on);
    return () => {
      el.removeEventListener('scroll', on);
      window.removeEventListener('resize', on);
    };
  }, []);

  const more = answer ? Math.max(0, answer.total - answer.nextOffset) : 0;
  const hasMore = more > 0;
  const loadMore = useRef(s.loadMore);
  loadMore.current = s.loadMore;
  const loading = s.loading;
  useEffect(() => {
    const el = sentinel.current;
    if (!el || !hasMore || loading) return;
    const obs = new IntersectionObserver((e) => e.some((x) => x.isIntersecting) && loadMore.current(), {
      root: scroller.current,
      rootMargin: `0px 0px ${SENTINEL_PX}px 0px`,
    });
    obs.observe(el);
    return () => obs.disconnect();
  }, [hasMore, loading, answer?.nextOffset]);

  // Scroll a row into view on request (keyboard moves, other screens).
  const allRef = useRef(all);
  allRef.current = all;
  const offsetsRef = useRef(offsets);
  offsetsRef.current = offsets;
  useEffect(
    () =>
      onPage<string>('inbox:scroll-to', (id) => {
        const el = scroller.current;
        if (!el) return;
        const at = allRef.current.findIndex((l) => l.item.id === id);
        if (at < 0) return;
        const top = offsetsRef.current[at];
        const bottom = offsetsRef.current[at + 1];
        if (top < el.scrollTop) el.scrollTop = top;
        else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = bottom - el.clientHeight;
        requestAnimationFrame(() => el.querySelector(`[data-id="${CSS.escape(id)}"]`)?.scrollIntoView({ block: 'nearest' }));
      }),
    [],
  );

  return (
    <div className="inbox-list" ref={scroller} role="listbox" aria-multiselectable={s.canAct}>
      {s.loading && items.length === 0 && (
        <div className="inbox-empty muted">
          <Spinner /> {t('loading')}
        </div>
      )}
      {!s.loading && answer && items.length === 0 && <EmptyText s={s} />}
      {virtual && <div style={{ height: offsets[from] }} aria-hidden="true" />}
      {shown.map((l) => (
        <Row key={l.item.id} s={s} item={l.item} related={l.related} labels={labels} />
      ))}
      {virtual && <div style={{ height: offsets[offsets.length - 1] - offsets[to] }} aria-hidden="true" />}
      {items.length > 0 && (
        <div className="inbox-list-end" ref={sentinel}>
          {hasMore ? (
            <button type="button" className="button small" onClick={s.loadMore} disabled={s.loading}>
              {t('loadMore', { n: more })}
            </button>
          ) : (
            <span className="muted small">{t('allLoaded')}</span>
          )}
        </div>
      )}
    </div>
  );
}
