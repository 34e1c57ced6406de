// The profile dialog (display name) and the team-creation dialog.

import { X } from 'lucide-react';
import { FormEvent, useEffect, useState } from 'react';
import { emitPage } from '../frame/events';
import { notBuilt, readJsonObject, sendJson, textOr } from '../frame/json';
import { useT } from '../frame/i18n';
import { shellTexts } from '../texts/shell';
import { teamsTexts } from '../texts/teams';
import { frameTexts } from '../texts/frame';
import { Modal } from '../widgets/modal';
import { showToast } from '../widgets/toast';
import { LoadingView, NotThereYetNote, Spinner } from '../widgets/views';

export function ProfileDialog({ onClose, onSaved }: { onClose: () => void; onSaved: (name: string) => void }) {
  const t = useT(shellTexts);
  const tf = useT(frameTexts);
  const [profile, setProfile] = useState<{ displayName: string; email: string; maxLength: number } | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [missing, setMissing] = useState(false);
  const [name, setName] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    (async () => {
      try {
        const res = await fetch('/api/me/profile', { cache: 'no-store' });
        if (notBuilt(res)) {
          setMissing(true);
          return;
        }
        const body = await readJsonObject(res);
        if (!res.ok || typeof body.displayName !== 'string') throw new Error();
        const p = {
          displayName: body.displayName,
          email: typeof body.email === 'string' ? body.email : '',
          maxLength: typeof body.maxLength === 'number' ? body.maxLength : 60,
        };
        setProfile(p);
        setName(p.displayName);
      } catch {
        setLoadError(t('profile.readFailed'));
      }
    })();
  }, [t]);

  const trimmed = name.trim();
  const canSave = !!profile && trimmed !== '' && trimmed !== profile.displayName && !saving;

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (!canSave) return;
    setSaving(true);
    setError(null);
    try {
      const res = await sendJson('/api/me/profile', { displayName: trimmed }, 'PUT');
      const body = await readJsonObject(res);
      if (!res.ok || body.success === false) throw new Error(textOr(body.error, t('profile.saveFailed')));
      const saved = typeof body.displayName === 'string' ? body.displayName : trimmed;
      setProfile((p) => (p ? { ...p, displayName: saved } : p));
      showToast({ message: t('profile.saved'), tone: 'success' });
      onSaved(saved);
      emitPage('desktop:refresh');
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : t('profile.saveFailed'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal onClose={onClose} labelledBy="profile-title" size="small">
      <form onSubmit={save}>
        <div className="dialog-head">
          <h2 id="profile-title">{t('account.myInfo')}</h2>
          <button type="button" className="icon-button" aria-label={tf('close')} onClick={onClose}>
            <X size={16} />
          </button>
        </div>
        {missing ? (
          <NotThereYetNote />
        ) : loadError ? (
          <div className="form-error">{loadError}</div>
        ) : !profile ? (
          <LoadingView />
        ) : (
          <div className="dialog-body form-stack">
            <label className="field">
              <span className="field-label">{t('profile.name')}</span>
              <input value={name} maxLength={profile.maxLength} onChange={(e) => setName(e.target.value)} autoFocus />
            </label>
            <label className="field">
              <span className="field-label">{t('profile.email')}</span>
              <input value={profile.email} readOnly disabled />
              <span className="field-hint">{t('profile.emailLocked')}</span>
            </label>
            {error && <div className="form-error">{error}</div>}
          </div>
        )}
        {!missing && (
          <div className="dialog-actions">
            <button type="submit" className="button primary" disabled={!canSave}>
              {saving && <Spinner size={14} />}
              {t('profile.save')}
            </button>
          </div>
        )}
      </form>
    </Modal>
  );
}

const NEW_TEAM_TYPES = ['general', 'finance', 'development', 'operations', 'sales'] as const;

