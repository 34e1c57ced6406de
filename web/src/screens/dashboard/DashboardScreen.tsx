// The dashboard, the program's landing page: a greeting, the open works of
// the space by urgency (needs attention, due later by week, anytime), the
// chips and the source choice, a side panel with the triage hint, the
// plug-ins' summary lines and recently done works, and the works screen's
// drawer for the work opened from a row, and each row's context menu. Team
// spaces choose a scope.

import { ChevronDown, ChevronRight } from 'lucide-react';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Link, useLocation } from 'react-router';
import { T, useLang, useT } from '../../frame/i18n';
import { LANG_INFO } from '../../frame/lang';
import { useShellContext } from '../../layout/context';
import { useNarrow } from '../../layout/hooks';
import { dashboardTexts } from '../../texts/dashboard';
import { shellTexts } from '../../texts/shell';
import { worksTexts } from '../../texts/works';
import { ErrorBanner } from '../../widgets/views';
import { Drawer, timeText } from '../works/Drawer';
import { useClock, useListKeys } from '../works/keys';
import { useWorkDetail } from '../works/loading';
import { Work } from '../works/model';
import { WorkRow, WT } from '../works/WorkRow';
import { MenuAt, WorkRowMenu } from '../works/RowMenu';
import { drawerProps, rowProps, WorksView } from '../works/shared';
import { closeAction, closeNote, mayChange, Viewer } from '../works/actions';
import { useTeamExtras } from '../works/team';
import { useWorkActions } from '../works/useActions';
import { ChipTabs } from '../works/WorksScreen';
import { useBoard } from './loading';
import { allLink, Chip, COLLAPSED_KEY, greeting, Section, sectionTotal, sourceCounts, usableName, weekGroup, WeekGroup } from './model';
import '../works/works.css';
import './dashboard.css';

type DT = T<keyof typeof dashboardTexts.zh>;
const SCOPES = ['me', 'unassigned', 'all'] as const;
const SCOPE_KEY = { me: 'scopeMe', unassigned: 'scopeUnassigned', all: 'scopeAll' } as const;

function readCollapsed(id: Section): boolean {
  try {
    return localStorage.getItem(COLLAPSED_KEY + id) === '1';
  } catch {
    return false;
  }
}

