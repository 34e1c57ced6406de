// The works screen: the works of the active space filtered by status, due
// window, source app and search text (all kept in the address), the list
// with more pages loaded as its end comes near, and the drawer of the open
// work beside it (or the overview on wide windows when none is open). Team
// spaces add the owner tabs.

import { Search } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Link, useLocation } from 'react-router';
import { onPage } from '../../frame/events';
import { useLang, useT } from '../../frame/i18n';
import { emitPage } from '../../frame/events';
import { feedbackAvailable, feedbackOffer } from '../feedback/open';
import { WorksFeedbackHost } from '../feedback/WorksFeedbackDialog';
import { useShellContext } from '../../layout/context';
import { useNarrow } from '../../layout/hooks';
import { worksTexts } from '../../texts/works';
import { useAddressFollow } from '../../widgets/nav';
import { ErrorBanner, Spinner } from '../../widgets/views';
import { DUES, Owner, OWNERS, parseWorksAddress, SEARCH_MAX, Status, STATUSES, WorkFilters, worksQuery } from './address';
import { closeAction, closeNote, mayChange, Viewer } from './actions';
import { Drawer } from './Drawer';
import { useClock, useListKeys } from './keys';
import { useSummary, useWorkDetail, useWorksList } from './loading';
import { Summary, Work } from './model';
import { useTeamExtras } from './team';
import { TeachOffer, useWorkActions } from './useActions';
import { WorkRow, WT } from './WorkRow';
import { drawerProps, rowProps, WorksView } from './shared';
import { batchTargets, clickRow, keepShown, NO_SELECTION, Selection } from './selection';
import { clampWidth, LIST_WIDTH_DEFAULT, LIST_WIDTH_KEY, storedWidth } from './width';
import './works.css';

export const SEARCH_DEBOUNCE_MS = 300;
export const SENTINEL_MARGIN_PX = 240;

const STATUS_KEY: Record<Status, 'statusTodo' | 'statusDone' | 'statusDismissed'> = {
  todo: 'statusTodo',
  done: 'statusDone',
  dismissed: 'statusDismissed',
};
const DUE_KEY = { all: 'dueAll', focus: 'dueFocus', later: 'dueLater', none: 'dueNone' } as const;
const OWNER_KEY: Record<Owner, 'ownerMe' | 'ownerUnassigned' | 'ownerAll'> = {
  me: 'ownerMe',
  unassigned: 'ownerUnassigned',
  all: 'ownerAll',
};

