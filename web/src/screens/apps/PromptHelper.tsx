// The AI helper of the plug-in editor: pick a label, see the senders of its
// mail, and let AI write (or improve) the purpose from that mail; the last
// change can be undone once.

import { Sparkles } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useT } from '../../frame/i18n';
import { appsTexts } from '../../texts/apps';
import { Spinner } from '../../widgets/views';
import { readCatalogue } from '../labels/model';
import { appsApi } from './api';
import { distinctSenders, PURPOSE_MAX, readSamples, REQUIREMENT_MAX, Sample } from './model';

export function PromptHelper({ purpose, setPurpose, addSender }: { purpose: string; setPurpose: (p: string) => void; addSender: (address: string) => void }) {
  const t = useT(appsTexts);
  const [open, setOpen] = useState(false);
  const [labels, setLabels] = useState<{ key: string; name: string }[] | null>(null);
  const [labelKey, setLabelKey] = useState('');
  const [senders, setSenders] = useState<Sample[]>([]);
  const [requirement, setRequirement] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [undo, setUndo] = useState<string | null>(null);

  useEffect(() => {
    if (!open || labels) return;
    void appsApi.labels().then((a) => {
      const all = a.ok ? readCatalogue(a.data).labels.filter((l) => l.enabled) : [];
      setLabels(all.map((l) => ({ key: l.key, name: l.name })));
    });
  }, [open, labels]);

  useEffect(() => {
    setSenders([]);
    if (!labelKey) return;
    let live = true;
    void appsApi.labelSamples(labelKey).then((a) => {
      if (live && a.ok) setSenders(distinctSenders(readSamples(a.data.items)));
    });
    return () => {
      live = false;
    };
  }, [labelKey]);

  const draft = async (improve: boolean) => {
    if (!labelKey) return;
    setBusy(true);
    setError(null);
    const a = await appsApi.promptDraft(labelKey, requirement.trim(), improve ? purpose.trim() : '');
    setBusy(false);
    const prompt = a.ok && typeof a.data.prompt === 'string' ? a.data.prompt.trim() : '';
    if (!prompt) {
      setError((a.ok ? null : a.error) ?? t('helperFailed'));
      return;
    }
    setUndo(purpose);
    setPurpose([...prompt].slice(0, PURPOSE_MAX).join(''));
  };

  if (!open)
    return (
      <button type="button" className="link-button apps-helper-open" onClick={() => setOpen(true)}>
        <Sparkles size={14} /> {t('helper')}
      </button>
    );
  return (
    <div className="apps-helper">
      <div className="apps-editor-row">
        <label className="field grow">
          <span className="field-label">{t('helperLabel')}</span>
          <select name="helperLabel" value={labelKey} onChange={(e) => setLabelKey(e.target.value)}>
            <option value="">{labels ? t('helperPick') : '…'}</option>
            {(labels ?? []).map((l) => (
              <option key={l.key} value={l.key}>
                {l.name}
              </option>
            ))}
          </select>
        </label>
        <label className="field grow">
          <span className="field-label">{t('helperRequirement')}</span>
          <input name="requirement" value={requirement} maxLength={REQUIREMENT_MAX} onChange={(e) => setRequirement(e.target.value)} />
        </label>
      </div>
      {senders.length > 0 && (
        <div className="apps-helper-senders">
          <span className="muted">{t('helperSenders')}</span>
          {senders.map((s) => (
            <button key={s.id} type="button" className="chip" onClick={() => addSender(s.senderAddress)}>
              {s.senderAddress}
            </button>
          ))}
        </div>
      )}
      <div className="apps-helper-actions">
        <button type="button" className="button small" disabled={!labelKey || busy} onClick={() => void draft(false)}>
          {busy && <Spinner size={12} />}
          {t('generate')}
        </button>
        <button type="button" className="button small" disabled={!labelKey || busy || !purpose.trim()} onClick={() => void draft(true)}>
          {t('improve')}
        </button>
        {undo !== null && (
          <button
            type="button"
            className="link-button"
            onClick={() => {
              setPurpose(undo);
              setUndo(null);
            }}
          >
            {t('undo')}
          </button>
        )}
      </div>
      {error && <p className="inline-error">{error}</p>}
    </div>
  );
}
