// The inbox header: tabs with counts, only-mine, today's counts, sync
// alerts, the buttons (mark all read, export, refresh), the search field
// with its shortcuts, the filters panel, the active filter chips and the
// count line.

import { CheckCheck, Download, RefreshCw, Search, SlidersHorizontal, X } from 'lucide-react';
import { ReactNode, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { Filters, hasFilters, LEVELS, ownerApplies, presetDays, query, RANGES, REASONS, requestParams, Tab, TABS } from './address';
import { otherDayZone } from './model';
import type { IT } from './rows';
import type { ScreenState } from './state';

export function syncAlert(problems: { email: string; reason: string }[], t: IT): string {
  if (problems.length === 1) return t('sync.one', { email: problems[0].email, reason: problems[0].reason });
  const items = problems.map((p) => t('sync.item', { email: p.email, reason: p.reason })).join(t('sync.join'));
  return t('sync.many', { n: problems.length, items });
}

export interface Chip {
  key: keyof Filters | 'sort';
  text: string;
}

/** The removable chips of the active filters. */
export function filterChips(s: Pick<ScreenState, 'filters' | 'onlyMine' | 'answer' | 'sort'>, t: IT): Chip[] {
  const f = s.filters;
  const meta = s.answer?.meta;
  const chip = (key: Chip['key'], name: string, value: string): Chip => ({ key, text: t('chip', { name, value }) });
  const out: Chip[] = [];
  if (f.reason) out.push(chip('reason', t('filter.reason'), t(`reason.${f.reason}`)));
  if (f.level) out.push(chip('level', t('filter.level'), f.level));
  if (f.flow) out.push(chip('flow', t('filter.flow'), f.flow === 'none' ? t('flow.none') : (meta?.flows.find((x) => x.id === f.flow)?.name ?? f.flow)));
  if (f.range) out.push(chip('range', t('filter.date'), t(`range.${f.range}`)));
  else if (f.from || f.to) out.push(chip('from', t('filter.date'), `${f.from || '…'} – ${f.to || '…'}`));
  if (f.owner && !(s.onlyMine && f.owner === 'me')) {
    const name = f.owner === 'me' ? t('owner.me') : (meta?.members.find((m) => m.id === f.owner)?.name ?? f.owner);
    out.push(chip('owner', t('filter.owner'), name));
  }
  if (f.mailboxId) out.push(chip('mailboxId', t('filter.mailbox'), meta?.mailboxes.find((m) => m.id === f.mailboxId)?.email ?? f.mailboxId));
  if (f.label) {
    const name = f.label === meta?.untaggedKey ? t('label.none') : (meta?.labels.find((l) => l.key === f.label)?.name ?? f.label);
    out.push(chip('label', t('filter.label'), name));
  }
  if (f.ids) out.push(chip('ids', t('filter.ids'), f.ids));
  if (f.unread) out.push({ key: 'unread', text: t('filter.unread') });
  if (f.failed) out.push({ key: 'failed', text: t('failedChip') });
  return out;
}

const CLEARED: Record<string, Partial<Filters>> = {
  from: { from: '', to: '', range: '' },
  range: { from: '', to: '', range: '' },
  unread: { unread: false },
  failed: { failed: false },
};

function Select({ label, value, onChange, children }: { label: string; value: string; onChange: (v: string) => void; children: ReactNode }) {
  return (
    <label className="inbox-filter">
      <span className="field-label">{label}</span>
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {children}
      </select>
    </label>
  );
}

function FiltersPanel({ s, onClose }: { s: ScreenState; onClose: () => void }) {
  const { t, filters: f, tab, answer } = s;
  const meta = answer?.meta;
  const searching = f.q.trim() !== '';
  const broad = tab === 'todo' || tab === 'done' || tab === 'all';
  const applies = ownerApplies(tab, f);
  const reasons = answer?.reasonCounts?.length ? answer.reasonCounts : REASONS.map((key) => ({ key, label: t(`reason.${key}`), count: 0 }));
  return (
    <div className="inbox-filters" role="group" aria-label={t('filters')}>
      {tab === 'triaging' && !searching && (
        <Select label={t('filter.reason')} value={f.reason} onChange={(v) => s.setFilters({ reason: v as Filters['reason'] })}>
          <option value="">{t('filter.any')}</option>
          {reasons.map((r) => (
            <option key={r.key} value={r.key}>
              {r.label} ({r.count})
            </option>
          ))}
        </Select>
      )}
      <Select label={t('filter.level')} value={f.level} onChange={(v) => s.setFilters({ level: v })}>
        <option value="">{t('filter.any')}</option>
        {LEVELS.map((l) => (
          <option key={l} value={l}>
            {l}
          </option>
        ))}
      </Select>
      {(meta?.flows.length ?? 0) > 1 && (broad || searching) && (
        <Select label={t('filter.flow')} value={f.flow} onChange={(v) => s.setFilters({ flow: v })}>
          <option value="">{t('filter.any')}</option>
          <option value="none">{t('flow.none')}</option>
          {meta!.flows.map((x) => (
            <option key={x.id} value={x.id}>
              {x.name}
            </option>
          ))}
        </Select>
      )}
      <Select
        label={t('filter.date')}
        value={f.range || (f.from || f.to ? 'custom' : '')}
        onChange={(v) => {
          if (v === '') s.setFilters({ range: '', from: '', to: '' });
          else if (v === 'custom') s.setFilters({ range: '' });
          else s.setFilters({ range: v as Filters['range'], ...presetDays(v as (typeof RANGES)[number], new Date()) });
        }}
      >
        <option value="">{t('date.all')}</option>
        {RANGES.map((r) => (
          <option key={r} value={r}>
            {t(`range.${r}`)}
          </option>
        ))}
        <option value="custom">{t('date.custom')}</option>
      </Select>
      {!f.range && (f.from || f.to || true) && (
        <div className="inbox-filter inbox-dates">
          <input type="date" aria-label={t('date.from')} value={f.from} onChange={(e) => s.setFilters({ from: e.target.value, range: '' })} />
          <input type="date" aria-label={t('date.to')} value={f.to} onChange={(e) => s.setFilters({ to: e.target.value, range: '' })} />
        </div>
      )}
      {!s.personal && applies && (
        <Select label={t('filter.owner')} value={f.owner} onChange={(v) => s.setFilters({ owner: v })}>
          <option value="">{t('owner.all')}</option>
          <option value="me">{t('owner.me')}</option>
          {meta?.members
            .filter((m) => m.openCount > 0)
            .map((m) => (
              <option key={m.id} value={m.id}>
                {t('owner.member', { name: m.name, open: m.openCount, overdue: m.overdueCount })}
              </option>
            ))}
        </Select>
      )}
      {(meta?.mailboxes.length ?? 0) > 1 && (
        <Select label={t('filter.mailbox')} value={f.mailboxId} onChange={(v) => s.setFilters({ mailboxId: v })}>
          <option value="">{t('mailbox.all')}</option>
          {meta!.mailboxes.map((m) => (
            <option key={m.id} value={m.id}>
              {m.email}
            </option>
          ))}
        </Select>
      )}
      {applies && (
        <Select label={t('filter.sort')} value={s.sort} onChange={(v) => s.setSort(v === 'deadline' ? 'deadline' : 'received')}>
          <option value="received">{t('sort.received')}</option>
          <option value="deadline">{t('sort.deadline')}</option>
        </Select>
      )}
      <label className="inbox-filter inbox-check">
        <input type="checkbox" checked={f.unread} onChange={(e) => s.setFilters({ unread: e.target.checked })} />
        {t('filter.unread')}
      </label>
      <div className="inbox-filter-actions">
        <button type="button" className="button small" onClick={s.clearAll}>
          {t('reset')}
        </button>
        <button type="button" className="icon-button" aria-label={t('filter.close')} onClick={onClose}>
          <X size={14} />
        </button>
      </div>
    </div>
  );
}

/** Today's and this week's counts; where the counts' day is not this computer's, the line names its zone. */
function TodayCounts({ t, stats, stale }: { t: IT; stats: NonNullable<ScreenState['answer']>['stats']; stale: boolean }) {
  const zone = otherDayZone(stats.timeZone, new Date());
  const vars = { new: stats.todayNew, done: stats.weekDone, zone: zone ?? '' };
  const title = [stale ? t('countsStale') : null, zone ? t('todayZone', { zone }) : null].filter(Boolean).join(' ');
  return (
    <span className="inbox-today muted small" title={title || undefined} data-zone={zone ?? undefined}>
      {t(zone ? 'todayIn' : 'today', vars)}
    </span>
  );
}

export function Header({ s }: { s: ScreenState }) {
  const { t, answer, tab, filters } = s;
  const [panel, setPanel] = useState(false);
  const search = useRef<HTMLInputElement>(null);
  const stats = answer?.stats;
  const meta = answer?.meta;
  const scopeAll = answer?.searchScope === 'all' && s.qInput.trim() !== '';

  // "/" (outside fields) and Command-K / Control-K focus the search.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const inField = !!(e.target as HTMLElement | null)?.closest?.('input, textarea, select, [contenteditable="true"]');
      if ((e.key === 'k' || e.key === 'K') && (e.metaKey || e.ctrlKey)) {
        e.preventDefault();
        search.current?.focus();
      } else if (e.key === '/' && !inField && !e.metaKey && !e.ctrlKey && !e.altKey) {
        e.preventDefault();
        search.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const count = (k: Tab) => (k === 'todo' ? (s.onlyMine ? stats?.mine : stats?.todo) : k === 'triaging' ? stats?.triaging : undefined);
  const tabs = (meta?.tabs.length ? meta.tabs.map((x) => x.key) : TABS).filter((k): k is Tab => (TABS as readonly string[]).includes(k));
  const ordered = TABS.filter((k) => tabs.includes(k));
  const exportHref = '/api/inbox/export?' + query([...requestParams(filters, tab, s.sort, s.personal), ['tab', tab]]);
  const chips = filterChips(s, t);
  const health = answer?.syncHealth;

  return (
    <header className="inbox-header">
      <div className="inbox-header-row">
        <nav className="inbox-tabs scroll-strip" role="tablist">
          {ordered.map((k) => {
            const n = count(k);
            const current = !s.deleted && tab === k && !scopeAll;
            return (
              <button key={k} type="button" role="tab" aria-selected={current} className={current ? 'inbox-tab current' : 'inbox-tab'} onClick={() => s.setTab(k)}>
                {t(`tab.${k}`)}
                {n !== undefined && <span className="inbox-tab-count">{n}</span>}
              </button>
            );
          })}
          {s.canManage && (
            <button type="button" role="tab" aria-selected={s.deleted} className={s.deleted ? 'inbox-tab current' : 'inbox-tab'} onClick={() => s.setDeleted(true)}>
              {t('tab.deleted')}
            </button>
          )}
        </nav>
        <div className="inbox-header-tools">
          {!s.personal && (
            <label className="inbox-only-mine" title={ownerApplies(tab, filters) ? undefined : t('onlyMineHint')}>
              <input type="checkbox" role="switch" checked={s.onlyMine} onChange={(e) => s.setOnlyMine(e.target.checked)} />
              <span>{t('onlyMine')}</span>
              {!ownerApplies(tab, filters) && s.onlyMine && <span className="muted small">{t('onlyMineHint')}</span>}
            </label>
          )}
          {stats && <TodayCounts t={t} stats={stats} stale={s.stale} />}
          {s.canAct && (
            <button
              type="button"
              className="icon-button"
              aria-label={t('markAllRead')}
              title={filters.mailboxId ? t('markAllRead.one') : t('markAllRead.all')}
              onClick={() => void s.actions.markAllRead(filters.mailboxId)}
            >
              <CheckCheck size={16} />
            </button>
          )}
          <a className="icon-button inbox-export" href={exportHref} title={t('exportTip')} aria-label={t('export')}>
            <Download size={16} />
          </a>
          <button type="button" className="icon-button" aria-label={t('refresh')} title={t('refresh')} onClick={s.reload}>
            <RefreshCw size={16} />
          </button>
        </div>
      </div>
      {health && !health.ok && health.problems.length > 0 && (
        <div className="banner banner-warning inbox-sync" role="alert">
          <span className="banner-text">
            {syncAlert(health.problems, t)}
            {t('sync.tail')}
            {s.canManage ? (
              <Link to={s.personal ? '/mailboxes' : '/teams'}>{s.personal ? t('sync.toMailboxes') : t('sync.toTeams')}</Link>
            ) : (
              t('sync.askAdmin')
            )}
          </span>
        </div>
      )}
      {!s.deleted && (
        <div className="inbox-header-row">
          <div className="input-with-icon inbox-search">
            <Search size={15} />
            <input
              ref={search}
              type="search"
              value={s.qInput}
              placeholder={t('search.placeholder')}
              aria-label={t('search.placeholder')}
              onChange={(e) => s.setQInput(e.target.value)}
              onKeyDown={(e) => {
                if (e.key !== 'Escape') return;
                e.preventDefault();
                e.stopPropagation();
                if (s.qInput) s.setFilters({ q: '' });
                else if (panel) setPanel(false);
                else e.currentTarget.blur();
              }}
            />
          </div>
          <button type="button" className={panel ? 'chip active' : 'chip'} aria-expanded={panel} onClick={() => setPanel((v) => !v)}>
            <SlidersHorizontal size={13} /> {t('filters')}
          </button>
          {scopeAll && <span className="chip active inbox-scope">{t('search.all')}</span>}
        </div>
      )}
      {panel && !s.deleted && <FiltersPanel s={s} onClose={() => setPanel(false)} />}
      {!s.deleted && chips.length > 0 && (
        <div className="inbox-chips">
          {chips.map((c) => (
            <button key={c.key} type="button" className="chip active" title={t('chip.remove')} onClick={() => s.setFilters(CLEARED[c.key] ?? { [c.key]: '' })}>
              {c.text} <X size={12} />
            </button>
          ))}
          {hasFilters(filters, s.onlyMine) && (
            <button type="button" className="link-button" onClick={s.clearAll}>
              {t('clearAll')}
            </button>
          )}
        </div>
      )}
      {!s.deleted && tab === 'all' && answer && (
        <div className="inbox-count muted small">
          {filters.unread ? t('count.unread', { n: s.items.length }) : t('count.total', { n: answer.emailTotal ?? answer.total })}
        </div>
      )}
    </header>
  );
}
