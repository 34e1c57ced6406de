// The urgency levels and nudge window: a button in the screen's header that
// opens a side panel for those who may edit them.

import { useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { onPage } from '../../frame/events';
import { useT } from '../../frame/i18n';
import { assignTexts } from '../../texts/assign';
import { Modal } from '../../widgets/modal';
import { assignApi } from './api';
import { clock, cleanLabels, DEFAULT_LEVELS, LEVEL_COLOURS, LEVELS, Levels, readLevels, TIME_ZONES } from './model';

const HOURS = Array.from({ length: 24 }, (_, h) => h);
const FIVES = Array.from({ length: 12 }, (_, i) => i * 5);

function MinutePicker({ label, value, onChange }: { label: string; value: number; onChange: (m: number) => void }) {
  const h = Math.floor(value / 60);
  const m = value % 60 - (value % 5);
  return (
    <span className="assign-time">
      <span className="field-label">{label}</span>
      <select aria-label={`${label} h`} value={h} onChange={(e) => onChange(Number(e.target.value) * 60 + m)}>
        {HOURS.map((x) => <option key={x} value={x}>{String(x).padStart(2, '0')}</option>)}
      </select>
      :
      <select aria-label={`${label} min`} value={m} onChange={(e) => onChange(h * 60 + Number(e.target.value))}>
        {FIVES.map((x) => <option key={x} value={x}>{String(x).padStart(2, '0')}</option>)}
      </select>
    </span>
  );
}

export function LevelsPanel() {
  const t = useT(assignTexts);
  const [levels, setLevels] = useState<Levels | null>(null);
  const [draft, setDraft] = useState<Levels | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const open = useRef(false);
  open.current = draft !== null;

  const load = useCallback(async () => {
    const a = await assignApi.levels();
    if (a.ok) setLevels(readLevels(a.data));
  }, []);
  useEffect(() => {
    void load();
    return onPage('tidepost:space-extras-changed', () => !open.current && void load());
  }, [load]);

  if (!levels?.canEdit) return null;
  const save = async () => {
    if (!draft) return;
    setSaving(true);
    const a = await assignApi.saveLevels({ labels: cleanLabels(draft.labels), nudge: draft.nudge });
    setSaving(false);
    if (!a.ok) {
      setError(a.status === 0 ? t('network') : (a.error ?? t('saveFailed')));
      return;
    }
    setLevels({ ...levels, labels: cleanLabels(a.data.labels ?? draft.labels), nudge: draft.nudge });
    setDraft(null);
    void load();
  };

  return (
    <>
      <button type="button" className="button" onClick={() => { setError(null); setDraft(structuredClone(levels)); }}>
        {t('levels')}
      </button>
      {draft && (
        <Modal onClose={() => setDraft(null)} labelledBy="assign-levels-title" size="medium">
          <div className="dialog-head">
            <h2 id="assign-levels-title">{t('levelsTitle')}</h2>
          </div>
          <div className="dialog-body form-stack assign-levels">
            {LEVELS.map((k) => (
              <div key={k} className="assign-level">
                <strong>{k}</strong>
                <input aria-label={`${k} ${t('levelName')}`} maxLength={8} value={draft.labels[k].name}
                  onChange={(e) => setDraft({ ...draft, labels: { ...draft.labels, [k]: { ...draft.labels[k], name: e.target.value } } })} />
                <select aria-label={`${k} ${t('levelColour')}`} value={draft.labels[k].color}
                  onChange={(e) => setDraft({ ...draft, labels: { ...draft.labels, [k]: { ...draft.labels[k], color: e.target.value } } })}>
                  {LEVEL_COLOURS.map((c) => <option key={c} value={c}>{c}</option>)}
                </select>
                <span className={`assign-dot colour-${draft.labels[k].color}`} aria-hidden="true" />
              </div>
            ))}
            <button type="button" className="link-button" onClick={() => setDraft({ ...draft, labels: structuredClone(DEFAULT_LEVELS) })}>
              {t('restoreDefaults')}
            </button>
            <h3>{t('nudge')}</h3>
            <p className="muted">{t('nudgeHint')} {clock(draft.nudge.startMinute)}–{clock(draft.nudge.endMinute)}</p>
            <label className="field">
              <span className="field-label">{t('timeZone')}</span>
              <select value={draft.nudge.timeZone} onChange={(e) => setDraft({ ...draft, nudge: { ...draft.nudge, timeZone: e.target.value } })}>
                {TIME_ZONES.map((z) => <option key={z} value={z}>{z}</option>)}
              </select>
            </label>
            <div className="assign-times">
              <MinutePicker label={t('start')} value={draft.nudge.startMinute} onChange={(m) => setDraft({ ...draft, nudge: { ...draft.nudge, startMinute: m } })} />
              <MinutePicker label={t('end')} value={draft.nudge.endMinute} onChange={(m) => setDraft({ ...draft, nudge: { ...draft.nudge, endMinute: m } })} />
            </div>
            {!levels.groupChannelConfigured && <Link to="/integrations?tab=webhooks">{t('noGroupChannel')}</Link>}
            {error && <div className="inline-error" role="alert">{error}</div>}
          </div>
          <div className="dialog-actions">
            <button type="button" className="button" onClick={() => setDraft(null)}>{t('cancel')}</button>
            <button type="button" className="button primary" disabled={saving} onClick={() => void save()}>
              {saving ? t('saving') : t('save')}
            </button>
          </div>
        </Modal>
      )}
    </>
  );
}