export function DashboardScreen() {
  const t = useT(dashboardTexts) as DT;
  const tw = useT(worksTexts) as WT;
  const ts = useT(shellTexts);
  const { lang } = useLang();
  const locale = LANG_INFO[lang].locale;
  const ctx = useShellContext();
  const team = ctx.spaceKind === 'team';
  const narrow = useNarrow();
  const location = useLocation();
  const now = useClock();
  const extras = useTeamExtras(team);
  const myId = extras.myId;
  const viewer: Viewer = { team, myId, manager: ctx.canManageTeam, canAct: ctx.canActInSpace };
  const actions = useWorkActions(tw);
  const [scope, setScope] = useState<(typeof SCOPES)[number]>(() => {
    const o = new URLSearchParams(location.search).get('owner');
    return o === 'unassigned' || o === 'all' ? o : 'me';
  });
  const [app, setApp] = useState('all');
  const [chip, setChip] = useState<Chip>('none');
  const [openId, setOpenId] = useState<string | null>(null);
  const [cursor, setCursor] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ work: Work; at: MenuAt } | null>(null);
  const { board, error, loading, reload } = useBoard(app, team ? scope : null, chip, t('loadFailed'));
  const drawer = useWorkDetail(openId, tw('detailFailed'));

  // A board answer replaces the works hidden after a change.
  const { settle, hidden } = actions;
  useEffect(() => settle(), [board, settle]);
  const shown = useMemo(() => {
    const l = board?.lists;
    if (!l || hidden.size === 0) return l;
    const keep = (ws: Work[]) => ws.filter((w) => !hidden.has(w.id));
    return { ...l, focus: keep(l.focus), upcoming: keep(l.upcoming), anytime: keep(l.anytime) };
  }, [board, hidden]);
  const lists = shown;
  // With a chip chosen the focus list is the chip's own bucket, read with its own filter.
  const focus = lists?.focus ?? [];
  const upcoming = chip === 'none' ? (lists?.upcoming ?? []) : [];
  const anytime = chip === 'none' ? (lists?.anytime ?? []) : [];
  const groups = useMemo(() => {
    const out: Record<WeekGroup, Work[]> = { thisWeek: [], nextWeek: [], later: [] };
    for (const w of upcoming) out[weekGroup(w.dueAt, now)].push(w);
    return out;
  }, [upcoming, now]);
  const order = useMemo(
    () => [...focus, ...groups.thisWeek, ...groups.nextWeek, ...groups.later, ...anytime].map((w) => w.id),
    [focus, groups, anytime],
  );

  // Counts follow the chosen source.
  const summary = board?.summary;
  const s = sourceCounts(summary, app);
  const totals: Record<Section, number> = {
    focus: sectionTotal(chip === 'overdue' ? (s?.overdue ?? 0) : chip === 'dueSoon' ? (s?.dueSoon ?? 0) : (s?.overdue ?? 0) + (s?.dueSoon ?? 0), focus.length),
    upcoming: sectionTotal(s?.upcoming ?? 0, upcoming.length),
    anytime: sectionTotal(s?.anytime ?? 0, anytime.length),
  };

  const open = useCallback((id: string | null) => {
    setOpenId(id);
    if (id) setCursor(id);
  }, []);
  const step = useCallback(
    (by: 1 | -1) => {
      const from = openId ?? cursor;
      const at = from ? order.indexOf(from) : -1;
      const id = order[Math.max(0, Math.min(order.length - 1, at < 0 ? 0 : at + by))];
      if (!id) return;
      if (openId) open(id);
      else setCursor(id);
    },
    [openId, cursor, order, open],
  );
  const closeCurrent = useCallback(() => {
    const id = openId ?? cursor;
    const w = id ? [...(lists?.focus ?? []), ...(lists?.upcoming ?? []), ...(lists?.anytime ?? [])].find((x) => x.id === id) : undefined;
    if (w && mayChange(w, viewer) && !actions.busy.has(w.id)) void actions.change(w.id, closeAction(w), closeNote(w));
  }, [openId, cursor, lists, viewer, actions]);
  useListKeys({ openId, cursor, step, open, close: closeCurrent });

  const apps = (summary?.apps ?? []).filter((a) => a.appId);
  const builtInFirst = [...apps.filter((a) => !a.appId!.startsWith('us:')), ...apps.filter((a) => a.appId!.startsWith('us:'))];
  const name = usableName(ctx.user.name);
  const hello = t(greeting(now.getHours()));
  const nothing = board && !focus.length && !upcoming.length && !anytime.length;
  const filtered = chip !== 'none' || app !== 'all' || (team && scope !== 'all');
  const openAt = openId ? order.indexOf(openId) : -1;

  const view: WorksView = { now, openId, cursor, team, viewer, extras, actions, open, t: tw };
  const row = (w: Work) => (
    <WorkRow
      key={w.id}
      {...rowProps(view, w)}
      onMenu={(at) => {
        setCursor(w.id);
        setMenu({ work: w, at });
      }}
    />
  );

  const drawerView = (
    <Drawer
      {...drawerProps(view)}
      detail={drawer.detail}
      error={drawer.error}
      hasPrevious={openAt > 0}
      hasNext={openAt >= 0 && openAt < order.length - 1}
      onPrevious={() => step(-1)}
      onNext={() => step(1)}
      onRetry={() => void drawer.reload()}
    />
  );

  return (
    <div className="dashboard">
      <div className="dashboard-main">
        <header className="dashboard-header">
          {/* titled by the name its navigation entry gives it */}
          <h1 className="page-title dashboard-title">{ts('nav.dashboard')}</h1>
          <p className="muted small">{now.toLocaleDateString(locale, { month: 'long', day: 'numeric', weekday: 'long' })}</p>
          <h2 className="dashboard-greeting">{name ? t('withName', { greeting: hello, name }) : hello}</h2>
          {team && (
            <ChipTabs name={t('scope')} values={SCOPES} current={scope} label={(v) => t(SCOPE_KEY[v])} onPick={setScope} />
          )}
          <div className="dashboard-chips">
            <button type="button" className={`chip${chip === 'none' ? ' active' : ''}`} aria-pressed={chip === 'none'} onClick={() => setChip('none')}>
              {t('chipTodo')} <b>{s?.todo ?? '–'}</b>
            </button>
            <button type="button" className={`chip${chip === 'overdue' ? ' active' : ''}${(s?.overdue ?? 0) > 0 ? ' red' : ''}`} aria-pressed={chip === 'overdue'} onClick={() => setChip(chip === 'overdue' ? 'none' : 'overdue')}>
              {t('chipOverdue')} <b>{s?.overdue ?? '–'}</b>
            </button>
            <button type="button" className={`chip${chip === 'dueSoon' ? ' active' : ''}${(s?.dueSoon ?? 0) > 0 ? ' amber' : ''}`} aria-pressed={chip === 'dueSoon'} onClick={() => setChip(chip === 'dueSoon' ? 'none' : 'dueSoon')}>
              {t('chipSoon')} <b>{s?.dueSoon ?? '–'}</b>
            </button>
            {builtInFirst.length > 0 && (
              <label className="dashboard-app">
                <span className="muted small">{t('app')}</span>
                <select value={app} onChange={(e) => setApp(e.target.value)} aria-label={t('app')}>
                  <option value="all">{t('appAll')}</option>
                  <option value="generic">{t('appGeneric')}</option>
                  {builtInFirst.map((a) => (
                    <option key={a.appId} value={a.appId!}>
                      {a.appName ?? a.appId}
                    </option>
                  ))}
                </select>
              </label>
            )}
          </div>
        </header>
        {error && <ErrorBanner message={error} onRetry={() => void reload()} />}
        {!board && loading && !error && (
          <ul className="dashboard-placeholders" aria-hidden="true">
            {[0, 1, 2, 3, 4].map((i) => (
              <li key={i} />
            ))}
          </ul>
        )}
        {board && (
          <>
            <SectionBox id="focus" title={t('focus')} total={totals.focus} shown={focus.length} link={allLink('focus', app, team ? scope : null)} t={t}>
              {focus.map(row)}
            </SectionBox>
            <SectionBox id="upcoming" title={t('upcoming')} total={totals.upcoming} shown={upcoming.length} link={allLink('upcoming', app, team ? scope : null)} t={t}>
              {(['thisWeek', 'nextWeek', 'later'] as const).map((g) =>
                groups[g].length === 0 ? null : (
                  <li key={g} className="dashboard-week">
                    {Object.values(groups).filter((l) => l.length).length > 1 && <h3>{t(g)}</h3>}
                    <ul className="works-list">{groups[g].map(row)}</ul>
                  </li>
                ),
              )}
            </SectionBox>
            <SectionBox id="anytime" title={t('anytime')} total={totals.anytime} shown={anytime.length} link={allLink('anytime', app, team ? scope : null)} t={t}>
              {anytime.map(row)}
            </SectionBox>
            {nothing && <Empty filtered={filtered} mailboxes={summary?.mailboxes ?? null} team={team} canManage={team ? ctx.canManageTeam : true} t={t} />}
          </>
        )}
      </div>
      {openId && !narrow ? (
        drawerView
      ) : (
        board && (
          <aside className="dashboard-side">
            {board.triagingEmails > 0 && (
              <section className="dashboard-card">
                <h2>{t('triageTitle')}</h2>
                <p>{t('triageBody', { n: board.triagingEmails })}</p>
                <Link to="/inbox?tab=triaging">{t('triageLink')}</Link>
              </section>
            )}
            {board.sceneSummaries
              .filter((x) => app === 'all' || x.appId === app)
              .map((x) => (
                <section key={(x.appId ?? '') + x.text} className="dashboard-card">
                  <h2>{x.appName}</h2>
                  <p>{x.text}</p>
                </section>
              ))}
            <section className="dashboard-card">
              <h2>{t('recentDone')}</h2>
              {board.lists.done.length === 0 ? (
                <p className="muted">{t('noneDone')}</p>
              ) : (
                <ul className="dashboard-done">
                  {board.lists.done.map((w) => (
                    <li key={w.id}>
                      <button type="button" className="link-button" onClick={() => open(w.id)}>
                        <s>{w.title}</s>
                      </button>
                      <span className="muted small">{timeText(w.closedAt, locale)}</span>
                    </li>
                  ))}
                </ul>
              )}
              <Link to={'/works?' + new URLSearchParams([['status', 'done'], ...(app !== 'all' ? [['app', app]] : []), ...(team && scope !== 'me' ? [['owner', scope]] : [])]).toString()}>
                {t('recentAll')}
              </Link>
            </section>
          </aside>
        )
      )}
      {menu && (
        <WorkRowMenu
          work={menu.work}
          at={menu.at}
          viewer={viewer}
          busy={actions.busy.has(menu.work.id)}
          onOpen={() => open(menu.work.id)}
          onChange={(id, a, note) => void actions.change(id, a, note)}
          onClose={() => setMenu(null)}
          t={tw}
        />
      )}
      {openId && narrow && (
        <div className="dashboard-drawer-narrow">
          {drawerView}
        </div>
      )}
    </div>
  );
}

