// The merge dialog (targets, a dry-run preview of every choice, the
// visibility warning) and the delete dialog (a dry run first; a label in use
// may only be disabled or merged).

import { X } from 'lucide-react';
import { ReactNode, useEffect, useState } from 'react';
import { useT } from '../../frame/i18n';
import { labelsTexts } from '../../texts/labels';
import { Modal } from '../../widgets/modal';
import { Spinner } from '../../widgets/views';
import { labelsApi } from './api';
import { MergeAffected, mergeChoice, readMergeAffected } from './merge';
import { Label } from './model';
import { DeleteDecision, deleteDecision, readDeleteAffected } from './removal';

function DialogFrame({ title, onClose, busy, children, actions }: { title: string; onClose: () => void; busy: boolean; children: ReactNode; actions: ReactNode }) {
  const t = useT(labelsTexts);
  return (
    <Modal onClose={onClose} closable={!busy} labelledBy="label-dialog-title" size="small">
      <div className="dialog-head">
        <h2 id="label-dialog-title">{title}</h2>
        <button type="button" className="icon-button" aria-label={t('close')} onClick={onClose} disabled={busy}>
          <X size={16} />
        </button>
      </div>
      <div className="dialog-body">{children}</div>
      <div className="dialog-actions">{actions}</div>
    </Modal>
  );
}

export function MergeDialog({
  labels,
  source,
  onClose,
  onMerged,
}: {
  labels: Label[];
  source: Label;
  onClose: () => void;
  onMerged: (target: Label) => void;
}) {
  const t = useT(labelsTexts);
  const choice = mergeChoice(labels, source.key);
  const targets = 'targets' in choice ? choice.targets : [];
  const [target, setTarget] = useState(targets[0]?.key ?? '');
  const [preview, setPreview] = useState<{ key: string; affected: MergeAffected; warning: string | null } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!target) return;
    let live = true;
    setPreview(null);
    setError(null);
    void labelsApi.merge(source.key, target, true).then((r) => {
      if (!live) return;
      if (r.ok) {
        const w = r.data.visibilityWarning;
        setPreview({ key: target, affected: readMergeAffected(r.data.affected), warning: typeof w === 'string' && w ? w : null });
      } else setError(r.error ?? (r.status === 0 ? t('network') : t('mergeFailed')));
    });
    return () => {
      live = false;
    };
  }, [source.key, target, t]);

  const run = async () => {
    const into = targets.find((l) => l.key === target);
    if (!into) return;
    setBusy(true);
    setError(null);
    const r = await labelsApi.merge(source.key, target, false);
    setBusy(false);
    if (r.ok) onMerged(into);
    else setError(r.error ?? (r.status === 0 ? t('network') : t('mergeFailed')));
  };

  return (
    <DialogFrame
      title={t('mergeTitle', { name: source.name })}
      onClose={onClose}
      busy={busy}
      actions={
        <>
          <button type="button" className="button" onClick={onClose} disabled={busy}>
            {t('cancel')}
          </button>
          {'targets' in choice && (
            <button type="button" className="button primary" onClick={run} disabled={busy || preview?.key !== target}>
              {busy && <Spinner size={14} />}
              {t('mergeConfirm')}
            </button>
          )}
        </>
      }
    >
      {'refusal' in choice ? (
        <p className="merge-refusal">{t(choice.refusal === 'sourceHasChildren' ? 'mergeHasChildren' : 'mergeNoTarget')}</p>
      ) : (
        <div className="form-stack">
          <label className="field">
            <span className="field-label">{t('mergeInto')}</span>
            <select name="mergeTarget" value={target} onChange={(e) => setTarget(e.target.value)} disabled={busy}>
              {targets.map((l) => (
                <option key={l.key} value={l.key}>
                  {l.name}
                </option>
              ))}
            </select>
          </label>
          <p className="merge-preview" aria-live="polite">
            {preview?.key === target
              ? t('mergePreview', { emails: preview.affected.emails, rules: preview.affected.rules, workflows: preview.affected.workflows })
              : !error && t('previewing')}
          </p>
          {preview?.key === target && preview.warning && (
            <div className="banner banner-warning merge-warning">
              <span className="banner-text">{preview.warning}</span>
            </div>
          )}
        </div>
      )}
      {error && (
        <div className="inline-error" role="alert">
          {error}
        </div>
      )}
    </DialogFrame>
  );
}

export function DeleteDialog({
  label,
  workflows,
  onClose,
  onDisable,
  onMerge,
  onDeleted,
}: {
  label: Label;
  /** Workflows using the label; null when their list could not be read. */
  workflows: number | null;
  onClose: () => void;
  onDisable: () => Promise<boolean>;
  onMerge: () => void;
  onDeleted: () => void;
}) {
  const t = useT(labelsTexts);
  const [decision, setDecision] = useState<DeleteDecision | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    void labelsApi.deletePreview(label.key).then((r) => {
      if (!live) return;
      if (r.ok) setDecision(deleteDecision(readDeleteAffected(r.data.affected), workflows));
      else setError(r.error ?? (r.status === 0 ? t('network') : t('deleteFailed')));
    });
    return () => {
      live = false;
    };
  }, [label.key, workflows, t]);

  const remove = async () => {
    setBusy(true);
    setError(null);
    const r = await labelsApi.delete(label.key);
    setBusy(false);
    // Gone already is as good as deleted.
    if (r.ok || r.status === 404) onDeleted();
    else setError(r.error ?? (r.status === 0 ? t('network') : t('deleteFailed')));
  };

  const disable = async () => {
    setBusy(true);
    const ok = await onDisable();
    setBusy(false);
    if (ok) onClose();
  };

  return (
    <DialogFrame
      title={t('deleteTitle', { name: label.name })}
      onClose={onClose}
      busy={busy}
      actions={
        <>
          <button type="button" className="button" onClick={onClose} disabled={busy}>
            {t('cancel')}
          </button>
          {decision === 'inUse' && (
            <>
              <button type="button" className="button" onClick={onMerge} disabled={busy}>
                {t('switchToMerge')}
              </button>
              {label.enabled && (
                <button type="button" className="button primary" onClick={disable} disabled={busy}>
                  {t('keepAndDisable')}
                </button>
              )}
            </>
          )}
          {decision === 'unused' && (
            <button type="button" className="button danger" onClick={remove} disabled={busy}>
              {busy && <Spinner size={14} />}
              {t('deleteForever')}
            </button>
          )}
        </>
      }
    >
      <p className="delete-decision">
        {decision === null && !error && t('deleteChecking')}
        {decision === 'inUse' && t('deleteInUse')}
        {decision === 'unused' && t('deleteUnused')}
      </p>
      {error && (
        <div className="inline-error" role="alert">
          {error}
        </div>
      )}
    </DialogFrame>
  );
}
