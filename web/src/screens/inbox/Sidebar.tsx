// The label sidebar: all, untagged, then the catalogue as a two-level tree
// with counts; managers get a menu per label. Collapses to a narrow strip
// (kept in browser storage).

import { ChevronDown, ChevronRight, MoreHorizontal, PanelLeftClose, PanelLeftOpen } from 'lucide-react';
import { useMemo, useRef, useState } from 'react';
import { Link } from 'react-router';
import { useDismiss } from '../../widgets/dismiss';
import { labelTree } from './labelTree';
import type { CatalogueLabel } from './model';
import type { IT } from './rows';
import type { ScreenState } from './state';

export const SIDEBAR_KEY = 'inbox.labelSidebar';

function LabelMenu({ label, team, t }: { label: CatalogueLabel; team: boolean; t: IT }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useDismiss(open, box, () => setOpen(false));
  return (
    <div className="popover-anchor" ref={box}>
      <button type="button" className="icon-button inbox-label-menu" aria-haspopup="menu" aria-expanded={open} aria-label={t('label.menu')} onClick={() => setOpen((v) => !v)}>
        <MoreHorizontal size={14} />
      </button>
      {open && (
        <div className="popover menu" role="menu">
          <Link className="menu-item" role="menuitem" to={`/email-labels?key=${encodeURIComponent(label.key)}`}>
            {t('label.edit')}
          </Link>
          {team && (
            <>
              <Link className="menu-item" role="menuitem" to={`/mail-workflow?labelKey=${encodeURIComponent(label.key)}`}>
                {t('label.rules')}
              </Link>
              <Link className="menu-item" role="menuitem" to={`/mail-workflow?labelKey=${encodeURIComponent(label.key)}&new=1`}>
                {t('label.newRule')}
              </Link>
            </>
          )}
        </div>
      )}
    </div>
  );
}

export function Sidebar({ s }: { s: ScreenState }) {
  const { t, answer } = s;
  const [collapsed, setCollapsed] = useState(() => {
    try {
      return localStorage.getItem(SIDEBAR_KEY) !== 'open';
    } catch {
      return true;
    }
  });
  const [opened, setOpened] = useState<Set<string>>(new Set());
  const meta = answer?.meta;
  const tree = useMemo(() => labelTree(meta?.labels ?? []), [meta?.labels]);
  const counts = useMemo(() => new Map((answer?.labelCounts ?? []).map((c) => [c.label, c.count])), [answer?.labelCounts]);
  const toggle = (on: boolean) => {
    setCollapsed(on);
    try {
      localStorage.setItem(SIDEBAR_KEY, on ? 'collapsed' : 'open');
    } catch {
      /* kept for this visit */
    }
  };
  if (collapsed) {
    return (
      <aside className="inbox-sidebar collapsed">
        <button type="button" className="icon-button" aria-label={t('sidebar.expand')} title={t('sidebar.expand')} onClick={() => toggle(false)}>
          <PanelLeftOpen size={16} />
        </button>
      </aside>
    );
  }
  const current = s.filters.label;
  const entry = (key: string, name: string, count: number | undefined) => (
    <div key={key || 'all'} className={`inbox-label${current === key ? ' current' : ''}`}>
      <button type="button" className="inbox-label-name" onClick={() => s.setFilters({ label: key })} aria-current={current === key}>
        <span className="ellipsis">{name}</span>
        {count !== undefined && <span className="inbox-label-count">{count}</span>}
      </button>
    </div>
  );
  return (
    <aside className="inbox-sidebar" aria-label={t('sidebar.title')}>
      <div className="inbox-sidebar-head">
        <span className="eyebrow">{t('sidebar.title')}</span>
        <button type="button" className="icon-button" aria-label={t('sidebar.collapse')} title={t('sidebar.collapse')} onClick={() => toggle(true)}>
          <PanelLeftClose size={16} />
        </button>
      </div>
      <div className="inbox-labels">
        {entry('', t('label.all'), undefined)}
        {entry(meta?.untaggedKey ?? '__none__', t('label.none'), counts.get(meta?.untaggedKey ?? '__none__'))}
        {tree.map(({ label, children }) => {
          const holdsCurrent = children.some((c) => c.key === current);
          const open = holdsCurrent || opened.has(label.key);
          return (
            <div key={label.key} className="inbox-branch">
              <div className={`inbox-label${current === label.key ? ' current' : ''}`}>
                {children.length > 0 ? (
                  <button
                    type="button"
                    className="icon-button inbox-branch-toggle"
                    aria-label={t('sidebar.branch')}
                    aria-expanded={open}
                    onClick={() => setOpened((o) => {
                      const n = new Set(o);
                      if (!n.delete(label.key)) n.add(label.key);
                      return n;
                    })}
                  >
                    {open ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
                  </button>
                ) : (
                  <span className="inbox-branch-toggle" />
                )}
                <span className="inbox-label-dot" data-color={label.color ?? ''} />
                <button type="button" className="inbox-label-name" onClick={() => s.setFilters({ label: label.key })} aria-current={current === label.key}>
                  <span className="ellipsis">{label.name}</span>
                  <span className="inbox-label-count">{counts.get(label.key) ?? 0}</span>
                </button>
                {s.canManage && <LabelMenu label={label} team={!s.personal} t={t} />}
              </div>
              {open &&
                children.map((c) => (
                  <div key={c.key} className={`inbox-label child${current === c.key ? ' current' : ''}`}>
                    <span className="inbox-label-dot" data-color={c.color ?? ''} />
                    <button type="button" className="inbox-label-name" onClick={() => s.setFilters({ label: c.key })} aria-current={current === c.key}>
                      <span className="ellipsis">{c.name}</span>
                      <span className="inbox-label-count">{counts.get(c.key) ?? 0}</span>
                    </button>
                    {s.canManage && <LabelMenu label={c} team={!s.personal} t={t} />}
                  </div>
                ))}
            </div>
          );
        })}
        {answer && tree.length === 0 && (
          <div className="inbox-labels-empty small">
            {s.canManage ? <Link to="/onboarding/labels">{t('label.aiCreate')}</Link> : <span className="muted">{t('label.askAdmin')}</span>}
          </div>
        )}
      </div>
      {answer?.labelCountsCapped && <div className="muted small inbox-labels-note">{t('label.capped')}</div>}
    </aside>
  );
}
