// The form of one label: name, description, examples, colour, parent,
// flags and visibility, with the first problem shown and save held back
// until there is none.

import { useT } from '../../frame/i18n';
import { labelsTexts } from '../../texts/labels';
import { Spinner } from '../../widgets/views';
import { codePoints, cutExamples, cutTo, Draft, Problem } from './draft';
import { COLORS, hasChildren, Catalogue, Label } from './model';

export function LabelEditor({
  catalogue,
  editingKey,
  draft,
  problem,
  dirty,
  saving,
  onChange,
  onSave,
}: {
  catalogue: Catalogue;
  /** The key of the label being changed; null for a new one. */
  editingKey: string | null;
  draft: Draft;
  problem: Problem | null;
  dirty: boolean;
  saving: boolean;
  onChange: (d: Draft) => void;
  onSave: () => void;
}) {
  const t = useT(labelsTexts);
  const { limits, members } = catalogue;
  const set = <K extends keyof Draft>(k: K, v: Draft[K]) => onChange({ ...draft, [k]: v });
  const parentLocked = editingKey !== null && hasChildren(catalogue.labels, editingKey);
  const parents: Label[] = catalogue.labels.filter((l) => !l.parentKey && l.key !== editingKey);
  const problemText = problem ? t(problem.key, 'max' in problem ? { max: problem.max } : undefined) : null;

  return (
    <form
      className="label-form form-stack"
      onSubmit={(e) => {
        e.preventDefault();
        if (!problem && !saving) onSave();
      }}
    >
      <label className="field">
        <span className="field-label">{t('name')}</span>
        <input
          name="name"
          value={draft.name}
          onChange={(e) => set('name', e.target.value)}
          aria-invalid={problem?.key.startsWith('name') || undefined}
        />
        <span className="field-hint">
          {codePoints(draft.name.trim())}/{limits.name}
        </span>
      </label>
      <label className="field">
        <span className="field-label">{t('description')}</span>
        <textarea
          name="description"
          rows={3}
          value={draft.description}
          placeholder={t('descriptionHint')}
          onChange={(e) => set('description', cutTo(e.target.value, limits.description))}
        />
        <span className="field-hint">
          {codePoints(draft.description)}/{limits.description}
        </span>
      </label>
      <label className="field">
        <span className="field-label">{t('examples')}</span>
        <textarea
          name="examples"
          rows={4}
          value={draft.examples}
          placeholder={t('examplesHint')}
          onChange={(e) => set('examples', cutExamples(e.target.value, limits.examples))}
        />
        <span className="field-hint">{t('examplesHint')}</span>
      </label>
      <div className="field">
        <span className="field-label">{t('color')}</span>
        <div className="label-colors" role="radiogroup" aria-label={t('color')}>
          {COLORS.map((c) => (
            <button
              key={c}
              type="button"
              role="radio"
              aria-checked={draft.color === c}
              aria-label={c}
              className={`label-swatch label-color-${c}${draft.color === c ? ' chosen' : ''}`}
              onClick={() => set('color', c)}
            />
          ))}
        </div>
      </div>
      <label className="field">
        <span className="field-label">{t('parent')}</span>
        <select
          name="parent"
          value={draft.parentKey ?? ''}
          disabled={parentLocked}
          onChange={(e) => set('parentKey', e.target.value || null)}
        >
          <option value="">{t('parentNone')}</option>
          {parents.map((p) => (
            <option key={p.key} value={p.key}>
              {p.name}
            </option>
          ))}
        </select>
        {parentLocked && <span className="field-hint">{t('parentLocked')}</span>}
      </label>
      <label className="check-row">
        <input type="checkbox" name="enabled" checked={draft.enabled} onChange={(e) => set('enabled', e.target.checked)} />
        {t('enabled')}
      </label>
      <label className="check-row">
        <input type="checkbox" name="allowOverlap" checked={draft.allowOverlap} onChange={(e) => set('allowOverlap', e.target.checked)} />
        {t('allowOverlap')}
      </label>
      <div className="field">
        <span className="field-label">{t('visibility')}</span>
        <div className="segmented">
          {(['everyone', 'members'] as const).map((v) => (
            <button
              key={v}
              type="button"
              className={draft.visibility === v ? 'chip active' : 'chip'}
              aria-pressed={draft.visibility === v}
              onClick={() => set('visibility', v)}
            >
              {t(v === 'everyone' ? 'visibilityEveryone' : 'visibilityMembers')}
            </button>
          ))}
        </div>
        {draft.visibility === 'members' && (
          <div className="label-members">
            {members.map((m) => (
              <label key={m.id} className="check-row">
                <input
                  type="checkbox"
                  checked={draft.visibleProfileIds.includes(m.id)}
                  onChange={(e) =>
                    set(
                      'visibleProfileIds',
                      e.target.checked ? [...draft.visibleProfileIds, m.id] : draft.visibleProfileIds.filter((id) => id !== m.id),
                    )
                  }
                />
                {m.name || m.email || m.id}
                {m.email && m.name && <span className="muted"> {m.email}</span>}
              </label>
            ))}
          </div>
        )}
      </div>
      {problemText && (
        <div className="inline-error" role="alert">
          {problemText}
        </div>
      )}
      <div className="setting-actions">
        <button type="submit" className="button primary" disabled={!!problem || saving || (editingKey !== null && !dirty)}>
          {saving && <Spinner size={14} />}
          {saving ? t('saving') : editingKey === null ? t('create') : t('save')}
        </button>
      </div>
    </form>
  );
}
