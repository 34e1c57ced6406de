// The auto-assign screen: the team's ordered assignment rules (filter by
// label, move, switch, edit, delete) and the urgency levels panel.

import { ArrowDown, ArrowUp, Pencil, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { onPage } from '../../frame/events';
import { useJoin, useT } from '../../frame/i18n';
import { assignTexts } from '../../texts/assign';
import { confirm } from '../../widgets/confirm';
import { LoadingView } from '../../widgets/views';
import { assignApi } from './api';
import { LevelsPanel } from './LevelsPanel';
import { draftFromSuggestion, emptyDraft, filterChips, initialColour, moveChanges, readQuery, readRuleList, Rule, RuleList } from './model';
import { Draft } from './model';
import { RuleEditor } from './RuleEditor';
import './assign.css';

type Editing = { rule: Rule | null; draft: Draft; suggested: boolean } | null;

export function AssignScreen() {
  const t = useT(assignTexts);
  const join = useJoin();
  const query = useMemo(() => readQuery(location.search), []);
  const [data, setData] = useState<RuleList | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState(query.labelKey);
  const [editing, setEditing] = useState<Editing>(null);
  const [notice, setNotice] = useState<{ text: string; tone: 'error' | 'success' } | null>(null);
  const opened = useRef(false);

  const say = useCallback((text: string, tone: 'error' | 'success' = 'error') => setNotice({ text, tone }), []);
  useEffect(() => {
    if (!notice) return;
    const id = setTimeout(() => setNotice(null), 2600);
    return () => clearTimeout(id);
  }, [notice]);

  const load = useCallback(async () => {
    const a = await assignApi.list();
    if (!a.ok) {
      setError(a.status === 0 ? t('network') : (a.error ?? t('loadFailed')));
      return;
    }
    setError(null);
    const l = readRuleList(a.data);
    setData(l);
    if (opened.current) return;
    opened.current = true;
    if (!l.canManage) return;
    if (query.suggestion) setEditing({ rule: null, draft: draftFromSuggestion(query.suggestion, l), suggested: true });
    else if (query.isNew) {
      const preset = l.labels.some((x) => x.key === query.labelKey) ? [query.labelKey] : [];
      setEditing({ rule: null, draft: { ...emptyDraft(), labelKeys: preset }, suggested: false });
    }
  }, [t, query]);

  useEffect(() => {
    void load();
    const offs = [onPage('tidepost:rules-changed', () => void load()), onPage<string>('nav:reselect', (href) => href === '/mail-workflow' && void load())];
    return () => offs.forEach((f) => f());
  }, [load]);

  if (!data && error)
    return (
      <div className="page assign-page">
        <h1 className="page-title">{t('title')}</h1>
        <div className="banner banner-error" role="alert">
          <div className="banner-text">{error}</div>
          <button type="button" className="button" onClick={() => void load()}>
            {t('retry')}
          </button>
        </div>
      </div>
    );
  if (!data) return <LoadingView />;

  const labelName = (k: string) => data.labels.find((x) => x.key === k)?.name ?? k;
  const appName = (id: string) => data.apps.find((x) => x.appId === id)?.appName ?? id;
  const member = (id: string) => data.members.find((m) => m.id === id);
  const shown = filter ? data.rules.filter((r) => r.labelKeys.includes(filter)) : data.rules;
  const canMove = data.canManage && !filter;

  const act = async (p: Promise<{ ok: boolean; status: number; error?: string | null }>, fallback: string) => {
    const a = await p;
    if (!a.ok) say(a.status === 0 ? t('network') : ((a as { error: string | null }).error ?? fallback));
    return a.ok;
  };
  const move = async (i: number, dir: -1 | 1) => {
    const changes = moveChanges(data.rules, i, dir);
    if (!changes) return;
    for (const c of changes) if (!(await act(assignApi.change(c.id, { priority: c.priority }), t('moveFailed')))) break;
    await load();
  };
  const toggle = async (r: Rule) => {
    await act(assignApi.change(r.id, { enabled: !r.enabled }), t('toggleFailed'));
    await load();
  };
  const remove = async (r: Rule) => {
    if (!(await confirm({ message: t('deleteConfirm'), subject: r.name, action: t('delete'), danger: true }))) return;
    await act(assignApi.remove(r.id), t('deleteFailed'));
    await load();
  };
  const openNew = (labelKeys: string[] = []) => setEditing({ rule: null, draft: { ...emptyDraft(), labelKeys }, suggested: false });

  return (
    <div className="page assign-page">
      <div className="assign-head">
        <div>
          <h1 className="page-title">{t('title')}</h1>
          <p className="muted">{t('intro')}</p>
        </div>
        <div className="assign-head-actions">
          <LevelsPanel />
          {data.canManage && (
            <button type="button" className="button primary" onClick={() => openNew(filter && data.labels.some((x) => x.key === filter) ? [filter] : [])}>
              {t('newRule')}
            </button>
          )}
        </div>
      </div>
      {!data.canManage && <div className="banner banner-info">{t('readOnly')}</div>}
      {error && (
        <div className="banner banner-error" role="alert">
          <div className="banner-text">{error}</div>
        </div>
      )}
      {notice && (
        <div className={notice.tone === 'error' ? 'inline-error' : 'inline-success'} role="status">
          {notice.text}
        </div>
      )}
      {filterChips(data, filter).length > 0 && (
        <div className="assign-chips" role="group">
          <button type="button" className={`chip${filter ? '' : ' active'}`} aria-pressed={!filter} onClick={() => setFilter('')}>
            {t('all')}
          </button>
          {filterChips(data, filter).map((k) => (
            <button key={k} type="button" className={`chip${filter === k ? ' active' : ''}`} aria-pressed={filter === k} onClick={() => setFilter(k)}>
              {labelName(k)}
            </button>
          ))}
        </div>
      )}
      {filter && shown.length > 0 && <p className="muted assign-filtered">{t('filtered', { label: labelName(filter), count: shown.length })}</p>}
      {shown.length === 0 ? (
        <div className="empty-card assign-empty">
          <h2>{filter ? t('emptyForLabel', { label: labelName(filter) }) : t('emptyTitle')}</h2>
          <p>{t('emptyBody')}</p>
          {data.canManage && (
            <button type="button" className="button primary" onClick={() => openNew(filter && data.labels.some((x) => x.key === filter) ? [filter] : [])}>
              {filter ? t('newForLabel', { label: labelName(filter) }) : t('newRule')}
            </button>
          )}
        </div>
      ) : (
        <ol className="assign-list">
          {shown.map((r, i) => {
            const who = member(r.assigneeProfileId);
            const kinds = [...r.labelKeys.map(labelName), ...r.appIds.map(appName)];
            return (
              <li key={r.id} className={`assign-row${r.enabled ? '' : ' off'}`} data-rule={r.id}>
                <span className="assign-num">{i + 1}</span>
                <div className="assign-main">
                  <div className="assign-name">{r.name}</div>
                  <div className="assign-flow muted">
                    {kinds.length ? join(kinds) : t('unchosen')} → {who ? who.name || who.email : t('assigneeGone')}
                  </div>
                  {!who && <div className="inline-error assign-gone" title={t('assigneeGoneHint')}>{t('assigneeGone')}: {t('assigneeGoneHint')}</div>}
                </div>
                {who && (
                  <span className={`avatar-initial colour-${initialColour(data.members, who.id)}`} aria-hidden="true">
                    {[...(who.name || who.email)][0]?.toUpperCase()}
                  </span>
                )}
                {data.canManage && (
                  <div className="assign-actions">
                    {canMove && (
                      <>
                        <button type="button" className="icon-button" aria-label={t('moveUp')} disabled={i === 0} onClick={() => void move(i, -1)}>
                          <ArrowUp size={16} />
                        </button>
                        <button type="button" className="icon-button" aria-label={t('moveDown')} disabled={i === shown.length - 1} onClick={() => void move(i, 1)}>
                          <ArrowDown size={16} />
                        </button>
                      </>
                    )}
                    <label className="check-row">
                      <input type="checkbox" role="switch" checked={r.enabled} aria-label={`${t('enabled')} ${r.name}`} onChange={() => void toggle(r)} />
                    </label>
                    <button type="button" className="button" onClick={() => setEditing({ rule: r, draft: { ...r }, suggested: false })}>
                      <Pencil size={14} /> {t('view')}
                    </button>
                    <button type="button" className="icon-button" aria-label={`${t('delete')} ${r.name}`} onClick={() => void remove(r)}>
                      <Trash2 size={16} />
                    </button>
                  </div>
                )}
              </li>
            );
          })}
        </ol>
      )}
      {data.canManage && editing && (
        <RuleEditor
          key={editing.rule?.id ?? 'new'}
          list={data}
          rule={editing.rule}
          initial={editing.draft}
          suggested={editing.suggested}
          onClose={() => setEditing(null)}
          onSaved={(r) => {
            say(t('saved'), 'success');
            setEditing({ rule: r, draft: { ...r }, suggested: false });
            void load();
          }}
        />
      )}
    </div>
  );
}
