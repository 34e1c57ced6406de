// Inviting someone by e-mail into one or more teams, and what became of it:
// added directly, or the invitation mail sent, queued or failed, with the link.

import { X } from 'lucide-react';
import { FormEvent, useState } from 'react';
import { useT } from '../../frame/i18n';
import { textOr } from '../../frame/json';
import { frameTexts } from '../../texts/frame';
import { teamsTexts } from '../../texts/teams';
import { Modal } from '../../widgets/modal';
import { Spinner } from '../../widgets/views';
import { teamsApi } from './api';
import { inviteLink, Team } from './model';

export function InviteDialog({ teams, initial, onClose, onDone }: { teams: Team[]; initial: string; onClose: () => void; onDone: () => void }) {
  const t = useT(teamsTexts);
  const tf = useT(frameTexts);
  const [email, setEmail] = useState('');
  const [name, setName] = useState('');
  const [chosen, setChosen] = useState<string[]>([initial]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<{ text: string; tone: 'ok' | 'error'; link: string | null } | null>(null);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (!email.trim()) return setError(t('inviteNeedEmail'));
    if (chosen.length === 0) return setError(t('inviteNeedTeam'));
    setBusy(true);
    setError(null);
    const answer = await teamsApi.invite(email.trim(), name.trim(), chosen);
    setBusy(false);
    if (!answer.ok || answer.data.success === false) {
      setError(answer.ok ? textOr(answer.data.error, t('inviteError')) : answer.error ?? t('inviteError'));
      return;
    }
    const d = answer.data;
    const link = d.directAdded === true ? null : inviteLink(d, window.location.origin);
    if (d.directAdded === true) setResult({ text: t('inviteAdded'), tone: 'ok', link });
    else if (typeof d.emailError === 'string' && d.emailError)
      setResult({ text: t('inviteMailFailed', { error: textOr(d.emailError, t('inviteFailed')) }), tone: 'error', link });
    else if (d.emailSent === true) setResult({ text: t('inviteSent'), tone: 'ok', link });
    else setResult({ text: t('invitePending'), tone: 'ok', link });
    onDone();
  };

  return (
    <Modal onClose={onClose} labelledBy="team-invite-title" closable={!busy}>
      <form onSubmit={submit}>
        <div className="dialog-head">
          <h2 id="team-invite-title">{t('inviteTitle')}</h2>
          <button type="button" className="icon-button" aria-label={tf('close')} onClick={onClose} disabled={busy}>
            <X size={16} />
          </button>
        </div>
        {result ? (
          <div className="dialog-body form-stack" role="status">
            <div className={result.tone === 'ok' ? 'inline-success' : 'inline-error'}>{result.text}</div>
            {result.link && (
              <label className="field">
                <span className="field-label">{t('inviteLink')}</span>
                <input readOnly value={result.link} onFocus={(e) => e.currentTarget.select()} />
              </label>
            )}
          </div>
        ) : (
          <div className="dialog-body form-stack">
            <label className="field">
              <span className="field-label">{t('inviteEmail')}</span>
              <input type="email" name="email" value={email} onChange={(e) => setEmail(e.target.value)} autoFocus />
            </label>
            <label className="field">
              <span className="field-label">{t('inviteName')}</span>
              <input name="displayName" value={name} maxLength={60} onChange={(e) => setName(e.target.value)} />
            </label>
            <fieldset className="field teams-invite-teams">
              <legend className="field-label">{t('inviteTeams')}</legend>
              {teams.map((team) => (
                <label key={team.id} className="teams-check">
                  <input
                    type="checkbox"
                    checked={chosen.includes(team.id)}
                    onChange={(e) => setChosen((c) => (e.target.checked ? [...c, team.id] : c.filter((x) => x !== team.id)))}
                  />
                  {team.name}
                </label>
              ))}
            </fieldset>
            {error && (
              <div className="form-error" role="alert">
                {error}
              </div>
            )}
          </div>
        )}
        <div className="dialog-actions">
          {result ? (
            <button type="button" className="button primary" onClick={onClose}>
              {t('done')}
            </button>
          ) : (
            <button type="submit" className="button primary" disabled={busy}>
              {busy && <Spinner size={14} />}
              {t('inviteSend')}
            </button>
          )}
        </div>
      </form>
    </Modal>
  );
}
