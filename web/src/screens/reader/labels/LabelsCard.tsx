// The reader's classification card: the e-mail's label chips and, for users
// who may act, the editor: the catalogue as a tree with a search, at most
// five labels, creation of a new label on the spot for managers, a warning
// for restricted labels, and the save that hands the labels to the list.

import { useEffect, useMemo, useState } from 'react';
import { Link } from 'react-router';
import { useT } from '../../../frame/i18n';
import { handlingTexts } from '../../../texts/handling';
import { showToast, ToastAction } from '../../../widgets/toast';
import { errorOf } from '../../inbox/api';
import { handlingApi } from '../handling/api';
import type { HT } from '../handling/model';
import {
  editorTree,
  exactMatch,
  filterTree,
  LabelOption,
  MAX_LABELS,
  newlyRestricted,
  parentChoices,
  readOption,
  readOptions,
  savedLabels,
  SEARCH_MAX,
  searchText,
  toggleLabel,
} from './model';
import '../handling/handling.css';

export interface LabelsCardProps {
  emailId: string;
  labels: string[];
  canEdit: boolean;
  canManage: boolean;
  /** The save went through with these labels. */
  onSaved(labels: string[]): void;
  /** The offer a save that changed the labels carries, from the old names to the new ones. */
  offer?(from: string[], to: string[]): ToastAction | undefined;
}

function Chip({ option, fallback }: { option: LabelOption | undefined; fallback: string }) {
  return (
    <span className="inbox-label-chip" data-color={option?.color ?? ''} data-key={fallback}>
      {option?.name ?? fallback}
    </span>
  );
}

export function LabelsCard({ emailId, labels, canEdit, canManage, onSaved, offer }: LabelsCardProps) {
  const t = useT(handlingTexts) as HT;
  const [options, setOptions] = useState<LabelOption[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);

  useEffect(() => {
    let live = true;
    void handlingApi.labelOptions().then((a) => {
      if (!live) return;
      if (a.ok) setOptions(readOptions(a.body));
      else setLoadError(errorOf(a, t('labels.loadFailed')));
    });
    return () => {
      live = false;
    };
  }, [t]);

  useEffect(() => setEditing(false), [emailId]);

  const byKey = useMemo(() => new Map((options ?? []).map((o) => [o.key, o])), [options]);

  return (
    <section className="handling-card labels-card" aria-label={t('labels.title')}>
      <h3 className="handling-card-title">{t('labels.title')}</h3>
      {!editing && (
        <div className="labels-chips">
          {labels.length === 0 && <span className="muted small">{t('labels.none')}</span>}
          {labels.map((k) => (
            <Chip key={k} option={byKey.get(k)} fallback={k} />
          ))}
          {canEdit && (
            <button type="button" className="button small" onClick={() => setEditing(true)}>
              {labels.length ? t('labels.edit') : t('labels.add')}
            </button>
          )}
        </div>
      )}
      {loadError && editing && <p className="form-error">{loadError}</p>}
      {editing && options && (
        <Editor
          t={t}
          emailId={emailId}
          initial={labels}
          options={options}
          setOptions={setOptions}
          canManage={canManage}
          offer={offer}
          onCancel={() => setEditing(false)}
          onSaved={(saved) => {
            setEditing(false);
            onSaved(saved);
          }}
        />
      )}
    </section>
  );
}

