// The account menu: who is signed in, spaces (narrow windows), team creation,
// invitations, language, settings shortcuts, About and sign-out.

import { AlarmClock, ChevronDown, CreditCard, Info, Languages, LogOut, Mailbox, Plug, Plus, UserRound, Users } from 'lucide-react';
import { ReactNode, useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { openAbout } from '../about/About';
import { emitPage } from '../frame/events';
import { LANG_INFO } from '../frame/lang';
import { useLang, useT } from '../frame/i18n';
import { roleKey, roleTexts } from '../texts/roles';
import { activeSpace, Shell } from '../frame/shell';
import { shellTexts } from '../texts/shell';
import { useDismiss } from '../widgets/dismiss';
import { useShellState } from './context';
import { ProfileDialog } from './dialogs';
import { acceptInvitation, reloadInvitations, useInvitations } from './hooks';
import { Avatar, SpaceList, userName } from './Spaces';

function MenuLink({ to, icon, children, onDone }: { to: string; icon: ReactNode; children: ReactNode; onDone: () => void }) {
  return (
    <Link role="menuitem" className="menu-item" to={to} onClick={onDone}>
      {icon}
      <span className="menu-item-text">{children}</span>
    </Link>
  );
}

export function AccountMenu({
  compact,
  onSwitch,
  switching,
  switchFailed,
}: {
  compact: boolean;
  onSwitch: (id: string) => Promise<boolean>;
  switching: boolean;
  switchFailed: boolean;
}) {
  const t = useT(shellTexts);
  const tr = useT(roleTexts);
  const { lang, setLang } = useLang();
  const { shell, patchShell } = useShellState();
  const [open, setOpen] = useState(false);
  const [profileOpen, setProfileOpen] = useState(false);
  const [joinError, setJoinError] = useState<string | null>(null);
  const [joining, setJoining] = useState<string | null>(null);
  const invitations = useInvitations();
  const box = useRef<HTMLDivElement>(null);

  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, box, close);
  useEffect(() => {
    if (open) void reloadInvitations();
  }, [open]);

  const name = userName(shell, t('account.fallbackName'));
  const email = shell.user.email || shell.accountEmails[0] || '';
  const active = activeSpace(shell);
  const personalSpace = shell.spaces.find((s) => s.relationship === 'personal') ?? null;
  const isPersonal = active?.relationship === 'personal';
  const manages = shell.canManageTenant || shell.canManageTeam;
  const showTeams =
    active?.relationship === 'created' ||
    (active?.relationship === 'joined' && shell.canManageTeam) ||
    (isPersonal && shell.canManageTenant);

  const createTeam = async () => {
    close();
    if (personalSpace && shell.activeTeamId !== personalSpace.id) {
      if (!(await onSwitch(personalSpace.id))) return;
    }
    emitPage('team:create');
  };

  const join = async (id: string) => {
    setJoining(id);
    setJoinError(null);
    const err = await acceptInvitation(id, t('account.joinFailed'));
    setJoining(null);
    if (err) setJoinError(err);
  };

  return (
    <div className="popover-anchor account" ref={box}>
      <button
        type="button"
        className={compact ? 'account-button compact' : 'account-button'}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={t('account.menu')}
        onClick={() => setOpen((v) => !v)}
      >
        <Avatar image={shell.user.image} name={name} size={compact ? 28 : 30} />
        {!compact && (
          <>
            <span className="account-name">{name}</span>
            <ChevronDown size={14} />
          </>
        )}
      </button>
      {open && (
        <div className={compact ? 'popover menu compact' : 'popover menu'} role="menu">
          <div className="menu-header">
            <Avatar image={shell.user.image} name={name} size={40} />
            <div className="menu-header-text">
              <div className="menu-header-name">
                <strong>{name}</strong>
                <button
                  type="button"
                  className="link-button"
                  onClick={() => {
                    close();
                    setProfileOpen(true);
                  }}
                >
                  <UserRound size={13} /> {t('account.myInfo')}
                </button>
              </div>
              {email && <div className="muted ellipsis">{email}</div>}
            </div>
          </div>
          {switchFailed && <div className="form-error small">{t('space.switchFailed')}</div>}

          {compact && shell.spaces.length > 0 && (
            <SpaceList shell={shell} switching={switching} onSwitch={(id) => void onSwitch(id).then((ok) => ok && close())} />
          )}

          {shell.canCreateTeams && personalSpace && (
            <div className="menu-section">
              <button type="button" role="menuitem" className="menu-item" onClick={() => void createTeam()}>
                <Plus size={16} />
                <span className="menu-item-text">{t('account.createTeam')}</span>
              </button>
            </div>
          )}

          {invitations.length > 0 && (
            <div className="menu-section">
              <div className="menu-heading">{t('account.invitations')}</div>
              {invitations.map((inv) => (
                <div key={inv.id} className="menu-invitation">
                  <div className="menu-item-text">
                    <div>{inv.organizationName}</div>
                    <div className="muted small">{roleKey(inv.role) ? tr(roleKey(inv.role)!) : inv.role}</div>
                  </div>
                  <button type="button" className="button small primary" disabled={joining !== null} onClick={() => void join(inv.id)}>
                    {t('account.join')}
                  </button>
                </div>
              ))}
              {joinError && <div className="form-error small">{joinError}</div>}
            </div>
          )}

          <div className="menu-section">
            <div className="menu-row">
              <Languages size={16} />
              <span className="menu-item-text">{t('account.language')}</span>
              <span className="segmented small">
                {(['zh', 'en'] as const).map((l) => (
                  <button
                    key={l}
                    type="button"
                    className={l === lang ? 'chip active' : 'chip'}
                    aria-pressed={l === lang}
                    onClick={() => {
                      if (l === lang) return;
                      setLang(l);
                      emitPage('desktop:refresh');
                    }}
                  >
                    {LANG_INFO[l].label}
                  </button>
                ))}
              </span>
            </div>
          </div>

          <div className="menu-section">
            {isPersonal && manages && (
              <MenuLink to="/mailboxes" icon={<Mailbox size={16} />} onDone={close}>
                {t('account.mailboxes')}
              </MenuLink>
            )}
            {shell.canManageTeam && (
              <MenuLink to="/integrations" icon={<Plug size={16} />} onDone={close}>
                {t('account.integrations')}
              </MenuLink>
            )}
            {showTeams && (
              <MenuLink to="/teams" icon={<Users size={16} />} onDone={close}>
                {t('account.teams')}
              </MenuLink>
            )}
            <MenuLink to="/reminders" icon={<AlarmClock size={16} />} onDone={close}>
              {t('account.reminders')}
            </MenuLink>
            {/* billing belongs to the owner of the active space's account: nobody else is offered it */}
            {personalSpace && shell.canManageBilling && (
              <MenuLink to="/billing" icon={<CreditCard size={16} />} onDone={close}>
                {t('account.billing')}
              </MenuLink>
            )}
            <button
              type="button"
              role="menuitem"
              className="menu-item"
              onClick={() => {
                close();
                openAbout();
              }}
            >
              <Info size={16} />
              <span className="menu-item-text">{t('account.about')}</span>
            </button>
          </div>

          <form className="menu-section" action="/api/cairn-sso/logout" method="post">
            <button type="submit" role="menuitem" className="menu-item">
              <LogOut size={16} />
              <span className="menu-item-text">{t('account.signOut')}</span>
            </button>
          </form>
        </div>
      )}
      {profileOpen && (
        <ProfileDialog
          onClose={() => setProfileOpen(false)}
          onSaved={(displayName) => patchShell({ user: { ...shell.user, name: displayName } } as Partial<Shell>)}
        />
      )}
    </div>
  );
}