function SectionBox(props: { id: Section; title: string; total: number; shown: number; link: string; t: DT; children: React.ReactNode }) {
  const [collapsed, setCollapsed] = useState(() => readCollapsed(props.id));
  if (props.shown === 0) return null;
  const toggle = () => {
    const next = !collapsed;
    setCollapsed(next);
    try {
      if (next) localStorage.setItem(COLLAPSED_KEY + props.id, '1');
      else localStorage.removeItem(COLLAPSED_KEY + props.id);
    } catch {
      /* kept for this visit only */
    }
  };
  return (
    <section className={`dashboard-section section-${props.id}`} aria-label={props.title}>
      <h2 className="dashboard-section-head">
        <button type="button" className="link-button" aria-expanded={!collapsed} onClick={toggle} title={collapsed ? props.t('expand') : props.t('collapse')}>
          {collapsed ? <ChevronRight size={15} /> : <ChevronDown size={15} />}
          {props.title}
        </button>
        <span className="dashboard-total">{props.total}</span>
        {props.total > props.shown && (
          <Link className="dashboard-see-all small" to={props.link}>
            {props.t('seeAll', { n: props.total })}
          </Link>
        )}
      </h2>
      {!collapsed && <ul className="works-list">{props.children}</ul>}
    </section>
  );
}

function Empty(props: { filtered: boolean; mailboxes: number | null; team: boolean; canManage: boolean; t: DT }) {
  const { t } = props;
  if (props.filtered) return <p className="works-empty">{t('appEmpty')}</p>;
  if (props.mailboxes === 0) {
    return (
      <div className="works-empty">
        <h2>{t('noMailboxTitle')}</h2>
        {props.canManage ? (
          <>
            <p className="muted">{t('noMailboxBody')}</p>
            <Link to={props.team ? '/teams' : '/mailboxes'}>{t('noMailboxLink')}</Link>
          </>
        ) : (
          <p className="muted">{t('noMailboxMember')}</p>
        )}
      </div>
    );
  }
  return (
    <div className="works-empty">
      <h2>{t('emptyTitle')}</h2>
      <p className="muted">{t('emptyBody')}</p>
    </div>
  );
}