export function WorksScreen() {
  const t = useT(worksTexts) as WT;
  const ctx = useShellContext();
  const team = ctx.spaceKind === 'team';
  const narrow = useNarrow();
  const location = useLocation();
  const now = useClock();
  const extras = useTeamExtras(team);
  const myId = extras.myId;
  const viewer: Viewer = { team, myId, manager: ctx.canManageTeam, canAct: ctx.canActInSpace };
  const { lang } = useLang();
  const known = useRef<Work[]>([]);
  const teach = useCallback<TeachOffer>(
    (ids, action) => {
      if (ids.length !== 1 || !feedbackAvailable(ctx.enabledAppIds, ctx.canActInSpace)) return undefined;
      const onDone = () => emitPage('tidepost:works-changed');
      if (action === 'dismiss') {
        const title = known.current.find((w) => w.id === ids[0])?.title ?? null;
        return feedbackOffer(lang, { workId: ids[0], intent: { kind: 'skip', workTitle: title }, onDone });
      }
      if (action === 'reopen') return feedbackOffer(lang, { workId: ids[0], intent: { kind: 'handle' }, onDone });
      return undefined;
    },
    [ctx.enabledAppIds, ctx.canActInSpace, lang],
  );
  const actions = useWorkActions(t, teach);

  const entry = useMemo(() => parseWorksAddress(location.search), []); // eslint-disable-line react-hooks/exhaustive-deps
  const [filters, setFilters] = useState<WorkFilters>(entry.filters);
  const [search, setSearch] = useState(entry.filters.q);
  const [openId, setOpenId] = useState<string | null>(entry.work);
  const [cursor, setCursor] = useState<string | null>(entry.work);
  // Where the open work stood, so that j/k go on from there after it left the list.
  const openIndex = useRef(-1);

  // The address follows the filters and the open work (history replace).
  useAddressFollow('/works', worksQuery(filters, openId, team));

  // A notification link to "/works?work=" while the screen is open.
  useEffect(() => {
    const w = new URLSearchParams(location.search).get('work');
    if (w && w !== openId) {
      setOpenId(w);
      setCursor(w);
    }
  }, [location.search]); // eslint-disable-line react-hooks/exhaustive-deps

  // The search field sets the filter 300 ms after the last keystroke.
  useEffect(() => {
    if (search === filters.q) return;
    const timer = window.setTimeout(() => setFilters((f) => ({ ...f, q: search })), SEARCH_DEBOUNCE_MS);
    return () => window.clearTimeout(timer);
  }, [search, filters.q]);

  const change = useCallback(
    (patch: Partial<WorkFilters>) =>
      setFilters((f) => ((Object.keys(patch) as (keyof WorkFilters)[]).every((k) => f[k] === patch[k]) ? f : { ...f, ...patch })),
    [],
  );

  const list = useWorksList(filters, team, t('loadFailed'));
  const { summary, reload: reloadSummary } = useSummary(team ? filters.owner : null);
  const drawer = useWorkDetail(openId, t('detailFailed'));

  // A change of works reloads the first page, the summary and the open work.
  const reloaders = useRef({ list, reloadSummary, drawer });
  reloaders.current = { list, reloadSummary, drawer };
  useEffect(
    () =>
      onPage('tidepost:works-changed', () => {
        const r = reloaders.current;
        void r.list.reload();
        void r.reloadSummary();
        void r.drawer.reload();
      }),
    [],
  );

  // A filter change starts afresh: the works hidden after a change come back with their reload.
  const { settle } = actions;
  useEffect(() => settle(), [filters, settle]);
  const items = useMemo(() => list.items.filter((w) => !actions.hidden.has(w.id)), [list.items, actions.hidden]);
  known.current = drawer.detail ? [drawer.detail.work, ...list.items] : list.items;
  const ids = useMemo(() => items.map((w) => w.id), [items]);
  const openAt = openId ? ids.indexOf(openId) : -1;
  if (openAt >= 0) openIndex.current = openAt;

  const open = useCallback((id: string | null) => {
    setOpenId(id);
    if (id) setCursor(id);
  }, []);

  const step = useCallback(
    (by: 1 | -1) => {
      if (openId) {
        const at = ids.indexOf(openId);
        // After the open work left the list, the work that took its place is "next".
        const base = at >= 0 ? at + by : by > 0 ? openIndex.current : openIndex.current - 1;
        const target = ids[Math.max(0, Math.min(ids.length - 1, base))];
        if (target) open(target);
        return;
      }
      const at = cursor ? ids.indexOf(cursor) : -1;
      const next = ids[Math.max(0, Math.min(ids.length - 1, at < 0 ? 0 : at + by))];
      if (next) setCursor(next);
    },
    [openId, cursor, ids, open],
  );

  // "e" closes the current work when the viewer may.
  const closeCurrent = useCallback(() => {
    const id = openId ?? cursor;
    const w = id ? items.find((x) => x.id === id) : undefined;
    if (!w || w.status !== 'todo' || !mayChange(w, viewer) || actions.busy.has(w.id)) return;
    // Closing the open work moves the drawer to the work that takes its place.
    const at = ids.indexOf(w.id);
    const after = ids[at + 1] ?? ids[at - 1] ?? null;
    void actions.change(w.id, closeAction(w), closeNote(w)).then((ok) => ok && w.id === openId && open(after));
  }, [openId, cursor, items, ids, viewer, actions, open]);

  // Selection (todo list): cleared by a filter change, kept to the rows shown.
  const [selection, setSelection] = useState<Selection>(NO_SELECTION);
  const selecting = filters.status === 'todo';
  useEffect(() => setSelection(NO_SELECTION), [filters]);
  useEffect(() => setSelection((s) => keepShown(s, ids)), [ids]);
  const select = useCallback((id: string, shift: boolean) => setSelection((s) => clickRow(s, ids, id, shift)), [ids]);
  const toggleCurrent = useCallback(() => {
    const id = openId ?? cursor;
    if (selecting && id && ids.includes(id)) select(id, false);
  }, [selecting, openId, cursor, ids, select]);
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  const clearSelection = useCallback(() => {
    if (!selectionRef.current.ids.size) return false;
    setSelection(NO_SELECTION);
    return true;
  }, []);
  const runBatch = (action: 'done' | 'dismiss') => {
    const targets = batchTargets(items, selection, viewer).map((w) => w.id);
    void actions.batch(targets, action, team).then((ok) => {
      const left = new Set(ok);
      setSelection((s) => ({ ids: new Set([...s.ids].filter((id) => !left.has(id))), anchor: s.anchor }));
    });
  };

  useListKeys({ openId, cursor, step, open, close: closeCurrent, toggle: toggleCurrent, clearSelection });

  // More pages load when the sentinel 240 px before the end comes into view.
  const sentinel = useRef<HTMLLIElement | null>(null);
  const scroller = useRef<HTMLDivElement | null>(null);
  const { hasMore, loadMore } = list;
  useEffect(() => {
    const el = sentinel.current;
    if (!el || !hasMore) return;
    const io = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && void loadMore(), {
      root: scroller.current,
      rootMargin: `0px 0px ${SENTINEL_MARGIN_PX}px 0px`,
    });
    io.observe(el);
    return () => io.disconnect();
  }, [hasMore, loadMore, items.length]);

  // The list pane's width, dragged and kept in local storage.
  const [width, setWidth] = useState(storedWidth);
  const drag = (ev: React.PointerEvent) => {
    const startX = ev.clientX;
    const start = width;
    const move = (e: PointerEvent) => setWidth(clampWidth(start + e.clientX - startX));
    const up = (e: PointerEvent) => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      try {
        localStorage.setItem(LIST_WIDTH_KEY, String(clampWidth(start + e.clientX - startX)));
      } catch {
        /* storage full or off: the width lasts for this visit */
      }
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const resetWidth = () => {
    setWidth(LIST_WIDTH_DEFAULT);
    try {
      localStorage.removeItem(LIST_WIDTH_KEY);
    } catch {
      /* nothing kept */
    }
  };

  const view: WorksView = { now, openId, cursor, team, viewer, extras, actions, open, t };
  const apps = summary?.apps ?? [];
  const showDrawer = !!openId;
  const listHidden = narrow && showDrawer;

  return (
    <div className="works" style={{ '--works-list-width': `${width}px` } as React.CSSProperties}>
      <WorksFeedbackHost />
      <header className="works-header">
        <div className="works-header-row">
          <h1 className="works-title">{t('title')}</h1>
          <ChipTabs values={STATUSES} current={filters.status} label={(v) => t(STATUS_KEY[v])} onPick={(status) => change({ status })} />
          {team && <ChipTabs className="works-owner-tabs" values={OWNERS} current={filters.owner} label={(v) => t(OWNER_KEY[v])} onPick={(owner) => change({ owner })} />}
        </div>
        <div className="works-header-row">
          <label className="input-with-icon works-search">
            <Search size={14} aria-hidden="true" />
            <input type="search" value={search} maxLength={SEARCH_MAX} placeholder={t('search')} aria-label={t('search')} onChange={(e) => setSearch(e.target.value)} />
          </label>
          {filters.status === 'todo' &&
            DUES.map((d) => (
              <button key={d} type="button" className={`chip${filters.due === d ? ' active' : ''}`} aria-pressed={filters.due === d} onClick={() => change({ due: d })}>
                {t(DUE_KEY[d])}
              </button>
            ))}
          <select className="works-app" aria-label={t('appAll')} value={filters.app} onChange={(e) => change({ app: e.target.value })}>
            <option value="all">{t('appAll')}</option>
            <option value="generic">{t('appGeneric')}</option>
            {apps
              .filter((a) => a.appId)
              .map((a) => (
                <option key={a.appId} value={a.appId!}>
                  {a.appName ?? a.appId} ({a.count})
                </option>
              ))}
            {filters.app !== 'all' && filters.app !== 'generic' && !apps.some((a) => a.appId === filters.app) && <option value={filters.app}>{filters.app}</option>}
          </select>
        </div>
        {team && !ctx.canActInSpace && <p className="works-readonly" role="note">{t('readOnly')}</p>}
      </header>
      <div className="works-body">
        {!listHidden && (
          <div className="works-list-pane" ref={scroller}>
            {selecting && selection.ids.size > 0 && (
              <div className="works-batch" role="toolbar" aria-label={t('selectedCount', { n: selection.ids.size })}>
                <span className="works-batch-count">{t('selectedCount', { n: selection.ids.size })}</span>
                <button type="button" className="button small primary" onClick={() => runBatch('done')}>
                  {t('done')}
                </button>
                <button type="button" className="button small" onClick={() => runBatch('dismiss')}>
                  {t('skip')}
                </button>
                <button type="button" className="button small" onClick={() => setSelection(NO_SELECTION)}>
                  {t('clearSelection')}
                </button>
              </div>
            )}
            {list.error && <ErrorBanner message={list.error} onRetry={() => void list.reload()} />}
            {!list.error && list.loading && items.length === 0 && (
              <div className="works-loading">
                <Spinner />
              </div>
            )}
            {!list.error && !list.loading && items.length === 0 && <EmptyState filters={filters} summary={summary} team={team} t={t} />}
            {items.length > 0 && (
              <ul className="works-list" aria-label={t('title')}>
                {items.map((w) => (
                  <WorkRow
                    key={w.id}
                    {...rowProps(view, w)}
                    selected={selecting && selection.ids.has(w.id)}
                    onSelect={selecting ? (shift) => select(w.id, shift) : undefined}
                  />
                ))}
                {hasMore && (
                  <li ref={sentinel} className="works-more muted small">
                    {t('loadingMore')}
                  </li>
                )}
              </ul>
            )}
          </div>
        )}
        {!narrow && <div className="works-resizer" role="separator" aria-orientation="vertical" title={t('listWidth')} onPointerDown={drag} onDoubleClick={resetWidth} />}
        {showDrawer ? (
          <Drawer
            {...drawerProps(view)}
            detail={drawer.detail}
            error={drawer.error}
            hasPrevious={openAt > 0}
            hasNext={openAt >= 0 ? openAt < ids.length - 1 : ids.length > 0}
            onPrevious={() => step(-1)}
            onNext={() => step(1)}
            onRetry={() => void drawer.reload()}
          />
        ) : (
          !narrow && <Overview summary={summary} t={t} />
        )}
      </div>
    </div>
  );
}

