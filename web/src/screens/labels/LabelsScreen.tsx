// The e-mail labels screen: the space's two-level label catalogue with its
// editor, the usage card of the selected label (counts, AI-drafted workflow,
// disable, merge, delete) and its newest e-mails, and the AI help for
// managers: the structure chat, the classification test and the re-sorting
// of stored mail. Managers edit; everyone else reads.

import { ChevronLeft, Plus, Sparkles } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { onPage } from '../../frame/events';
import { useT } from '../../frame/i18n';
import { useShellContext } from '../../layout/context';
import { labelDesignTexts } from '../../texts/labelDesign';
import { labelsTexts } from '../../texts/labels';
import { ConfirmDialog, ErrorBanner, LoadingView } from '../../widgets/views';
import { labelsApi } from './api';
import { DeleteDialog, MergeDialog } from './dialogs';
import { Draft, draftOf, isDirty, newDraft, saveBody, validate } from './draft';
import { LabelEditor } from './LabelEditor';
import { LabelEmails } from './LabelEmails';
import { Catalogue, displayOrder, Label, readCatalogue, readCounts, readLabel, workflowCounts } from './model';
import { LoadCounter, RecentChanges } from './overlay';
import { RelabelDialog, TestDialog, UntaggedDialog } from './SortDialogs';
import type { ChatMessage } from './ChatPanel';
import { RuleChat } from './RuleChat';
import { StructureChat, StructureSource } from './StructureChat';
import { useLeaveGuard } from './useLeaveGuard';
import { SuggestionStore, WorkflowSuggestion } from './WorkflowSuggestion';
import './labels.css';

type Selection = { kind: 'label'; key: string } | { kind: 'new' } | null;
type Dialog =
  | { kind: 'merge' | 'delete' | 'rule'; key: string }
  | { kind: 'structure'; seed?: ChatMessage[]; source?: StructureSource }
  | { kind: 'test' | 'relabel' | 'relabelUntagged' }
  | null;

const BANNER_MS = 5_000;

