// "/teams": the account's teams, one team's details (members or mailboxes,
// the "tab" query), creating, editing, archiving and entering teams, and
// inviting people by e-mail.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useSearchParams } from 'react-router';
import { emitPage, onPage } from '../../frame/events';
import { useT } from '../../frame/i18n';
import { Answer, textOr } from '../../frame/json';
import { useShellContext } from '../../layout/context';
import { TeamCreateDialog } from '../../layout/dialogs';
import { teamsTexts } from '../../texts/teams';
import { useNav } from '../../widgets/nav';
import { showToast } from '../../widgets/toast';
import { ConfirmDialog, ErrorBanner, LoadingView, RefusedView } from '../../widgets/views';
import { MailboxList } from '../mailboxes/MailboxList';
import { teamsApi } from './api';
import { InviteDialog } from './InviteDialog';
import { Members } from './Members';
import { Ask, awaitsDelivery, limitReached, peopleCount, readTeams, selectTeam, Team, TeamsModel } from './model';
import './teams.css';

const RELOAD_PENDING_MS = 30_000;

const TYPES = ['general', 'finance', 'development', 'operations', 'sales'] as const;

function EditForm({ team, onCancel, onSave }: { team: Team; onCancel: () => void; onSave: (v: { name: string; description: string; teamType: string }) => Promise<void> }) {
  const t = useT(teamsTexts);
  const [name, setName] = useState(team.name);
  const [description, setDescription] = useState(team.description);
  const [teamType, setTeamType] = useState(team.team_type);
  const [busy, setBusy] = useState(false);
  // "other" is offered only to a team that already has it
  const types: string[] = team.team_type === 'other' ? [...TYPES, 'other'] : [...TYPES];
  return (
    <form
      className="teams-edit form-stack"
      onSubmit={async (e) => {
        e.preventDefault();
        if (!name.trim() || busy) return;
        setBusy(true);
        await onSave({ name: name.trim(), description: description.trim(), teamType });
        setBusy(false);
      }}
    >
      <label className="field">
        <span className="field-label">{t('create.name')}</span>
        <input name="name" value={name} maxLength={60} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="field">
        <span className="field-label">{t('create.type')}</span>
        <select name="teamType" value={teamType} onChange={(e) => setTeamType(e.target.value)}>
          {types.map((x) => (
            <option key={x} value={x}>
              {t(`type.${x}` as 'type.general')}
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        <span className="field-label">{t('create.description')}</span>
        <textarea rows={2} value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <div className="teams-actions">
        <button type="button" className="button" onClick={onCancel}>
          {t('cancel')}
        </button>
        <button type="submit" className="button primary" disabled={busy || !name.trim()}>
          {t('save')}
        </button>
      </div>
    </form>
  );
}

export function TeamsScreen() {
  const t = useT(teamsTexts);
  const nav = useNav();
  const ctx = useShellContext();
  // only account administrators and team managers manage teams; anyone else
  // reaching the address is told so, and nothing is read for them
  const mayOpen = ctx.canManageTeam || ctx.canManageTenant;
  const [params, setParams] = useSearchParams();
  const tab = params.get('tab') === 'mailboxes' ? 'mailboxes' : 'members';
  const [model, setModel] = useState<TeamsModel | null>(null);
  const [failed, setFailed] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState(false);
  const [inviting, setInviting] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;
  const [question, setQuestion] = useState<(Ask & { resolve: (ok: boolean) => void }) | null>(null);
  const ask = useCallback((q: Ask) => new Promise<boolean>((resolve) => setQuestion({ ...q, resolve })), []);
  const answerQuestion = (ok: boolean) => {
    question?.resolve(ok);
    setQuestion(null);
  };

  const load = useCallback(async () => {
    const answer = await teamsApi.load();
    if (!answer.ok) {
      setFailed(true);
      return;
    }
    const m = readTeams(answer.data);
    setFailed(false);
    setModel(m);
    setSelected(selectTeam(m, selectedRef.current));
  }, []);

  useEffect(() => {
    if (!mayOpen) return;
    void load();
    return onPage('tidepost:teams-changed', () => void load());
  }, [load, mayOpen]);

  // while an invitation mail is still queued, read again 30 s after each load
  useEffect(() => {
    if (!model || !awaitsDelivery(model.invitations)) return;
    const timer = setTimeout(() => void load(), RELOAD_PENDING_MS);
    return () => clearTimeout(timer);
  }, [model, load]);

  /** Runs a change; on success reloads the list and the shell context. */
  const act = useCallback(
    async (run: () => Promise<Answer>): Promise<boolean> => {
      const answer = await run();
      if (!answer.ok || answer.data.success === false) {
        showToast({ message: answer.ok ? textOr(answer.data.error, t('failed')) : answer.error ?? t('failed'), tone: 'error' });
        return false;
      }
      await load();
      nav.refresh();
      return true;
    },
    [load, nav, t],
  );

  const chooseTab = (next: 'members' | 'mailboxes') => {
    const p = new URLSearchParams(params);
    p.set('tab', next);
    setParams(p, { replace: true });
  };

  if (!mayOpen) return <RefusedView title={t('refusedTitle')} body={t('refusedBody')} />;
  if (failed && !model) return <div className="page teams-page"><ErrorBanner message={t('result.loadFailed')} onRetry={() => void load()} /></div>;
  if (!model) return <LoadingView />;

  const team = model.teams.find((x) => x.id === selected) ?? null;
  const manage = !!team && model.manageableTeamIds.includes(team.id);
  const reached = limitReached(model);
  const isActive = !!team && team.id === model.activeTeamId;
  const teamMailboxes = team ? model.mailboxes.filter((m) => m.team_id === team.id) : [];

  const save = async (v: { name: string; description: string; teamType: string }) => {
    if (!team) return;
    const body = { teamId: team.id, ...v };
    let answer = await teamsApi.edit(body);
    if (answer.ok && answer.data.needsConfirm === true) {
      const ok = await ask({ title: t('typeTitle'), text: textOr(answer.data.error, t('typeText')), label: t('confirm') });
      if (!ok) return;
      answer = await teamsApi.edit({ ...body, confirmTypeChange: true });
    }
    if (await act(async () => answer)) {
      setEditing(false);
      showToast({ message: t('saved'), tone: 'success' });
    }
  };

  const archive = async () => {
    if (!team) return;
    const ok = await ask({ title: t('archiveTitle'), text: t('archiveText', { name: team.name }), label: t('archive'), danger: true });
    if (!ok) return;
    if (await act(() => teamsApi.archive(team.id))) showToast({ message: t('archived'), tone: 'success' });
  };

  const enter = async () => {
    if (!team) return;
    const answer = await teamsApi.enter(team.id);
    if (!answer.ok) {
      showToast({ message: t('enterFailed'), tone: 'error' });
      return;
    }
    window.location.reload();
  };

  const resend = async (id: string, email: string) => {
    if (await act(() => teamsApi.resend(id))) showToast({ message: t('resent', { email }), tone: 'success' });
  };

  return (
    <div className="page teams-page">
      <div className="teams-head">
        <h1 className="page-title">{t('title')}</h1>
        {model.canCreateTeams && (
          <div className="teams-create">
            <button type="button" className="button primary" disabled={!!reached} onClick={() => setCreating(true)}>
              {t('newTeam')}
            </button>
            {reached && (
              <span className="teams-limit" role="note">
                {t('limitNote', reached)}
                {t('limitFull')}
              </span>
            )}
          </div>
        )}
      </div>
      {failed && <ErrorBanner message={t('result.loadFailed')} onRetry={() => void load()} />}
      {note && <div className="banner banner-info">{note}</div>}
      {model.teams.length === 0 ? (
        <p className="teams-none">{t('none')}</p>
      ) : (
        <div className="teams-layout">
          <ul className="teams-list" role="listbox" aria-label={t('title')}>
            {model.teams.map((x) => (
              <li key={x.id}>
                <button
                  type="button"
                  role="option"
                  aria-selected={x.id === selected}
                  className={x.id === selected ? 'teams-item selected' : 'teams-item'}
                  data-team={x.id}
                  onClick={() => {
                    setSelected(x.id);
                    setEditing(false);
                  }}
                >
                  <span className="teams-item-name">
                    {x.name}
                    {x.id === model.activeTeamId && <span className="badge">{t('active')}</span>}
                  </span>
                  <span className="muted">
                    {t(`type.${x.team_type}` as 'type.general')} · {t('people', { count: peopleCount(model, x.id) })}
                  </span>
                </button>
              </li>
            ))}
          </ul>
          {team && (
            <section className="teams-detail" aria-label={team.name}>
              {editing ? (
                <EditForm team={team} onCancel={() => setEditing(false)} onSave={save} />
              ) : (
                <div className="teams-detail-head">
                  <div>
                    <h2>{team.name}</h2>
                    <div className="muted">
                      {t(`type.${team.team_type}` as 'type.general')}
                      {team.description ? ` · ${team.description}` : ''}
                    </div>
                  </div>
                  <div className="teams-actions">
                    {model.enterableTeamIds.includes(team.id) && !isActive && (
                      <button type="button" className="button primary" onClick={() => void enter()}>
                        {t('enter')}
                      </button>
                    )}
                    {manage && (
                      <>
                        <button type="button" className="button" onClick={() => setInviting(true)}>
                          {t('invite')}
                        </button>
                        <button type="button" className="button" onClick={() => setEditing(true)}>
                          {t('edit')}
                        </button>
                        <button type="button" className="button danger" onClick={() => void archive()}>
                          {t('archive')}
                        </button>
                      </>
                    )}
                  </div>
                </div>
              )}
              <div className="teams-tabs" role="tablist">
                <button type="button" role="tab" aria-selected={tab === 'members'} className={tab === 'members' ? 'chip active' : 'chip'} onClick={() => chooseTab('members')}>
                  {t('tabMembers')}
                </button>
                <button type="button" role="tab" aria-selected={tab === 'mailboxes'} className={tab === 'mailboxes' ? 'chip active' : 'chip'} onClick={() => chooseTab('mailboxes')}>
                  {t('tabMailboxes')}
                </button>
              </div>
              {tab === 'members' ? (
                <Members model={model} teamId={team.id} manage={manage} act={act} ask={ask} onResend={(id, email) => void resend(id, email)} />
              ) : isActive ? (
                <div className="teams-mailboxes">
                  <button type="button" className="button" onClick={() => emitPage('tidepost:connect-mailbox')}>
                    {t('connect')}
                  </button>
                  <MailboxList compact />
                </div>
              ) : (
                <div className="teams-mailboxes">
                  {teamMailboxes.length === 0 ? (
                    <p className="muted">{t('noMailboxes')}</p>
                  ) : (
                    <ul className="teams-mailbox-list">
                      {teamMailboxes.map((m, i) => (
                        <li key={i}>
                          <span>{m.email}</span>{' '}
                          <span className="muted">{t(`mailbox.${m.status}` as 'mailbox.connected')}</span>
                        </li>
                      ))}
                    </ul>
                  )}
                  <p className="muted">{t('mailboxesHint')}</p>
                </div>
              )}
            </section>
          )}
        </div>
      )}
      {creating && (
        <TeamCreateDialog
          onClose={() => setCreating(false)}
          onCreated={(id, name) => {
            setCreating(false);
            setSelected(id);
            selectedRef.current = id;
            setNote(t('created', { name }));
            void load();
            nav.refresh();
          }}
        />
      )}
      <ConfirmDialog
        open={!!question}
        title={question?.title ?? ''}
        description={question?.text}
        confirmLabel={question?.label}
        danger={question?.danger}
        onConfirm={() => answerQuestion(true)}
        onCancel={() => answerQuestion(false)}
      />
      {inviting && team && (
        <InviteDialog
          teams={model.teams.filter((x) => model.manageableTeamIds.includes(x.id))}
          initial={team.id}
          onClose={() => setInviting(false)}
          onDone={() => {
            void load();
            nav.refresh();
          }}
        />
      )}
    </div>
  );
}
