// The inbox screen: header, label sidebar, list and detail, held together
// by the screen's state (address, filters, selection, checked e-mails).

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useLang, useT } from '../../frame/i18n';
import { useShellContext } from '../../layout/context';
import { useNarrow } from '../../layout/hooks';
import { inboxTexts } from '../../texts/inbox';
import { ErrorBanner } from '../../widgets/views';
import { useInboxActions, toast } from './actions';
import {
  clearedFilters,
  Filters,
  filtersForTab,
  firstTab,
  parseAddress,
  requestParams,
  Sort,
  Tab,
  writeAddress,
} from './address';
import { markRead } from './api';
import { BatchBar } from './BatchBar';
import { LabelBars, SuggestionsBar } from './Bars';
import { DeletedTab } from './DeletedTab';
import { useDetail } from './Detail';
import { ReaderPanel } from '../reader/Panel';
import { Header } from './Header';
import { InboxList } from './List';
import { Loaded, useInboxList } from './loading';
import { groupKey, Item } from './model';
import { IT } from './rows';
import { checkRange, nextAfterRemoval, selectionAfterLoad, toggleCheck, CHECK_LIMIT } from './selection';
import { Sidebar } from './Sidebar';
import { useColumns } from './columns';
import type { ScreenState } from './state';
import { composeRequest } from '../composer/model';
import { useAddressFollow } from '../../widgets/nav';
import { HostBase, HostContext } from './apps/host';
import { useWatcherHost } from './apps/Slot';
import { inboxAppsTexts } from '../../texts/inboxApps';
import { showToast } from '../../widgets/toast';
import { feedbackAvailable, feedbackOffer } from '../feedback/open';
import { WorksFeedbackHost } from '../feedback/WorksFeedbackDialog';
import type { Lang } from '../../frame/lang';
import type { HandlingAction } from './api';
import './apps/apps.css';
import './inbox.css';

export const ONLY_MINE_KEY = 'inbox.onlyMine';
export const READ_AFTER_MS = 2_000;
export const SEARCH_DEBOUNCE_MS = 300;

function storedOnlyMine(): boolean | null {
  try {
    const v = localStorage.getItem(ONLY_MINE_KEY);
    return v === '1' ? true : v === '0' ? false : null;
  } catch {
    return null;
  }
}

/** The rows in list order as the keyboard walks them: expanded group members follow their head. */
export function visibleOrder(items: readonly Item[], expanded: ReadonlySet<string>): string[] {
  const out: string[] = [];
  for (const it of items) {
    out.push(it.id);
    const key = groupKey(it);
    if (key && expanded.has(key)) for (const r of it.relatedEmails) out.push(r.id);
  }
  return out;
}

/** The offer to teach the AI after a move: to no action from to-do, or back to to-do from no action. */
function teachOffer(lang: Lang, emailId: string, before: string | null, action: HandlingAction, onDone: () => void) {
  if (action === 'no_action' && before === 'open') return feedbackOffer(lang, { emailId, intent: { kind: 'skip' }, onDone });
  if (action === 'reopen' && before === 'no_action') return feedbackOffer(lang, { emailId, intent: { kind: 'handle' }, onDone });
  return undefined;
}

/**
 * The inbox route. A link to the inbox that names an e-mail to focus (the
 * re-analysis toast's "查看") opens the screen afresh on it, even when the
 * inbox is showing already.
 */
export function InboxScreen() {
  const location = useLocation();
  const visit = useRef(location.key);
  if (location.key !== visit.current && new URLSearchParams(location.search).has('focus')) visit.current = location.key;
  return <InboxView key={visit.current} />;
}