/**
 * Creates a team. Without `onCreated` the new team is entered at once (the
 * whole page reloads into it); the teams screen passes `onCreated` and stays.
 */
export function TeamCreateDialog({ onClose, onCreated }: { onClose: () => void; onCreated?: (teamId: string, name: string) => void }) {
  const t = useT(teamsTexts);
  const tf = useT(frameTexts);
  const [state, setState] = useState<{ atLimit: boolean; limit: number | null } | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [teamType, setTeamType] = useState<(typeof NEW_TEAM_TYPES)[number]>('general');
  const [description, setDescription] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    (async () => {
      try {
        const res = await fetch('/api/teams');
        const body = await readJsonObject(res);
        if (!res.ok || typeof body.canCreateTeams !== 'boolean') throw new Error();
        const limit = typeof body.chainLimit === 'number' ? body.chainLimit : null;
        const count = Array.isArray(body.teams) ? body.teams.length : 0;
        setState({ atLimit: limit !== null && count >= limit, limit });
      } catch {
        setLoadError(t('result.loadFailed'));
      }
    })();
  }, [t]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!state || state.atLimit || !name.trim() || busy) return;
    setBusy(true);
    setError(null);
    try {
      const res = await sendJson('/api/teams', { name: name.trim(), description: description.trim(), teamType });
      const body = await readJsonObject(res);
      if (!res.ok || body.success !== true || typeof body.teamId !== 'string') {
        throw new Error(textOr(body.error, t('create.failed')));
      }
      if (onCreated) {
        onCreated(body.teamId, name.trim());
        return;
      }
      const sw = await sendJson('/api/context/space', { spaceId: body.teamId });
      if (!sw.ok) throw new Error(t('create.failed'));
      location.reload();
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : t('create.failed'));
      setBusy(false);
    }
  };

  return (
    <Modal onClose={onClose} labelledBy="team-create-title" closable={!busy}>
      <form onSubmit={submit}>
        <div className="dialog-head">
          <h2 id="team-create-title">{t('create.title')}</h2>
          <button type="button" className="icon-button" aria-label={tf('close')} onClick={onClose} disabled={busy}>
            <X size={16} />
          </button>
        </div>
        {loadError ? (
          <div className="form-error">{loadError}</div>
        ) : !state ? (
          <LoadingView />
        ) : (
          <div className="dialog-body form-stack">
            {state.atLimit && <div className="banner banner-warning">{t('create.limit', { limit: state.limit ?? 0 })}</div>}
            <label className="field">
              <span className="field-label">{t('create.name')}</span>
              <input
                required
                maxLength={60}
                value={name}
                placeholder={t('create.namePlaceholder')}
                onChange={(e) => setName(e.target.value)}
                disabled={state.atLimit}
                autoFocus
              />
            </label>
            <div className="field">
              <span className="field-label">{t('create.type')}</span>
              <div className="segmented scroll-strip">
                {NEW_TEAM_TYPES.map((type) => (
                  <button
                    key={type}
                    type="button"
                    className={type === teamType ? 'chip active' : 'chip'}
                    aria-pressed={type === teamType}
                    onClick={() => setTeamType(type)}
                    disabled={state.atLimit}
                  >
                    {t(`type.${type}`)}
                  </button>
                ))}
              </div>
            </div>
            <label className="field">
              <span className="field-label">{t('create.description')}</span>
              <textarea
                rows={3}
                value={description}
                placeholder={t('create.descriptionPlaceholder')}
                onChange={(e) => setDescription(e.target.value)}
                disabled={state.atLimit}
              />
            </label>
            {error && <div className="form-error">{error}</div>}
          </div>
        )}
        <div className="dialog-actions">
          <button type="submit" className="button primary" disabled={!state || state.atLimit || !name.trim() || busy}>
            {busy && <Spinner size={14} />}
            {busy ? t('create.creating') : t('create.submit')}
          </button>
        </div>
      </form>
    </Modal>
  );
}
