// The newest e-mails of the selected label across the whole feed, each of
// which can be moved to another label or taken out of this one; the member's
// reason goes with the correction as its instruction.

import { X } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { useLang, useT } from '../../frame/i18n';
import { LANG_INFO } from '../../frame/lang';
import { labelsTexts } from '../../texts/labels';
import { Modal } from '../../widgets/modal';
import { Spinner } from '../../widgets/views';
import { labelsApi } from './api';
import { correctionBody } from './correction';
import { displayOrder, Label } from './model';

export interface LabelEmail {
  id: string;
  subject: string;
  sender: string | null;
  receivedAt: string | null;
  labels: string[];
}

function readEmails(raw: unknown): LabelEmail[] {
  return (Array.isArray(raw) ? raw : [])
    .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object' && typeof (e as Record<string, unknown>).id === 'string')
    .map((e) => ({
      id: e.id as string,
      subject: typeof e.subject === 'string' ? e.subject : '',
      sender: typeof e.sender === 'string' ? e.sender : null,
      receivedAt: typeof e.receivedAt === 'string' ? e.receivedAt : null,
      labels: Array.isArray(e.labels) ? e.labels.filter((k): k is string => typeof k === 'string') : [],
    }));
}

type Correction = { email: LabelEmail; mode: 'move' | 'remove' };

export function LabelEmails({
  label,
  labels,
  canAct,
  onCorrected,
}: {
  label: Label;
  labels: Label[];
  canAct: boolean;
  /** After a correction: the label the e-mail left, and the one it went to (null when only removed). */
  onCorrected: (from: string, to: string | null, message: string) => void;
}) {
  const t = useT(labelsTexts);
  const { lang } = useLang();
  const [emails, setEmails] = useState<LabelEmail[] | null>(null);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<Correction | null>(null);

  const load = useCallback(async () => {
    setError(null);
    const r = await labelsApi.emails(label.key);
    if (r.ok) {
      setEmails(readEmails(r.data.emails));
      setTotal(typeof r.data.total === 'number' ? r.data.total : 0);
    } else {
      setEmails([]);
      setError(r.error ?? (r.status === 0 ? t('network') : t('emailsFailed')));
    }
  }, [label.key, t]);

  useEffect(() => {
    setEmails(null);
    void load();
  }, [load]);

  const fmt = new Intl.DateTimeFormat(LANG_INFO[lang].locale, { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  const when = (s: string | null) => {
    const d = s ? new Date(s) : null;
    return d && !Number.isNaN(d.getTime()) ? fmt.format(d) : '';
  };

  return (
    <section className="label-emails" aria-label={t('emailsTitle')}>
      <div className="label-section-head">
        <h3>{t('emailsTitle')}</h3>
        {emails && !error && <span className="muted label-emails-total">{t('emailsTotal', { total })}</span>}
      </div>
      {emails === null && <Spinner />}
      {error && <div className="inline-error">{error}</div>}
      {emails && !error && emails.length === 0 && <p className="muted">{t('emailsEmpty')}</p>}
      <ul className="label-email-list">
        {emails?.map((e) => (
          <li key={e.id} className="label-email" data-email-id={e.id}>
            <div className="label-email-subject ellipsis">{e.subject || t('noSubject')}</div>
            <div className="label-email-meta muted ellipsis">
              {e.sender ?? ''} {when(e.receivedAt)}
            </div>
            {canAct && (
              <div className="label-email-actions">
                <button type="button" className="link-button" onClick={() => setOpen({ email: e, mode: 'move' })}>
                  {t('moveEmail')}
                </button>
                <button type="button" className="link-button muted" onClick={() => setOpen({ email: e, mode: 'remove' })}>
                  {t('removeEmail')}
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
      {open && (
        <CorrectionDialog
          correction={open}
          label={label}
          targets={displayOrder(labels).filter((l) => l.key !== label.key)}
          onClose={() => setOpen(null)}
          onDone={(to) => {
            const email = open.email;
            setOpen(null);
            setEmails((list) => list?.filter((x) => x.id !== email.id) ?? null);
            setTotal((n) => Math.max(0, n - 1));
            const target = labels.find((l) => l.key === to);
            onCorrected(label.key, to, to ? t('moved', { name: target?.name ?? to }) : t('removed', { name: label.name }));
          }}
        />
      )}
    </section>
  );
}

function CorrectionDialog({
  correction,
  label,
  targets,
  onClose,
  onDone,
}: {
  correction: Correction;
  label: Label;
  targets: Label[];
  onClose: () => void;
  onDone: (to: string | null) => void;
}) {
  const t = useT(labelsTexts);
  const move = correction.mode === 'move';
  const [target, setTarget] = useState(targets[0]?.key ?? '');
  const [reason, setReason] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async () => {
    const to = move ? target : null;
    setBusy(true);
    setError(null);
    const r = await labelsApi.correct(correction.email.id, correctionBody(correction.email.labels, label.key, to, reason));
    setBusy(false);
    if (r.ok) onDone(to);
    else setError(r.error ?? (r.status === 0 ? t('network') : t('correctionFailed')));
  };

  return (
    <Modal onClose={onClose} closable={!busy} labelledBy="correction-title" size="small">
      <div className="dialog-head">
        <h2 id="correction-title">{move ? t('moveEmail') : t('removeEmail')}</h2>
        <button type="button" className="icon-button" aria-label={t('close')} onClick={onClose} disabled={busy}>
          <X size={16} />
        </button>
      </div>
      <div className="dialog-body form-stack">
        <p className="ellipsis">{correction.email.subject || t('noSubject')}</p>
        {move && (
          <label className="field">
            <span className="field-label">{t('moveTarget')}</span>
            <select name="correctionTarget" value={target} onChange={(e) => setTarget(e.target.value)}>
              {targets.map((l) => (
                <option key={l.key} value={l.key}>
                  {l.name}
                </option>
              ))}
            </select>
          </label>
        )}
        <label className="field">
          <span className="field-label">{t('reasonTitle')}</span>
          <textarea name="reason" rows={3} value={reason} maxLength={500} onChange={(e) => setReason(e.target.value)} />
          <span className="field-hint">{t('reasonHint')}</span>
        </label>
        {error && (
          <div className="inline-error" role="alert">
            {error}
          </div>
        )}
      </div>
      <div className="dialog-actions">
        <button type="button" className="button" onClick={onClose} disabled={busy}>
          {t('cancel')}
        </button>
        <button type="button" className="button primary" onClick={submit} disabled={busy || (move && !target)}>
          {busy && <Spinner size={14} />}
          {t('submit')}
        </button>
      </div>
    </Modal>
  );
}