function InboxView() {
  const t = useT(inboxTexts) as IT;
  const { lang } = useLang();
  const ctx = useShellContext();
  const personal = ctx.spaceKind === 'personal';
  const narrow = useNarrow();
  const location = useLocation();
  const navigate = useNavigate();
  const entry = useMemo(() => parseAddress(location.search, new Date()), []); // eslint-disable-line react-hooks/exhaustive-deps

  const [tab, setTabState] = useState<Tab>(entry.tab ?? 'todo');
  const [deleted, setDeleted] = useState(entry.deleted);
  const [filters, setFiltersState] = useState<Filters>(() => {
    if (entry.named || personal) return entry.filters;
    const stored = storedOnlyMine();
    const on = stored ?? !ctx.canManageTeam;
    return on ? { ...entry.filters, owner: 'me' } : entry.filters;
  });
  const [sort, setSort] = useState<Sort>(entry.sort);
  const [qInput, setQInput] = useState(entry.filters.q);
  const [selectedId, setSelectedId] = useState<string | null>(entry.focus ?? entry.mail);
  // the list's reply and forward links open the composer over the focused e-mail
  const [compose, setCompose] = useState(() => composeRequest(location.search, entry.focus));
  const composeTaken = useCallback(() => setCompose(null), []);
  const [checked, setChecked] = useState<string[]>([]);
  const anchor = useRef<string | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const focusPending = useRef<string | null>(entry.focus);
  const expandFor = useRef<string | null>(null);
  const firstDone = useRef(false);
  const scopeChange = useRef(true);
  const onlyMine = !personal && filters.owner === 'me';

  const stateRef = useRef({ tab, filters, sort, selectedId, items: [] as Item[], expanded });

  const request = useCallback(() => {
    const s = stateRef.current;
    return { params: [...requestParams(s.filters, s.tab, s.sort, personal), ['tab', s.tab]] as [string, string][], focus: focusPending.current };
  }, [personal]);

  const detail = useDetail(selectedId, deleted, t, () => setSelectedId(null));

  const onLoaded = useCallback(
    (l: Loaded) => {
      const s = stateRef.current;
      if (!firstDone.current) {
        firstDone.current = true;
        if (!entry.tab && !entry.focus) {
          const first = firstTab(l.answer.stats, s.filters.owner === 'me' && !personal);
          if (first && first !== s.tab) {
            setTabState(first);
            return;
          }
        }
      }
      let focused: string | null = null;
      if (l.focusSent) {
        focusPending.current = null;
        if (l.answer.focus) {
          focused = l.answer.focus.emailId;
          expandFor.current = focused;
          if (l.answer.focus.runId) setExpanded((e) => new Set(e).add(l.answer.focus!.runId!));
        } else if (entry.resolved) toast(t('focusMissing'), 'error');
        else {
          navigate('/open/mail/' + encodeURIComponent(l.focusSent), { replace: true });
          return;
        }
      }
      if (l.mode === 'replace') {
        const present = new Set(l.answer.items.flatMap((i) => [i.id, ...i.relatedEmails.map((r) => r.id)]));
        setSelectedId((cur) => selectionAfterLoad(cur, { focused, scopeChanged: l.scopeChanged, present }));
      } else if (focused) setSelectedId(focused);
    },
    [entry, personal, navigate, t],
  );

  const list = useInboxList({ request, failedText: t('loadFailed'), onLoaded, onChanged: () => detail.reload(true) });
  const answer = list.answer;
  const meta = answer?.meta;
  const canAct = !!meta?.canAct;
  // the Deleted tab, opened from the address, shows before any list has loaded: the shell's word counts then
  const canManage = meta ? !!meta.canManageTeam : ctx.canManageTeam;

  const items = useMemo(() => (answer ? (filters.unread ? answer.items.filter((i) => !i.isRead) : answer.items) : []), [answer, filters.unread]);
  stateRef.current = { tab, filters, sort, selectedId, items, expanded };

  // A focused e-mail's group opens once its row is listed.
  useEffect(() => {
    const id = expandFor.current;
    if (!id) return;
    const holder = items.find((i) => i.id === id || i.relatedEmails.some((r) => r.id === id));
    const key = holder && groupKey(holder);
    if (!holder) return;
    expandFor.current = null;
    if (key) setExpanded((e) => (e.has(key) ? e : new Set(e).add(key)));
    window.setTimeout(() => window.dispatchEvent(new CustomEvent('inbox:scroll-to', { detail: id })), 0);
  }, [items]);

  // Loads: a change of tab, filters (search debounced) or sort replaces the list.
  const paramsKey = JSON.stringify([tab, requestParams(filters, tab, sort, personal)]);
  useEffect(() => {
    if (deleted) return;
    void list.load('replace', scopeChange.current);
    scopeChange.current = true;
  }, [paramsKey, deleted]); // eslint-disable-line react-hooks/exhaustive-deps

  // The search text applies 300 ms after the last keystroke.
  useEffect(() => {
    if (qInput === filters.q) return;
    const timer = window.setTimeout(() => setFiltersState((f) => ({ ...f, q: qInput })), SEARCH_DEBOUNCE_MS);
    return () => window.clearTimeout(timer);
  }, [qInput, filters.q]);

  // The address follows the state with history replace; an open detail on a narrow window has its own entry.
  const mailOpen = narrow && new URLSearchParams(location.search).has('mail');
  useAddressFollow('/inbox', writeAddress(tab, filters, sort, personal, mailOpen ? selectedId : null, deleted));

  // An unread e-mail that stays selected for 2 seconds is marked read.
  const selected = useMemo(() => {
    for (const i of items) {
      if (i.id === selectedId) return i;
      const r = i.relatedEmails.find((x) => x.id === selectedId);
      if (r) return r;
    }
    return null;
  }, [items, selectedId]);
  const setRead = useCallback(
    async (id: string, isRead: boolean) => {
      list.patchItem(id, { isRead });
      detail.patchItem(id, { isRead });
      const a = await markRead(id, isRead);
      if (!a.ok) {
        list.patchItem(id, { isRead: !isRead });
        detail.patchItem(id, { isRead: !isRead });
        toast(t('readFailed'), 'error');
      }
    },
    [list, detail, t],
  );
  const unreadSelected = selected && !selected.isRead ? selected.id : null;
  useEffect(() => {
    if (!unreadSelected) return;
    const timer = window.setTimeout(() => void setRead(unreadSelected, true), READ_AFTER_MS);
    return () => window.clearTimeout(timer);
  }, [unreadSelected]); // eslint-disable-line react-hooks/exhaustive-deps

  const setTab = useCallback(
    (next: Tab) => {
      setDeleted(false);
      setChecked([]);
      setQInput('');
      const r = filtersForTab(stateRef.current.filters, stateRef.current.sort, next);
      setFiltersState(r.filters);
      setSort(r.sort);
      setTabState(next);
    },
    [],
  );

  const setFilters = useCallback((patch: Partial<Filters>) => {
    if ('q' in patch) setQInput(patch.q ?? '');
    setFiltersState((f) => ({ ...f, ...patch }));
  }, []);

  const setOnlyMine = useCallback((on: boolean) => {
    try {
      localStorage.setItem(ONLY_MINE_KEY, on ? '1' : '0');
    } catch {
      /* the choice lasts this visit */
    }
    setFiltersState((f) => ({ ...f, owner: on ? 'me' : f.owner === 'me' ? '' : f.owner }));
  }, []);

  const clearAll = useCallback(() => {
    setQInput('');
    setFiltersState((f) => clearedFilters(f.owner === 'me' && !personal));
  }, [personal]);

  const select = useCallback(
    (id: string | null) => {
      setSelectedId(id);
      if (id && narrow) {
        const search = writeAddress(stateRef.current.tab, stateRef.current.filters, stateRef.current.sort, personal, id);
        navigate({ pathname: '/inbox', search });
      }
    },
    [narrow, navigate, personal],
  );
  const closeNarrowDetail = useCallback(() => navigate(-1), [navigate]);
  // On a narrow window the composer lives in the detail, which covers the
  // list: a reply or forward link opens the focused e-mail's detail first.
  const composeFor = compose?.id ?? null;
  useEffect(() => {
    if (narrow && composeFor && selectedId === composeFor && !mailOpen) select(composeFor);
  }, [narrow, composeFor, selectedId, mailOpen, select]);

  // The range runs from the row clicked before this one: read the anchor and
  // the order now, since the state update may run only after the next click
  // has moved the anchor on.
  const check = useCallback(
    (id: string, shift: boolean) => {
      const from = anchor.current;
      const order = stateRef.current.items.map((i) => i.id);
      anchor.current = id;
      setChecked((cur) => {
        const r = shift ? checkRange(cur, order, from, id) : toggleCheck(cur, id);
        if (r.capped) toast(t('checkLimit', { n: CHECK_LIMIT }), 'warning');
        return r.checked;
      });
    },
    [t],
  );

  const prepareNext = useCallback((ids: readonly string[]) => {
    const s = stateRef.current;
    if (!s.selectedId || !ids.includes(s.selectedId)) return;
    const gone = new Set(ids);
    const ord = visibleOrder(s.items, s.expanded);
    setSelectedId(nextAfterRemoval(ord, s.selectedId, new Set(ord.filter((x) => !gone.has(x)))));
  }, []);

  const reload = useCallback(() => {
    scopeChange.current = false;
    void list.load('inplace');
    detail.reload(true);
  }, [list, detail]);

  const actions = useInboxActions({
    t,
    tab,
    hide: list.hide,
    unhide: list.unhide,
    reload,
    reloadSoon: list.reloadSoon,
    reasonOf: (id) => {
      const find = (items: readonly Item[]): Item | undefined => {
        for (const i of items) {
          const hit = i.id === id ? i : find(i.relatedEmails);
          if (hit) return hit;
        }
        return undefined;
      };
      return find(stateRef.current.items)?.stateReason ?? null;
    },
    prepareNext,
    uncheck: (ids) => setChecked((c) => c.filter((x) => !ids.includes(x))),
  });

  // Keyboard: x checks, j/k and the arrows move, Escape clears the checked set.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.metaKey || e.ctrlKey || e.altKey || e.defaultPrevented) return;
      const el = e.target as HTMLElement | null;
      if (el && (el.closest('input, textarea, select, [contenteditable="true"], [role="menu"], [role="dialog"], [role="alertdialog"]'))) return;
      if (document.querySelector('.backdrop')) return;
      const s = stateRef.current;
      const ord = visibleOrder(s.items, s.expanded);
      if (e.key === 'x' && s.selectedId && canAct) {
        e.preventDefault();
        check(s.selectedId, false);
      } else if (e.key === 'ArrowDown' || e.key === 'j' || e.key === 'ArrowUp' || e.key === 'k') {
        e.preventDefault();
        const down = e.key === 'ArrowDown' || e.key === 'j';
        const at = s.selectedId ? ord.indexOf(s.selectedId) : -1;
        const next = ord[Math.min(ord.length - 1, Math.max(0, at + (down ? 1 : -1)))];
        if (next) {
          setSelectedId(next);
          window.dispatchEvent(new CustomEvent('inbox:scroll-to', { detail: next }));
        }
      } else if (e.key === 'Escape' && !e.shiftKey) {
        setChecked((c) => (c.length ? [] : c));
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [canAct, check]);

  const columns = useColumns(narrow);
  const reloadRef = useRef(reload);
  reloadRef.current = reload;
  const hostBase = useMemo<HostBase>(
    () => ({
      lang,
      notify: {
        success: (message, link) =>
          void showToast({ message, tone: 'success', action: link ? { label: inboxAppsTexts[lang].view, run: () => navigate(link) } : undefined }),
        error: (message) => void showToast({ message, tone: 'error' }),
      },
      refresh: () => reloadRef.current(),
      canAct,
      canManage,
      enabledAppIds: ctx.enabledAppIds,
    }),
    [lang, navigate, canAct, canManage, ctx.enabledAppIds],
  );
  useWatcherHost(hostBase);
  const state: ScreenState = {
    t,
    lang,
    personal,
    narrow,
    tab,
    setTab,
    deleted,
    setDeleted,
    filters,
    setFilters,
    sort,
    setSort,
    qInput,
    setQInput,
    onlyMine,
    setOnlyMine,
    clearAll,
    answer,
    loading: list.loading,
    stale: list.stale,
    items,
    selectedId,
    select,
    checked,
    setChecked,
    check,
    expanded,
    toggleGroup: (key) =>
      setExpanded((e) => {
        const n = new Set(e);
        if (!n.delete(key)) n.add(key);
        return n;
      }),
    canAct,
    canManage,
    actions,
    setRead,
    reload,
    loadMore: () => {
      scopeChange.current = false;
      void list.load('append');
    },
  };

  const showDetail = !narrow || mailOpen;
  const order = useMemo(() => visibleOrder(items, expanded), [items, expanded]);
  const at = selectedId ? order.indexOf(selectedId) : -1;
  const step = (to: number) => () => {
    const next = order[to];
    setSelectedId(next);
    window.dispatchEvent(new CustomEvent('inbox:scroll-to', { detail: next }));
  };
  const position =
    at < 0 ? null : { index: at + 1, total: order.length, prev: at > 0 ? step(at - 1) : undefined, next: at + 1 < order.length ? step(at + 1) : undefined };
  return (
    <HostContext.Provider value={hostBase}>
    <div className={`inbox${narrow ? ' inbox-narrow' : ''}${list.stale ? ' counts-stale' : ''}`} style={columns.style}>
      {!(narrow && mailOpen) && <Header s={state} />}
      {list.error && !deleted && <ErrorBanner message={list.error} onRetry={reload} />}
      <div className="inbox-body">
        {!narrow && !deleted && <Sidebar s={state} />}
        {deleted ? (
          <DeletedTab s={state} />
        ) : (
          <>
            {!(narrow && mailOpen) && (
              <section className="inbox-list-column" aria-label={t('tab.' + tab as 'tab.todo')}>
                <LabelBars s={state} />
                {checked.length > 0 ? <BatchBar s={state} /> : <SuggestionsBar s={state} />}
                <InboxList s={state} />
              </section>
            )}
            {!narrow && columns.handle}
            {showDetail && (
              <ReaderPanel
                id={detail.id}
                preview={selected}
                detail={detail.full}
                loading={detail.loading}
                error={detail.error}
                narrow={narrow}
                lang={lang}
                position={position}
                onBack={closeNarrowDetail}
                onRead={(id, r) => void setRead(id, r)}
                onActed={(id, action, notice) => {
                  const before = detail.full?.item.id === id ? detail.full.item.handlingState : null;
                  const teach = feedbackAvailable(ctx.enabledAppIds, canAct) ? teachOffer(lang, id, before, action, reload) : undefined;
                  actions.acted(id, action, notice, teach);
                }}
                onDeleted={actions.deleted}
                onSelect={select}
                onChanged={(next) => {
                  if (next && detail.id) detail.patchFull(detail.id, next);
                  if (next?.item && detail.id) list.relabel(detail.id, next.item.labels);
                  reload();
                }}
                compose={compose && compose.id === detail.id ? compose.mode : null}
                onComposeTaken={composeTaken}
                members={answer?.meta.members}
                onMoved={(id) => {
                  prepareNext([id]);
                  reload();
                }}
              />
            )}
          </>
        )}
      </div>
      <WorksFeedbackHost />
    </div>
    </HostContext.Provider>
  );
}