function Editor({
  t,
  emailId,
  initial,
  options,
  setOptions,
  canManage,
  offer,
  onCancel,
  onSaved,
}: {
  t: HT;
  emailId: string;
  initial: string[];
  options: LabelOption[];
  setOptions(o: LabelOption[]): void;
  canManage: boolean;
  offer?: LabelsCardProps['offer'];
  onCancel(): void;
  onSaved(labels: string[]): void;
}) {
  const [selected, setSelected] = useState<string[]>(initial);
  const [query, setQuery] = useState('');
  const [parent, setParent] = useState<string>('');
  const [saving, setSaving] = useState(false);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const tree = useMemo(() => filterTree(editorTree(options, selected), query), [options, selected, query]);
  const name = searchText(query).trim();
  const exact = exactMatch(options, name);
  const offerCreate = canManage && !!name && !exact;
  const parents = useMemo(() => parentChoices(options, name), [options, name]);
  const warnings = newlyRestricted(options, initial, selected);

  const toggle = (key: string) => setSelected((cur) => toggleLabel(cur, key).selected);

  const save = async (labels: string[], notice: string) => {
    setSaving(true);
    setError(null);
    const a = await handlingApi.setLabels(emailId, labels);
    setSaving(false);
    if (!a.ok) return setError(errorOf(a, t('labels.saveFailed')));
    const saved = savedLabels(a.body, labels);
    const changed = saved.length !== initial.length || saved.some((k) => !initial.includes(k));
    const names = (keys: string[]) => keys.map((k) => options.find((o) => o.key === k)?.name ?? k);
    showToast({ message: notice, tone: 'success', secondary: changed ? offer?.(names(initial), names(saved)) : undefined });
    onSaved(saved);
  };

  const create = async () => {
    if (!offerCreate || creating) return;
    setCreating(true);
    setError(null);
    const a = await handlingApi.createLabel(name, parent || null);
    setCreating(false);
    const made = a.ok ? readOption(a.body.label) : null;
    if (!made) return setError(errorOf(a, t('labels.createFailed')));
    setOptions([...options.filter((o) => o.key !== made.key), made]);
    setQuery('');
    setParent('');
    if (selected.length >= MAX_LABELS) {
      showToast({ message: t('labels.createdFull', { e: made.name, a: MAX_LABELS }), tone: 'warning' });
      return;
    }
    const next = [...selected, made.key];
    setSelected(next);
    await save(next, t('labels.createdAdded', { e: made.name }));
  };

  const onKey = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (exact) {
        if (!selected.includes(exact.key)) toggle(exact.key);
      } else if (offerCreate) void create();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setQuery('');
    }
  };

  const row = (l: LabelOption, child: boolean) => (
    <label key={l.key} className={`check-row labels-option${child ? ' labels-child' : ''}`}>
      <input type="checkbox" checked={selected.includes(l.key)} onChange={() => toggle(l.key)} />
      <span className="inbox-label-chip" data-color={l.color ?? ''}>
        {l.name}
      </span>
    </label>
  );

  return (
    <div className="labels-editor form-stack">
      <input
        className="field"
        type="search"
        maxLength={SEARCH_MAX}
        placeholder={canManage ? t('labels.searchOrCreate') : t('labels.search')}
        aria-label={canManage ? t('labels.searchOrCreate') : t('labels.search')}
        value={query}
        onChange={(e) => setQuery(searchText(e.target.value))}
        onKeyDown={onKey}
      />
      <div className="labels-tree" role="group">
        {tree.length === 0 && <p className="muted small">{t('labels.noMatch')}</p>}
        {tree.map((b) => (
          <div key={b.label.key} className="labels-branch">
            {row(b.label, false)}
            {b.children.map((c) => row(c, true))}
          </div>
        ))}
      </div>
      {offerCreate && (
        <div className="labels-create">
          <select className="field" value={parent} onChange={(e) => setParent(e.target.value)} aria-label={t('labels.topLevel')}>
            <option value="">{t('labels.topLevel')}</option>
            {parents.map((p) => (
              <option key={p.key} value={p.key}>
                {t('labels.under', { e: p.name })}
              </option>
            ))}
          </select>
          <button type="button" className="button small" disabled={creating || saving} onClick={() => void create()}>
            {t('labels.create', { e: name })}
          </button>
          <Link className="link-button small" to="/email-labels">
            {t('labels.hint')}
          </Link>
        </div>
      )}
      {warnings.map((w) => (
        <p key={w} className="banner banner-warning labels-warning">
          {t('labels.restricted', { e: w })}
        </p>
      ))}
      {error && <p className="form-error">{error}</p>}
      <div className="dialog-actions">
        <button type="button" className="button small" onClick={onCancel} disabled={saving}>
          {t('labels.cancel')}
        </button>
        <button type="button" className="button small primary" disabled={saving} onClick={() => void save(selected, t('labels.saved'))}>
          {saving ? t('labels.saving') : t('labels.save')}
        </button>
      </div>
    </div>
  );
}
