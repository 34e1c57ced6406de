// Spaces: the rail of space buttons on wide windows and the space list of the
// account menu on narrow ones, with the avatars they share.

import { Fragment } from 'react';
import { useT } from '../frame/i18n';
import type { Shell, Space } from '../frame/shell';
import { shellTexts } from '../texts/shell';
import { teamsTexts } from '../texts/teams';
import { railSpaces, teamColour, teamInitials } from './model';

export function Avatar({ image, name, size = 28 }: { image?: string | null; name: string; size?: number }) {
  const initial = [...(name.trim() || '?')][0].toUpperCase();
  return image ? (
    <img className="avatar" src={image} alt="" width={size} height={size} />
  ) : (
    <span className="avatar avatar-initial" style={{ width: size, height: size, fontSize: size * 0.45 }} aria-hidden="true">
      {initial}
    </span>
  );
}

export function TeamMark({ name, size = 36 }: { name: string; size?: number }) {
  const initials = teamInitials(name);
  const scale = initials.length === 1 ? 0.5 : initials.length === 2 ? 0.4 : 0.32;
  return (
    <span
      className={`team-mark colour-${teamColour(name)}`}
      style={{ width: size, height: size, fontSize: Math.round(size * scale) }}
      aria-hidden="true"
    >
      {initials}
    </span>
  );
}

export function userName(shell: Shell, fallback: string): string {
  return shell.user.name || shell.accountEmails[0] || shell.user.email || fallback;
}

function useTooltip() {
  const t = useT(shellTexts);
  const tt = useT(teamsTexts);
  return (s: Space): string => {
    if (s.relationship === 'personal') return t('space.mine');
    const parts: string[] = [];
    if (s.relationship === 'joined') {
      parts.push(s.ownerName ? t('space.teamOf', { owner: s.ownerName, team: s.name }) : s.name);
      if (s.ownerEmail) parts.push(s.ownerEmail);
    } else parts.push(s.name);
    const type = s.teamType ?? '';
    if (['general', 'finance', 'development', 'operations', 'sales', 'other'].includes(type)) {
      parts.push(tt(`type.${type}` as 'type.general'));
    }
    return parts.join(' · ');
  };
}

export function hasOtherSpaces(shell: Shell): boolean {
  return shell.spaces.some((s) => s.relationship !== 'personal');
}

export function SpaceRail({
  shell,
  onSwitch,
  switching,
}: {
  shell: Shell;
  onSwitch: (id: string) => void;
  switching: boolean;
}) {
  const t = useT(shellTexts);
  const tooltip = useTooltip();
  const { personal, created, joined } = railSpaces(shell.spaces);
  const button = (s: Space, content: React.ReactNode) => {
    const active = s.id === shell.activeTeamId;
    return (
      <button
        key={s.id}
        type="button"
        className={active ? 'rail-space active' : 'rail-space'}
        title={tooltip(s)}
        aria-label={tooltip(s)}
        aria-current={active ? 'true' : undefined}
        disabled={switching && !active}
        onClick={() => !active && onSwitch(s.id)}
      >
        {content}
      </button>
    );
  };
  return (
    <nav className="space-rail" aria-label={t('space.rail')}>
      {personal &&
        button(
          personal,
          <>
            <Avatar image={shell.user.image} name={userName(shell, t('account.fallbackName'))} size={36} />
            <span className="rail-label">{t('space.mine')}</span>
          </>,
        )}
      {created.map((s) => button(s, <TeamMark name={s.name} />))}
      {joined.length > 0 && <div className="rail-divider">{t('space.external')}</div>}
      {joined.map((g) => (
        <Fragment key={`${g.organizationId}|${g.ownerEmail}`}>{g.teams.map((s) => button(s, <TeamMark name={s.name} />))}</Fragment>
      ))}
    </nav>
  );
}

/** The space list of the account menu (narrow windows). */
export function SpaceList({ shell, onSwitch, switching }: { shell: Shell; onSwitch: (id: string) => void; switching: boolean }) {
  const t = useT(shellTexts);
  const { personal, created, joined } = railSpaces(shell.spaces);
  const row = (s: Space, label: string, mark: React.ReactNode) => {
    const active = s.id === shell.activeTeamId;
    return (
      <button
        key={s.id}
        type="button"
        role="menuitemradio"
        aria-checked={active}
        className={active ? 'menu-item active' : 'menu-item'}
        disabled={switching && !active}
        onClick={() => !active && onSwitch(s.id)}
      >
        {mark}
        <span className="menu-item-text">{label}</span>
      </button>
    );
  };
  return (
    <div className="menu-section">
      <div className="menu-heading">{t('account.mySpaces')}</div>
      {personal && row(personal, t('space.mine'), <Avatar image={shell.user.image} name={userName(shell, t('account.fallbackName'))} size={22} />)}
      {created.map((s) => row(s, s.name, <TeamMark name={s.name} size={22} />))}
      {joined.map((g) => (
        <Fragment key={`${g.organizationId}|${g.ownerEmail}`}>
          <div className="menu-heading">
            {g.ownerName || t('account.externalAccount')}
            {g.ownerEmail && <span className="muted"> · {g.ownerEmail}</span>}
          </div>
          {g.teams.map((s) => row(s, s.name, <TeamMark name={s.name} size={22} />))}
        </Fragment>
      ))}
    </div>
  );
}