export function LabelsScreen() {
  const t = useT(labelsTexts);
  const td = useT(labelDesignTexts);
  const ctx = useShellContext();
  const navigate = useNavigate();
  const [catalogue, setCatalogue] = useState<Catalogue | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [counts, setCounts] = useState<Record<string, number>>({});
  const [workflows, setWorkflows] = useState<Record<string, number> | null>(null);
  const [selection, setSelection] = useState<Selection>(null);
  const [detailOpen, setDetailOpen] = useState(false);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [base, setBase] = useState<Draft | null>(null);
  const [saving, setSaving] = useState(false);
  const [banner, setBanner] = useState<{ tone: 'success' | 'error'; text: string } | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [pendingLeave, setPendingLeave] = useState<(() => void) | null>(null);
  const [sorting, setSorting] = useState(false);
  const suggestions = useRef<SuggestionStore>(new Map());
  const recent = useRef(new RecentChanges());
  const loads = useRef(new LoadCounter());
  const firstLoad = useRef(true);
  /** The label the draft was made from; null forces the next selection to start a fresh draft. */
  const selectedKeyRef = useRef<string | null>(null);

  const dirty = !!draft && !!base && isDirty(draft, base);
  const manage = !!catalogue?.canManage;

  const fail = useCallback((error: string | null, status: number, fallback: string) => error ?? (status === 0 ? t('network') : fallback), [t]);

  const load = useCallback(
    async (quiet = false, fresh = false): Promise<boolean> => {
      const id = loads.current.next();
      if (!quiet) setLoadError(null);
      const [cat, stats, flows] = await Promise.all([labelsApi.catalogue(fresh), labelsApi.stats(), labelsApi.workflows()]);
      if (!loads.current.isLatest(id)) return true;
      if (!cat.ok) {
        setLoadError(fail(cat.error, cat.status, t('loadFailed')));
        return false;
      }
      const c = readCatalogue(cat.data);
      c.labels = recent.current.apply(c.labels);
      setCatalogue(c);
      setLoadError(null);
      if (stats.ok) setCounts(readCounts(stats.data));
      // A workflow list that cannot be read leaves the numbers unknown.
      setWorkflows(flows.ok ? workflowCounts(flows.data) : null);
      if (firstLoad.current) {
        firstLoad.current = false;
        const wanted = new URLSearchParams(location.search).get('key');
        const ordered = displayOrder(c.labels);
        const pick = ordered.find((l) => l.key === wanted) ?? ordered[0];
        if (pick) {
          setSelection({ kind: 'label', key: pick.key });
          setDetailOpen(!!wanted && pick.key === wanted);
        }
      }
      return true;
    },
    [fail, t],
  );

  useEffect(() => {
    void load();
    return onPage('tidepost:labels-changed', () => void load(true));
  }, [load]);

  const ordered = useMemo(() => (catalogue ? displayOrder(catalogue.labels) : []), [catalogue]);
  const selected: Label | null = selection?.kind === 'label' ? (catalogue?.labels.find((l) => l.key === selection.key) ?? null) : null;

  // The draft follows the selection and reloads, but never overwrites unsaved edits.
  useEffect(() => {
    if (!catalogue) return;
    if (selection?.kind === 'new') return;
    if (!selected) {
      setDraft(null);
      setBase(null);
      return;
    }
    const fresh = draftOf(selected);
    setBase(fresh);
    setDraft((d) => (d && base && isDirty(d, base) && selectedKeyRef.current === selected.key ? d : fresh));
    selectedKeyRef.current = selected.key;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [catalogue, selection]);

  useEffect(() => {
    if (!banner) return;
    const timer = setTimeout(() => setBanner(null), BANNER_MS);
    return () => clearTimeout(timer);
  }, [banner]);

  /** Runs `go` at once, or after the user agrees to drop unsaved edits. */
  const guarded = useCallback(
    (go: () => void) => {
      if (dirty) setPendingLeave(() => go);
      else go();
    },
    [dirty],
  );
  useLeaveGuard(dirty, (go) => setPendingLeave(() => go), (to) => navigate(to));

  const select = (key: string) =>
    guarded(() => {
      selectedKeyRef.current = null;
      setSelection({ kind: 'label', key });
      setDetailOpen(true);
    });

  const startNew = (parentKey: string | null) =>
    guarded(() => {
      if (!catalogue) return;
      if (catalogue.labels.length >= catalogue.limits.total) {
        setBanner({ tone: 'error', text: t('totalLimit', { max: catalogue.limits.total }) });
        return;
      }
      const d = newDraft(catalogue.currentProfileId, parentKey);
      selectedKeyRef.current = null;
      setSelection({ kind: 'new' });
      setDraft(d);
      setBase(d);
      setDetailOpen(true);
    });

  /** Puts a changed label into the shown catalogue and remembers it for reloads. */
  const applyLabel = (l: Label) => {
    recent.current.saved(l);
    setCatalogue((c) => (c ? { ...c, labels: recent.current.apply(c.labels) } : c));
  };
  const applyRemoval = (key: string) => {
    recent.current.removed(key);
    setCatalogue((c) => (c ? { ...c, labels: recent.current.apply(c.labels) } : c));
  };

  const save = async () => {
    if (!catalogue || !draft) return;
    const key = selection?.kind === 'label' ? selection.key : undefined;
    setSaving(true);
    const body = saveBody(draft, catalogue.members, key);
    const r = key === undefined ? await labelsApi.create(body) : await labelsApi.update(body);
    setSaving(false);
    const label = r.ok ? readLabel(r.data.label) : null;
    if (!r.ok || !label) {
      setBanner({ tone: 'error', text: r.ok ? t('saveFailed') : fail(r.error, r.status, t('saveFailed')) });
      return;
    }
    applyLabel(label);
    const fresh = draftOf(label);
    selectedKeyRef.current = label.key;
    setSelection({ kind: 'label', key: label.key });
    setDraft(fresh);
    setBase(fresh);
    setBanner({ tone: 'success', text: t(key === undefined ? 'created' : 'saved', { name: label.name }) });
  };

  const disable = async (l: Label): Promise<boolean> => {
    const r = await labelsApi.disable(l.key);
    const label = r.ok ? readLabel(r.data.label) : null;
    if (!r.ok || !label) {
      setBanner({ tone: 'error', text: r.ok ? t('disableFailed') : fail(r.error, r.status, t('disableFailed')) });
      return false;
    }
    applyLabel(label);
    selectedKeyRef.current = null;
    setSelection({ kind: 'label', key: label.key });
    setBanner({ tone: 'success', text: t('disabledDone', { name: label.name }) });
    return true;
  };

  if (!catalogue) {
    return loadError ? (
      <div className="page">
        <ErrorBanner message={loadError} onRetry={() => void load()} />
      </div>
    ) : (
      <LoadingView />
    );
  }

  const problem = draft ? validate(draft, catalogue.limits, catalogue.members) : null;
  const editing = selection?.kind === 'new' ? null : (selected?.key ?? null);
  const dialogLabel = dialog && 'key' in dialog ? catalogue.labels.find((l) => l.key === dialog.key) : undefined;
  const aiReady = manage && catalogue.ready;
  const wfCount = (key: string) => (workflows ? (workflows[key] ?? 0) : null);

  return (
    <div className={`page labels-page${detailOpen ? ' detail-open' : ''}`}>
      <header className="labels-head">
        <div>
          <h1 className="page-title">{t('title')}</h1>
          <p className="muted">{t('intro')}</p>
        </div>
        {manage && catalogue.ready && (
          <button type="button" className="button primary" onClick={() => startNew(null)}>
            <Plus size={16} />
            {t('newLabel')}
          </button>
        )}
      </header>
      {loadError && <ErrorBanner message={loadError} onRetry={() => void load()} />}
      {!catalogue.ready && (
        <div className="banner banner-warning labels-not-ready">
          <span className="banner-text">{t('notReady')}</span>
        </div>
      )}
      {!manage && (
        <div className="banner banner-info labels-read-only">
          <span className="banner-text">{t('readOnly')}</span>
        </div>
      )}
      {banner && (
        <div className={`banner ${banner.tone === 'success' ? 'banner-info labels-success' : 'banner-error'}`} role="status">
          <span className="banner-text">{banner.text}</span>
        </div>
      )}

      {aiReady && (
        <div className="labels-ai-bar" aria-label={td('aiActions')}>
          <button type="button" className="button small" disabled={sorting} onClick={() => guarded(() => setDialog({ kind: 'structure' }))}>
            <Sparkles size={14} />
            {td('adjustStructure')}
          </button>
          <button type="button" className="button small" disabled={sorting || catalogue.labels.length === 0} onClick={() => setDialog({ kind: 'test' })}>
            {td('testTitle')}
          </button>
          <button type="button" className="button small" disabled={sorting} onClick={() => setDialog({ kind: 'relabel' })}>
            {td('relabel')}
          </button>
          <button type="button" className="button small" disabled={sorting} onClick={() => setDialog({ kind: 'relabelUntagged' })}>
            {td('untagged')}
          </button>
          <button type="button" className="button small" disabled={sorting} onClick={() => navigate('/mail-tidy')}>
            {td('tidyUp')}
          </button>
          {sorting && <span className="muted small">{td('busyRelabel')}</span>}
        </div>
      )}

      {ordered.length === 0 && selection?.kind !== 'new' ? (
        <div className="empty-card labels-empty">
          <h2>{t('emptyTitle')}</h2>
          <p>{t('emptyBody')}</p>
        </div>
      ) : (
        <div className="labels-columns">
          <nav className="labels-list" aria-label={t('title')}>
            <ul>
              {ordered.map((l) => (
                <li key={l.key}>
                  <button
                    type="button"
                    className={`label-row${l.parentKey ? ' child' : ''}${selection?.kind === 'label' && selection.key === l.key ? ' current' : ''}${l.enabled ? '' : ' off'}`}
                    data-key={l.key}
                    onClick={() => select(l.key)}
                  >
                    <span className={`label-dot label-color-${l.color}`} />
                    <span className="label-row-name ellipsis">{l.name}</span>
                    {!l.enabled && <span className="label-badge">{t('disabledBadge')}</span>}
                    {l.visibility === 'members' && <span className="label-badge">{t('restrictedBadge')}</span>}
                    <span className="label-row-count muted">{counts[l.key] ?? 0}</span>
                  </button>
                </li>
              ))}
            </ul>
          </nav>

          <section className="labels-detail">
            <button type="button" className="link-button labels-back" onClick={() => guarded(() => setDetailOpen(false))}>
              <ChevronLeft size={16} />
              {t('back')}
            </button>
            {selection?.kind === 'new' && <h2>{t('newTitle')}</h2>}
            {selected && (
              <div className="labels-detail-head">
                <h2>
                  <span className={`label-dot label-color-${selected.color}`} />
                  {selected.name}
                </h2>
                {manage && !selected.parentKey && (
                  <button type="button" className="button small" onClick={() => startNew(selected.key)}>
                    <Plus size={14} />
                    {t('addChild')}
                  </button>
                )}
              </div>
            )}
            {manage && catalogue.ready && draft && (selection?.kind === 'new' || selected) && (
              <LabelEditor
                catalogue={catalogue}
                editingKey={editing}
                draft={draft}
                problem={problem}
                dirty={dirty}
                saving={saving}
                onChange={setDraft}
                onSave={() => void save()}
              />
            )}
            {!manage && selected && <ReadOnlyLabel label={selected} labels={catalogue.labels} />}
          </section>

          {selected && (
            <aside className="labels-side">
              <section className="label-usage">
                <h3>{t('usage')}</h3>
                {ctx.spaceKind === 'team' && (
                  <p className="muted">
                    {t('teamNote')}{' '}
                    <Link to={`/mail-workflow?labelKey=${encodeURIComponent(selected.key)}`}>{t('viewRules')}</Link>
                  </p>
                )}
                <dl className="label-figures">
                  <div>
                    <dt>{t('emailCount')}</dt>
                    <dd className="label-email-count">{counts[selected.key] ?? 0}</dd>
                  </div>
                  {ctx.spaceKind === 'team' && (
                    <div>
                      <dt>{t('workflowCount')}</dt>
                      <dd>{wfCount(selected.key) ?? t('unknownCount')}</dd>
                    </div>
                  )}
                </dl>
                {aiReady && (
                  <button type="button" className="button small rule-chat-open" disabled={sorting} onClick={() => guarded(() => setDialog({ kind: 'rule', key: selected.key }))}>
                    <Sparkles size={14} />
                    {td('ruleChat')}
                  </button>
                )}
                {ctx.spaceKind === 'team' && aiReady && selected.enabled && (
                  <WorkflowSuggestion label={selected} store={suggestions.current} disabled={sorting} onCreated={() => void load(true, true)} />
                )}
                {manage && (
                  <div className="label-usage-actions">
                    {selected.enabled && (
                      <button type="button" className="button small" onClick={() => guarded(() => void disable(selected))}>
                        {t('disable')}
                      </button>
                    )}
                    {catalogue.labels.length > 1 && (
                      <button type="button" className="button small" onClick={() => guarded(() => setDialog({ kind: 'merge', key: selected.key }))}>
                        {t('merge')}
                      </button>
                    )}
                    <button type="button" className="button small danger-text" onClick={() => guarded(() => setDialog({ kind: 'delete', key: selected.key }))}>
                      {t('delete')}
                    </button>
                  </div>
                )}
              </section>
              <LabelEmails
                label={selected}
                labels={catalogue.labels}
                canAct={catalogue.canAct}
                onCorrected={(from, to, message) => {
                  setCounts((c) => {
                    const next = { ...c, [from]: Math.max(0, (c[from] ?? 0) - 1) };
                    if (to) next[to] = (c[to] ?? 0) + 1;
                    return next;
                  });
                  setBanner({ tone: 'success', text: message });
                }}
              />
            </aside>
          )}
        </div>
      )}

      {dialog?.kind === 'merge' && dialogLabel && (
        <MergeDialog
          labels={catalogue.labels}
          source={dialogLabel}
          onClose={() => setDialog(null)}
          onMerged={(target) => {
            setDialog(null);
            applyRemoval(dialogLabel.key);
            setCounts((c) => ({ ...c, [target.key]: (c[target.key] ?? 0) + (c[dialogLabel.key] ?? 0), [dialogLabel.key]: 0 }));
            selectedKeyRef.current = null;
            setSelection({ kind: 'label', key: target.key });
            setBanner({ tone: 'success', text: t('merged', { source: dialogLabel.name, target: target.name }) });
          }}
        />
      )}
      {dialog?.kind === 'delete' && dialogLabel && (
        <DeleteDialog
          label={dialogLabel}
          workflows={wfCount(dialogLabel.key)}
          onClose={() => setDialog(null)}
          onDisable={() => disable(dialogLabel)}
          onMerge={() => setDialog({ kind: 'merge', key: dialogLabel.key })}
          onDeleted={() => {
            setDialog(null);
            applyRemoval(dialogLabel.key);
            const rest = displayOrder(recent.current.apply(catalogue.labels));
            selectedKeyRef.current = null;
            setSelection(rest[0] ? { kind: 'label', key: rest[0].key } : null);
            setBanner({ tone: 'success', text: t('deleted', { name: dialogLabel.name }) });
          }}
        />
      )}
      {dialog?.kind === 'structure' && (
        <StructureChat
          labels={catalogue.labels}
          seed={dialog.seed}
          source={dialog.source}
          onClose={() => setDialog(null)}
          onPublished={async () => {
            suggestions.current.clear();
            return load(true, true);
          }}
        />
      )}
      {dialog?.kind === 'rule' && dialogLabel && (
        <RuleChat
          label={dialogLabel}
          onClose={() => setDialog(null)}
          onAccepted={(message) => {
            setDialog(null);
            setBanner({ tone: 'success', text: message });
            selectedKeyRef.current = null;
            void load(true, true);
          }}
          onStructure={(seed) => setDialog({ kind: 'structure', seed, source: 'rule_optimize_structure' })}
        />
      )}
      {dialog?.kind === 'test' && <TestDialog labels={catalogue.labels} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'relabel' && <RelabelDialog onClose={() => setDialog(null)} onRunning={setSorting} />}
      {dialog?.kind === 'relabelUntagged' && <UntaggedDialog onClose={() => setDialog(null)} onRunning={setSorting} />}
      <ConfirmDialog
        open={pendingLeave !== null}
        title={t('unsavedTitle')}
        confirmLabel={t('discard')}
        cancelLabel={t('keepEditing')}
        danger
        onCancel={() => setPendingLeave(null)}
        onConfirm={() => {
          const go = pendingLeave;
          setPendingLeave(null);
          if (base) setDraft(base);
          go?.();
        }}
      />
    </div>
  );
}

function ReadOnlyLabel({ label, labels }: { label: Label; labels: Label[] }) {
  const t = useT(labelsTexts);
  const parent = labels.find((l) => l.key === label.parentKey);
  return (
    <dl className="label-readonly">
      {parent && (
        <>
          <dt>{t('parent')}</dt>
          <dd>{parent.name}</dd>
        </>
      )}
      <dt>{t('description')}</dt>
      <dd>{label.description || '—'}</dd>
      {label.examples && (
        <>
          <dt>{t('examples')}</dt>
          <dd className="pre-line">{label.examples}</dd>
        </>
      )}
      <dt>{t('visibility')}</dt>
      <dd>{t(label.visibility === 'members' ? 'visibilityMembers' : 'visibilityEveryone')}</dd>
    </dl>
  );
}