/** A row of chips of which one is chosen, as tabs. */
export function ChipTabs<V extends string>(props: { values: readonly V[]; current: V; label: (v: V) => string; onPick: (v: V) => void; className?: string; name?: string }) {
  return (
    <div className={`segmented ${props.className ?? ''}`} role="tablist" aria-label={props.name}>
      {props.values.map((v) => (
        <button key={v} type="button" role="tab" aria-selected={props.current === v} className={`chip${props.current === v ? ' active' : ''}`} onClick={() => props.onPick(v)}>
          {props.label(v)}
        </button>
      ))}
    </div>
  );
}

function EmptyState({ filters, summary, team, t }: { filters: WorkFilters; summary: Summary | null; team: boolean; t: WT }) {
  if (filters.q.trim()) return <p className="works-empty">{t('noMatch')}</p>;
  if (summary && summary.mailboxes === 0) {
    return (
      <div className="works-empty">
        <h2>{t('noMailboxTitle')}</h2>
        {team ? <p className="muted">{t('noMailboxTeam')}</p> : <Link to="/mailboxes">{t('noMailboxLink')}</Link>}
      </div>
    );
  }
  if (filters.app !== 'all') return <p className="works-empty">{t('appEmpty')}</p>;
  return (
    <div className="works-empty">
      <h2>{t('emptyTitle')}</h2>
      <p className="muted">{t('emptyBody')}</p>
    </div>
  );
}

/** Beside an empty drawer on wide windows: the open works by due window. */
function Overview({ summary, t }: { summary: Summary | null; t: WT }) {
  return (
    <aside className="works-overview" aria-label={t('overview')}>
      <h2>{t('overview')}</h2>
      {summary && (
        <>
          <p className="works-overview-total">{t('overviewTodo', { n: summary.todo })}</p>
          <ul>
            <li className="overdue">{t('overviewOverdue', { n: summary.overdue })}</li>
            <li className="soon">{t('overviewSoon', { n: summary.dueSoon })}</li>
            <li>{t('overviewUpcoming', { n: summary.upcoming })}</li>
            <li>{t('overviewAnytime', { n: summary.anytime })}</li>
          </ul>
        </>
      )}
      <p className="muted small">{t('overviewHint')}</p>
    </aside>
  );
}
