// The AI guidance screen: the team's rules for how the AI judges mail, as
// one list of drafts and published rules. Managers write rules, try a draft
// on received mail, publish and withdraw rules, delete drafts and have
// published rules applied once more to older mail nobody has handled yet.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { onPage } from '../../frame/events';
import { useT } from '../../frame/i18n';
import { codeText, codeTexts } from '../../texts/codes';
import { guidanceTexts } from '../../texts/guidance';
import { ConfirmDialog, ErrorBanner, LoadingView } from '../../widgets/views';
import { shownText } from '../../frame/json';
import { FailTexts, guidanceApi, requestJson } from './api';
import { charCount, exampleBody, formOf, formProblem, ListRule, LooserEntry, mergeRules, Overview, panelKey, readLooser, readOverview, RuleForm, summaryLine } from './model';
import { TryPanel } from './TryPanel';
import './guidance.css';

type Dialog = { kind: 'withdraw' | 'delete'; rule: ListRule } | { kind: 'rescreen'; text: string } | null;
type Editing = { rule: ListRule | null; form: RuleForm } | null;

export function GuidanceScreen() {
  const t = useT(guidanceTexts);
  const [loaded, setOverview] = useState<Overview | null>(null);
  // the options of the fixed codes in the page's own words
  const tc = useT(codeTexts);
  const overview = useMemo(() => {
    if (!loaded) return null;
    const own = (kind: 'actionType' | 'importance') => (o: { value: string; label: string }) => ({ ...o, label: codeText(tc, kind, o.value) ?? o.label });
    return { ...loaded, actionTypes: loaded.actionTypes.map(own('actionType')), importances: loaded.importances.map(own('importance')) };
  }, [loaded, tc]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ tone: 'success' | 'warning' | 'error'; text: string } | null>(null);
  const [editing, setEditing] = useState<Editing>(null);
  const [saving, setSaving] = useState(false);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [busy, setBusy] = useState(false);
  const [picked, setPicked] = useState<string[]>([]);
  const [trying, setTrying] = useState<ListRule | null>(null);

  const fail: FailTexts = useMemo(
    () => ({ network: t('network'), http: (status) => t('httpFailed', { status }), badJson: (status) => t('badJson', { status }) }),
    [t],
  );

  const load = useCallback(async () => {
    const r = await requestJson(guidanceApi.overview(), fail);
    if (r.ok) {
      setOverview(readOverview(r.data));
      setLoadError(null);
    } else {
      setLoadError(r.status === 0 ? r.error : r.data.error ? r.error : t('loadFailed'));
      setOverview((o) => o ?? readOverview({}));
    }
  }, [fail, t]);

  useEffect(() => {
    void load();
    return onPage('tidepost:guidance-changed', () => void load());
  }, [load]);

  const rules = useMemo(() => (overview ? mergeRules(overview) : []), [overview]);
  const sumTexts = useMemo(() => ({ onlySender: (e: string) => t('onlySender', { e }), subjectHas: (e: string) => t('subjectHas', { e }), unrestricted: t('unrestricted') }), [t]);

  if (!overview)
    return (
      <div className="page guidance-page">
        <h1 className="page-title">{t('title')}</h1>
        <p className="muted">{t('intro')}</p>
        <LoadingView />
      </div>
    );

  const manage = overview.canManage;
  const limits = overview.limits;

  const act = async (body: Record<string, unknown>, done: string, failed: string) => {
    const r = await requestJson(guidanceApi.items(body), fail);
    // a publication that went out while its next draft is still to be filled says so
    const warning = r.ok ? (shownText(r.data.warning) ?? null) : null;
    setNotice(
      warning
        ? { tone: 'warning', text: warning }
        : r.ok
          ? { tone: 'success', text: done }
          : { tone: 'error', text: r.status === 0 || r.data.error ? r.error : failed },
    );
    if (r.ok) await load();
    return r;
  };

  const save = async () => {
    if (!editing || formProblem(editing.form, limits)) return;
    setSaving(true);
    const example = exampleBody(editing.form);
    const body = editing.rule ? { action: 'update', key: editing.rule.key, example } : { action: 'create', example };
    const done = !editing.rule ? t('savedNew') : editing.rule.status === 'draft' ? t('savedDraft') : t('savedPublished');
    const r = await act(body, done, t('saveFailed'));
    setSaving(false);
    if (r.ok) setEditing(null);
  };

  const publish = async (rule: ListRule, confirmLooser?: boolean): Promise<LooserEntry[] | null> => {
    const body: Record<string, unknown> = { action: 'publish', key: rule.key };
    if (confirmLooser !== undefined) body.confirmLooser = confirmLooser;
    const r = await act(body, t('published'), t('publishFailed'));
    if (r.ok) {
      setTrying(null);
      return null;
    }
    return readLooser(r.data.looser);
  };

  const confirmDialog = async () => {
    if (!dialog) return;
    setBusy(true);
    if (dialog.kind === 'withdraw') {
      await act({ action: 'disable', key: dialog.rule.key }, t('withdrawn'), t('withdrawFailed'));
      setPicked((p) => p.filter((k) => k !== dialog.rule.key));
    } else if (dialog.kind === 'delete') {
      await act({ action: 'delete', key: dialog.rule.key }, t('deleted'), t('deleteFailed'));
    } else {
      const r = await requestJson(guidanceApi.rescreen(picked), fail);
      if (r.ok) {
        const queued = typeof r.data.queued === 'number' ? r.data.queued : 0;
        const message = typeof r.data.message === 'string' && r.data.message ? r.data.message : null;
        setNotice({ tone: 'success', text: queued > 0 ? t('rescreenQueued', { e: queued }) : (message ?? t('rescreenNone')) });
      } else setNotice({ tone: 'error', text: r.status === 0 || r.data.error ? r.error : t('rescreenFailed') });
      setPicked([]);
    }
    setBusy(false);
    setDialog(null);
  };

  const startRescreen = async () => {
    const r = await requestJson(guidanceApi.rescreenCount(), fail);
    if (!r.ok) {
      setNotice({ tone: 'error', text: r.status === 0 || r.data.error ? r.error : t('countFailed') });
      return;
    }
    const count = typeof r.data.count === 'number' ? r.data.count : 0;
    const total = typeof r.data.total === 'number' ? r.data.total : count;
    const a = Math.min(count, overview.rescreenLimit);
    setDialog({ kind: 'rescreen', text: t('rescreenCount', { e: picked.length, a }) + (total > a ? t('rescreenTotal', { total }) : '') });
  };

  const problem = editing ? formProblem(editing.form, limits) : null;
  const setField = (k: keyof RuleForm) => (e: { target: { value: string } }) => setEditing((ed) => (ed ? { ...ed, form: { ...ed.form, [k]: e.target.value } } : ed));

  return (
    <div className={`page guidance-page${trying ? ' panel-open' : ''}`}>
      <header className="guidance-head">
        <div>
          <h1 className="page-title">{t('title')}</h1>
          <p className="muted">{t('intro')}</p>
        </div>
        {manage && (
          <div className="guidance-head-actions">
            <button type="button" className="button" disabled={!picked.length} onClick={startRescreen}>
              {t('rescreenButton')}
            </button>
            <button type="button" className="button primary" onClick={() => setEditing({ rule: null, form: formOf(null) })}>
              {t('addRule')}
            </button>
          </div>
        )}
      </header>
      {loadError && <ErrorBanner message={loadError} onRetry={() => void load()} />}
      {notice && (
        <div className={`banner banner-${notice.tone}`} role={notice.tone === 'error' ? 'alert' : 'status'}>
          <span className="banner-text">{notice.text}</span>
        </div>
      )}
      {!manage && !loadError && <p className="muted guidance-readonly">{t('readOnly')}</p>}

      {editing && (
        <form
          className="guidance-editor"
          aria-label={editing.rule ? t('editorEdit') : t('editorNew')}
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <h2>{editing.rule ? t('editorEdit') : t('editorNew')}</h2>
          <label>
            {t('senderDomain')}
            <input className="input" value={editing.form.senderDomain} placeholder={t('senderPlaceholder')} onChange={setField('senderDomain')} />
          </label>
          <label>
            {t('subject')}
            <input className="input" value={editing.form.subject} onChange={setField('subject')} />
            <span className={`counter${problem === 'subjectLong' ? ' danger-text' : ''}`}>{t('counter', { n: charCount(editing.form.subject.trim()), max: limits.exampleSubject ?? '—' })}</span>
          </label>
          <label>
            {t('actionType')}
            <select className="input" value={editing.form.actionType} onChange={setField('actionType')}>
              <option value="">{t('unspecified')}</option>
              {overview.actionTypes.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t('importance')}
            <select className="input" value={editing.form.importance} onChange={setField('importance')}>
              <option value="">{t('unspecified')}</option>
              {overview.importances.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t('note')}
            <textarea className="input" rows={3} value={editing.form.note} onChange={setField('note')} />
            <span className={`counter${problem === 'noteLong' ? ' danger-text' : ''}`}>{t('counter', { n: charCount(editing.form.note.trim()), max: limits.exampleNote ?? '—' })}</span>
          </label>
          {problem === 'noteMissing' && <p className="muted">{t('noteRequired')}</p>}
          <div className="guidance-editor-actions">
            <button type="button" className="button" onClick={() => setEditing(null)} disabled={saving}>
              {t('cancel')}
            </button>
            <button type="submit" className="button primary" disabled={saving || !!problem}>
              {t('save')}
            </button>
          </div>
        </form>
      )}

      {rules.length === 0 ? (
        <p className="muted guidance-empty">{t('empty')}</p>
      ) : (
        <ul className="guidance-list">
          {rules.map((r) => (
            <li key={r.key} className={`guidance-rule guidance-rule-${r.status}`} data-status={r.status} data-note={r.rule.expected.note}>
              {manage && r.status === 'published' && (
                <input
                  type="checkbox"
                  aria-label={t('pick')}
                  title={t('pick')}
                  checked={picked.includes(r.key)}
                  onChange={() => setPicked((p) => (p.includes(r.key) ? p.filter((k) => k !== r.key) : [...p, r.key]))}
                />
              )}
              <div className="guidance-rule-body">
                <span className={`guidance-badge guidance-badge-${r.status}`}>{r.status === 'draft' ? t('statusDraft') : t('statusPublished')}</span>
                <p className="guidance-rule-note">{r.rule.expected.note}</p>
                <p className="muted guidance-rule-summary">{summaryLine(r.rule, overview, sumTexts)}</p>
              </div>
              {manage && (
                <div className="guidance-rule-actions">
                  <button type="button" className="button small" onClick={() => setEditing({ rule: r, form: formOf(r.rule) })}>
                    {t('edit')}
                  </button>
                  {r.status === 'draft' ? (
                    <>
                      <button type="button" className="button small" onClick={() => setTrying(r)}>
                        {t('tryOut')}
                      </button>
                      <button type="button" className="button small primary" onClick={() => void publish(r)}>
                        {t('publish')}
                      </button>
                      <button type="button" className="button small danger" onClick={() => setDialog({ kind: 'delete', rule: r })}>
                        {t('remove')}
                      </button>
                    </>
                  ) : (
                    <button type="button" className="button small" onClick={() => setDialog({ kind: 'withdraw', rule: r })}>
                      {t('withdraw')}
                    </button>
                  )}
                </div>
              )}
            </li>
          ))}
        </ul>
      )}

      {trying && (
        <TryPanel
          key={panelKey(trying.key, overview.draft)}
          rule={trying}
          testLimit={overview.testLimit}
          fail={fail}
          dialogOpen={dialog !== null}
          onClose={() => setTrying(null)}
          onPublish={(confirmLooser) => publish(trying, confirmLooser)}
        />
      )}

      <ConfirmDialog
        open={dialog !== null}
        title={dialog?.kind === 'withdraw' ? t('withdrawConfirm') : dialog?.kind === 'delete' ? t('deleteConfirm') : t('rescreenTitle')}
        description={dialog?.kind === 'rescreen' ? dialog.text : undefined}
        confirmLabel={dialog?.kind === 'withdraw' ? t('withdraw') : dialog?.kind === 'delete' ? t('remove') : t('rescreenStart')}
        danger={dialog?.kind === 'delete'}
        loading={busy}
        onConfirm={() => void confirmDialog()}
        onCancel={() => setDialog(null)}
      />
    </div>
  );
}
