// The setup guide's categories step: the AI reads a sample of the space's
// mail and suggests categories; the user edits and ticks them, may refine
// them in the structure chat, confirms, and the page creates them and sorts
// the past mail into them.

import { Plus, Sparkles, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { useT } from '../frame/i18n';
import { Answer, callJson, sendJson } from '../frame/json';
import { useShellContext } from '../layout/context';
import { labelsApi } from '../screens/labels/api';
import type { Label } from '../screens/labels/model';
import { RelabelProgress, retryRelabel, runRelabel } from '../screens/labels/relabel';
import { StructureChat } from '../screens/labels/StructureChat';
import { onboardingLabelsTexts } from '../texts/onboardingLabels';
import { Spinner } from '../widgets/views';
import {
  applyOperations,
  asCatalogue,
  chosen,
  chosenCount,
  coveragePercent,
  createBody,
  hasDuplicateNames,
  readSuggestions,
  Suggestion,
  toggle,
} from './categories';
import { readOnboarding } from './reader';
import './categories.css';

type Phase = 'loading' | 'failed' | 'intro' | 'analysing' | 'review' | 'saving' | 'relabelling' | 'relabelFailed' | 'done';

interface Overview {
  labels: number;
  synced: number;
  sample: number;
  sortingEnabled: boolean;
  relabelTotal: number;
}

const REREAD_MS = 10_000;
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function readOverview(d: Record<string, unknown>): Overview {
  return {
    labels: Array.isArray(d.labels) ? d.labels.length : 0,
    synced: num(d.synced),
    sample: num(d.sample),
    sortingEnabled: d.sortingEnabled === true,
    relabelTotal: num(d.relabelTotal),
  };
}

export function CategoriesStep() {
  const t = useT(onboardingLabelsTexts);
  const ctx = useShellContext();
  const [phase, setPhase] = useState<Phase>('loading');
  const [overview, setOverview] = useState<Overview | null>(null);
  const [hasMailbox, setHasMailbox] = useState(true);
  const [requirements, setRequirements] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [list, setList] = useState<Suggestion[]>([]);
  const [sample, setSample] = useState(0);
  const [waited, setWaited] = useState(0);
  const [chat, setChat] = useState(false);
  const [progress, setProgress] = useState<RelabelProgress | null>(null);
  const [made, setMade] = useState(0);
  const alive = useRef(true);
  const added = useRef(0);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const readOverviewNow = useCallback(async (): Promise<Overview | null> => {
    const r = await labelsApi.sortingOverview();
    if (!alive.current || !r.ok) return null;
    const o = readOverview(r.data);
    setOverview(o);
    return o;
  }, []);

  useEffect(() => {
    void (async () => {
      const o = await readOverviewNow();
      if (!alive.current) return;
      if (!o) return setPhase('failed');
      setPhase(o.labels > 0 ? 'done' : 'intro');
    })();
  }, [readOverviewNow]);

  // No mail yet: the overview is read again until mail arrives.
  const waiting = phase === 'intro' && overview !== null && overview.sortingEnabled && overview.synced === 0;
  useEffect(() => {
    if (!waiting) return;
    void callJson(() => fetch('/api/onboarding/status')).then((r) => {
      const facts = r.ok ? ((r.data.status as { facts?: { mailboxes?: unknown } } | undefined)?.facts ?? {}) : {};
      if (alive.current) setHasMailbox(num(facts.mailboxes) > 0);
    });
    const timer = setInterval(() => void readOverviewNow(), REREAD_MS);
    return () => clearInterval(timer);
  }, [waiting, readOverviewNow]);

  useEffect(() => {
    if (phase !== 'analysing') return;
    setWaited(0);
    const started = Date.now();
    const timer = setInterval(() => setWaited(Math.floor((Date.now() - started) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [phase]);

  const analyse = async () => {
    setError(null);
    setPhase('analysing');
    const r = await callJson(() => sendJson('/api/onboarding/labels/suggest', { requirements: requirements.trim() }));
    if (!alive.current) return;
    const suggestions = r.ok ? readSuggestions(r.data.suggestions) : [];
    if (!r.ok || suggestions.length === 0) {
      setError((!r.ok && r.error) || t('suggestFailed'));
      setPhase('intro');
      return;
    }
    setSample(num(r.data.sample) || overview?.sample || 0);
    setList(suggestions);
    setPhase('review');
  };

  const relabel = async (again?: RelabelProgress) => {
    setPhase('relabelling');
    const deps = { post: labelsApi.relabel, alive: () => alive.current, onProgress: setProgress };
    let p: RelabelProgress | { error: Answer };
    if (again && again.total > 0) p = await retryRelabel(deps, again);
    else {
      p = await runRelabel(deps);
      // one automatic retry round of the failed batches
      if (!('error' in p) && p.failed.length && alive.current) p = await retryRelabel(deps, p);
    }
    if (!alive.current) return;
    if ('error' in p) {
      setProgress({ processed: 0, total: 0, failed: [0], done: false });
      return setPhase('relabelFailed');
    }
    setProgress(p);
    setPhase(p.failed.length ? 'relabelFailed' : 'done');
  };

  const save = async () => {
    const groups = chosen(list);
    if (hasDuplicateNames(groups)) return setError(t('duplicate'));
    setError(null);
    setPhase('saving');
    const failed = (name: string, r?: Answer) => {
      setError((r && !r.ok && r.error) || t('createFailed', { name }));
      setPhase('review');
    };
    for (const g of groups) {
      const r = await labelsApi.create(createBody(g.top));
      if (!alive.current) return;
      // a top-level category that already exists is reused as the parent
      if (!r.ok && r.status !== 409) return failed(g.top.name.trim(), r);
    }
    const cat = await labelsApi.catalogue(true);
    if (!alive.current) return;
    const labels = cat.ok && Array.isArray(cat.data.labels) ? (cat.data.labels as Record<string, unknown>[]) : [];
    const keyOf = (name: string) =>
      labels.find((l) => !l.parentKey && typeof l.name === 'string' && l.name.trim().toLowerCase() === name.trim().toLowerCase())?.key as string | undefined;
    for (const g of groups) {
      if (!g.children.length) continue;
      const parentKey = keyOf(g.top.name);
      if (!parentKey) return failed(g.top.name.trim());
      for (const c of g.children) {
        const r = await labelsApi.create(createBody(c, parentKey));
        if (!alive.current) return;
        if (!r.ok) return failed(c.name.trim(), r);
      }
    }
    setMade(chosenCount(groups));
    await readOverviewNow();
    void readOnboarding();
    if (alive.current) await relabel();
  };

  const edit = (id: string, patch: Partial<Suggestion>) =>
    setList((l) => l.map((p) => (p.id === id ? { ...p, ...patch } : { ...p, children: p.children.map((c) => (c.id === id ? { ...c, ...patch } : c)) })));
  const remove = (id: string) => setList((l) => l.filter((p) => p.id !== id).map((p) => ({ ...p, children: p.children.filter((c) => c.id !== id) })));
  const add = () => {
    added.current += 1;
    setList((l) => [...l, { id: `c${Date.now()}${added.current}`, name: '', description: '', color: 'violet', count: 0, examples: [], selected: true, note: '', children: [] }]);
  };

  const manager = ctx.canManageTeam || ctx.canManageTenant;
  const back = manager ? (
    <Link to="/onboarding" className="button">
      {t('backGuide')}
    </Link>
  ) : (
    <Link to="/email-labels" className="button">
      {t('backLabels')}
    </Link>
  );

  const groups = chosen(list);
  return (
    <div className="page onboarding-labels">
      <header>
        <h1 className="page-title">{t('title')}</h1>
        <p className="muted">{t('intro')}</p>
      </header>
      {error && (
        <div className="banner banner-error" role="alert">
          <span className="banner-text">{error}</span>
        </div>
      )}
      {notice && phase === 'review' && (
        <div className="banner banner-info" role="status">
          <span className="banner-text">{notice}</span>
        </div>
      )}

      {phase === 'loading' && (
        <p className="muted">
          <Spinner size={14} /> {t('loading')}
        </p>
      )}
      {phase === 'failed' && <p className="form-error">{t('loadFailed')}</p>}

      {phase === 'intro' && overview && (
        <section className="empty-card onboarding-labels-intro">
          {!overview.sortingEnabled ? (
            <>
              <h2>{t('appOff')}</h2>
              <Link to="/apps" className="button primary">
                {t('openApps')}
              </Link>
            </>
          ) : overview.synced === 0 ? (
            <>
              <h2>{t('noMail')}</h2>
              <p>{t('noMailBody')}</p>
              {!hasMailbox && (
                <Link to="/mailboxes" className="button primary">
                  {t('connect')}
                </Link>
              )}
            </>
          ) : (
            <>
              <h2>{t('ready', { count: overview.synced })}</h2>
              <p>{t('readyBody')}</p>
              <label className="field">
                <span className="field-label">{t('requirements')}</span>
                <textarea rows={2} maxLength={500} value={requirements} placeholder={t('requirementsHint')} onChange={(e) => setRequirements(e.target.value)} />
              </label>
              <button type="button" className="button primary" onClick={() => void analyse()}>
                <Sparkles size={16} />
                {t('suggest')}
              </button>
            </>
          )}
        </section>
      )}

      {phase === 'analysing' && (
        <section className="empty-card onboarding-labels-wait" role="status">
          <h2>
            <Spinner size={16} /> {t('analysing', { count: overview?.sample || overview?.synced || 0 })}
          </h2>
          <ol>
            <li>{t('step1')}</li>
            <li>{t('step2')}</li>
            <li>{t('step3')}</li>
          </ol>
          <p className="muted">{waited > 45 ? t('waitedLong', { seconds: waited }) : t('waited', { seconds: waited })}</p>
        </section>
      )}

      {(phase === 'review' || phase === 'saving') && (
        <section className="onboarding-labels-review">
          <div className="banner banner-info">
            <span className="banner-text">{t('reviewBanner', { sample, count: list.length })}</span>
          </div>
          <ul className="suggestion-list">
            {list.map((p) => (
              <li key={p.id} className="suggestion-group">
                <SuggestionRow s={p} sample={sample} disabled={phase === 'saving'} onEdit={edit} onToggle={(id) => setList((l) => toggle(l, id))} onRemove={remove} />
                {p.children.length > 0 && (
                  <ul>
                    {p.children.map((c) => (
                      <li key={c.id}>
                        <SuggestionRow s={c} sample={sample} disabled={phase === 'saving'} onEdit={edit} onToggle={(id) => setList((l) => toggle(l, id))} onRemove={remove} />
                      </li>
                    ))}
                  </ul>
                )}
              </li>
            ))}
          </ul>
          <p className="suggestion-coverage">{t('coverage', { count: chosenCount(groups), percent: coveragePercent(list, sample) })}</p>
          <div className="suggestion-actions">
            <button type="button" className="button" disabled={phase === 'saving'} onClick={add}>
              <Plus size={14} />
              {t('add')}
            </button>
            <button type="button" className="button" disabled={phase === 'saving'} onClick={() => setChat(true)}>
              <Sparkles size={14} />
              {t('adjust')}
            </button>
            <button type="button" className="button primary" disabled={phase === 'saving' || groups.length === 0} onClick={() => void save()}>
              {phase === 'saving' ? (
                <>
                  <Spinner size={14} /> {t('saving')}
                </>
              ) : (
                t('confirm', { count: chosenCount(groups) })
              )}
            </button>
          </div>
        </section>
      )}

      {(phase === 'relabelling' || phase === 'relabelFailed') && (
        <section className="empty-card" role="status">
          <h2>{phase === 'relabelling' ? t('relabelling') : t('relabelFailed')}</h2>
          <p className="muted">{t('relabelNote')}</p>
          {progress && progress.total > 0 && <p>{t('relabelProgress', { done: progress.processed, total: progress.total })}</p>}
          {phase === 'relabelFailed' && (
            <div className="suggestion-actions">
              <button type="button" className="button primary" onClick={() => void relabel(progress ?? undefined)}>
                {t('retry')}
              </button>
              <button type="button" className="button" onClick={() => setPhase('done')}>
                {t('skip')}
              </button>
            </div>
          )}
        </section>
      )}

      {phase === 'done' && overview && (
        <section className="empty-card onboarding-labels-done">
          <h2>{t('doneTitle')}</h2>
          <p>{made > 0 && progress ? t('doneSorted', { count: made, emails: progress.processed }) : t('doneExisting', { count: overview.labels })}</p>
          <div className="suggestion-actions">
            <Link to="/email-labels" className="button">
              {t('openLabels')}
            </Link>
            {overview.sortingEnabled && overview.relabelTotal > 0 && overview.labels > 0 && (
              <button type="button" className="button" onClick={() => void relabel()}>
                {t('resort')}
              </button>
            )}
            {back}
          </div>
        </section>
      )}

      {chat && (
        <StructureChat
          labels={asCatalogue(list).map((c, i) => asLabel(c, i))}
          suggestions={asCatalogue(list)}
          onClose={() => setChat(false)}
          onPublish={(ops) => {
            const r = applyOperations(list, ops, (temp) => `c${Date.now()}${temp}`.replace(/[^A-Za-z0-9_-]/g, ''));
            setList(r.list);
            setChat(false);
            setNotice(t('adjusted', { count: r.changed }));
          }}
        />
      )}
    </div>
  );
}

function asLabel(c: ReturnType<typeof asCatalogue>[number], i: number): Label {
  return {
    key: c.key,
    parentKey: c.parentKey,
    name: c.name,
    description: c.description,
    examples: '',
    color: 'violet',
    enabled: c.enabled,
    allowOverlap: true,
    visibility: 'everyone',
    visibleProfileIds: [],
    sortOrder: i,
  };
}

function SuggestionRow({
  s,
  sample,
  disabled,
  onEdit,
  onToggle,
  onRemove,
}: {
  s: Suggestion;
  sample: number;
  disabled: boolean;
  onEdit: (id: string, patch: Partial<Suggestion>) => void;
  onToggle: (id: string) => void;
  onRemove: (id: string) => void;
}) {
  const t = useT(onboardingLabelsTexts);
  return (
    <div className={`suggestion-row${s.selected ? '' : ' off'}`} data-id={s.id}>
      <input type="checkbox" aria-label={t('select')} checked={s.selected} disabled={disabled} onChange={() => onToggle(s.id)} />
      <div className="suggestion-fields">
        <input className="input" aria-label={t('name')} value={s.name} maxLength={20} disabled={disabled} onChange={(e) => onEdit(s.id, { name: e.target.value })} />
        <textarea
          className="input"
          rows={2}
          aria-label={t('description')}
          placeholder={t('description')}
          value={s.description}
          maxLength={500}
          disabled={disabled}
          onChange={(e) => onEdit(s.id, { description: e.target.value })}
        />
        <span className="muted small">
          {t('share', { count: s.count, percent: sample > 0 ? Math.min(100, Math.round((s.count / sample) * 100)) : 0 })}
          {s.note && ` · ${s.note}`}
        </span>
      </div>
      <button type="button" className="icon-button" aria-label={t('remove')} disabled={disabled} onClick={() => onRemove(s.id)}>
        <Trash2 size={14} />
      </button>
    </div>
  );
}
