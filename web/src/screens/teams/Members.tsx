// The members tab of one team: its people with their team roles (owners who
// belong automatically, auditors read-only), adding an account member,
// removal, and the team's invitations with their delivery and a resend.

import { useState } from 'react';
import { useT } from '../../frame/i18n';
import { teamsTexts } from '../../texts/teams';
import { roleKey, roleTexts } from '../../texts/roles';
import type { Answer } from '../../frame/json';
import { teamsApi } from './api';
import { addable, Ask, invitationState, people, TeamsModel } from './model';

const TEAM_ROLES = ['team_admin', 'member', 'viewer'] as const;
const INVITE_TEXT = { pending: 'invitePending', sent: 'inviteSent', failed: 'inviteFailed', expired: 'inviteExpired' } as const;

export function Members({
  model,
  teamId,
  manage,
  act,
  ask,
  onResend,
}: {
  model: TeamsModel;
  teamId: string;
  manage: boolean;
  act: (run: () => Promise<Answer>) => Promise<boolean>;
  ask: (q: Ask) => Promise<boolean>;
  onResend: (id: string, email: string) => void;
}) {
  const t = useT(teamsTexts);
  const tr = useT(roleTexts);
  const [q, setQ] = useState('');
  const [adding, setAdding] = useState(false);
  const list = people(model, teamId);
  const candidates = addable(model, teamId, q);
  const invitations = model.invitations.filter((i) => i.team_ids.includes(teamId));
  const roleName = (code: string) => {
    if (code === 'viewer' || code === 'auditor' || code === 'finance_manager') return t(`role.${code}`);
    const k = roleKey(code);
    return k ? tr(k) : code;
  };

  return (
    <div className="teams-members">
      <ul className="teams-people">
        {list.map((p) => {
          const auditor = p.accountRole === 'auditor';
          return (
            <li key={p.profile_id} className="teams-person" data-profile={p.profile_id}>
              <div className="teams-person-main">
                <span className="teams-person-name">
                  {p.name || p.email}
                  {p.automatic && <span className="badge">{t('auto')}</span>}
                </span>
                <span className="muted">{p.email}</span>
                {auditor && <span className="muted">{t('auditorNote')}</span>}
              </div>
              {p.automatic || !manage ? (
                <span className="teams-role">{roleName(p.role)}</span>
              ) : (
                <>
                  <select
                    aria-label={p.name || p.email}
                    value={p.role}
                    disabled={auditor}
                    onChange={(e) => void act(() => teamsApi.setMember(teamId, p.profile_id, e.target.value))}
                  >
                    {TEAM_ROLES.map((r) => (
                      <option key={r} value={r}>
                        {roleName(r)}
                      </option>
                    ))}
                  </select>
                  <button
                    type="button"
                    className="button small"
                    onClick={async () => {
                      if (!(await ask({ title: t('removeTitle'), text: p.name || p.email, label: t('remove'), danger: true }))) return;
                      await act(() => teamsApi.removeMember(teamId, p.profile_id));
                    }}
                  >
                    {t('remove')}
                  </button>
                </>
              )}
            </li>
          );
        })}
      </ul>
      {manage && (
        <div className="teams-add">
          {!adding ? (
            <button type="button" className="button" onClick={() => setAdding(true)}>
              {t('addMember')}
            </button>
          ) : addable(model, teamId, '').length === 0 ? (
            <p className="muted">{t('allIn')}</p>
          ) : (
            <>
              <input type="search" value={q} placeholder={t('addSearch')} aria-label={t('addSearch')} onChange={(e) => setQ(e.target.value)} />
              <ul className="teams-candidates">
                {candidates.map((c) => (
                  <li key={c.profile_id}>
                    <span>
                      {c.name || c.email} <span className="muted">{c.email}</span>
                    </span>
                    <button
                      type="button"
                      className="button small"
                      onClick={() =>
                        void act(() => teamsApi.setMember(teamId, c.profile_id, c.role === 'auditor' ? 'viewer' : 'member'))
                      }
                    >
                      {t('add')}
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
      {invitations.length > 0 && (
        <div className="teams-invitations">
          <h3>{t('invitations')}</h3>
          <ul>
            {invitations.map((i) => {
              const state = invitationState(i);
              return (
                <li key={i.id} className={`teams-invitation ${state}`} data-invitation={i.id}>
                  <span className="teams-invitation-email">{i.email}</span>
                  <span className="teams-invitation-state">{t(INVITE_TEXT[state])}</span>
                  {manage && (
                    <button type="button" className="button small" onClick={() => onResend(i.id, i.email)}>
                      {t('resend')}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </div>
  );
}
