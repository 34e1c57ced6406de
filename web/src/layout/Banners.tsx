// Banners above the screen (state of smart categories and AI, pending
// invitation), the view of a switched-off app and the setup-progress card.

import { AlertTriangle, Ban, ChevronRight, Rocket, UserPlus } from 'lucide-react';
import { useState } from 'react';
import { Link } from 'react-router';
import { SMART_INBOX } from '../apps/catalogue';
import { useJoin, useLang, useT } from '../frame/i18n';
import type { Shell } from '../frame/shell';
import { stepTitle } from '../onboarding/OnboardingGuide';
import { Progress, percent } from '../onboarding/reader';
import { onboardingTexts } from '../texts/onboarding';
import { shellTexts } from '../texts/shell';
import { acceptInvitation, addDismissed, DISMISSED_KEY, readDismissed, useInvitations } from './hooks';
import { ShellContext, switchedOffApp } from './model';

export function StateBanner({ shell, ctx, path }: { shell: Shell; ctx: ShellContext; path: string }) {
  const t = useT(shellTexts);
  const onFeed = ['/dashboard', '/inbox'].some((p) => path === p || path.startsWith(p + '/'));
  if (!onFeed) return null;
  let title: string;
  let body: string;
  let tail: string;
  let link: { to: string; label: string } | null = null;
  if (!ctx.enabledAppIds.includes(SMART_INBOX)) {
    title = t('banner.smartOff.title');
    body = t('banner.smartOff.body');
    if (shell.canManageTenant) {
      tail = t('banner.smartOff.manager');
      link = { to: '/apps?app=smart-inbox', label: t('banner.smartOff.link') };
    } else tail = t('banner.smartOff.member');
  } else if (!shell.aiServiceReady) {
    title = t('banner.aiDown.title');
    body = t('banner.aiDown.body');
    tail = shell.canManageTenant ? t('banner.aiDown.manager') : t('banner.aiDown.member');
  } else if (!shell.aiPointsAvailable) {
    title = t('banner.noTokens.title');
    body = t('banner.noTokens.body');
    if (shell.canManageBilling) {
      tail = t('banner.noTokens.billing');
      link = { to: '/billing', label: t('banner.noTokens.link') };
    } else tail = t('banner.noTokens.member');
  } else return null;
  return (
    <div className="banner banner-warning" role="status">
      <AlertTriangle size={16} />
      <div className="banner-text">
        <strong>{title}</strong> <span>{body}</span> <span>{tail}</span>
      </div>
      {link && (
        <div className="banner-actions">
          <Link className="button small" to={link.to}>
            {link.label}
          </Link>
        </div>
      )}
    </div>
  );
}

export function InvitationBanner() {
  const t = useT(shellTexts);
  const join = useJoin();
  const list = useInvitations();
  const [dismissed, setDismissed] = useState<string[]>(readDismissed);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const inv = list.find((i) => !dismissed.includes(i.id));
  if (!inv) return null;
  const teams = Array.isArray(inv.teams) && inv.teams.length ? t('invite.teams', { teams: join(inv.teams) }) : '';
  return (
    <div className="banner banner-info" role="status">
      <UserPlus size={16} />
      <div className="banner-text">
        {t('invite.text', { org: inv.organizationName, role: inv.role })}
        {teams}
        {error && <div className="inline-error">{error}</div>}
      </div>
      <div className="banner-actions">
      <button
        type="button"
        className="button small primary"
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          setError(null);
          const err = await acceptInvitation(inv.id, t('account.joinFailed'));
          setBusy(false);
          if (err) setError(err);
        }}
      >
        {t('invite.join')}
      </button>
      <button
        type="button"
        className="button small"
        onClick={() => {
          const next = addDismissed(readDismissed(), inv.id);
          try {
            localStorage.setItem(DISMISSED_KEY, JSON.stringify(next));
          } catch {
            /* kept for this page's life only */
          }
          setDismissed(next);
        }}
      >
        {t('invite.notNow')}
      </button>
      </div>
    </div>
  );
}

export function AppOffView({ path, ctx }: { path: string; ctx: ShellContext }) {
  const t = useT(shellTexts);
  const { lang } = useLang();
  const off = switchedOffApp(path, ctx);
  if (!off) return null;
  const name = off.name[lang];
  return (
    <div className="center-view">
      <div className="empty-card">
        <Ban size={28} className="muted" />
        {off.reason === 'notUsed' ? (
          <>
            <h1>{ctx.spaceKind === 'personal' ? t('appOff.personal', { name }) : t('appOff.team', { name })}</h1>
            <Link className="button primary" to="/dashboard">
              {t('appOff.back')}
            </Link>
          </>
        ) : (
          <>
            <h1>{t('appOff.off', { name })}</h1>
            <p>{t('appOff.offBody')}</p>
            <Link className="button primary" to={`/apps?app=${encodeURIComponent(off.id)}`}>
              {t('appOff.open')}
            </Link>
          </>
        )}
      </div>
    </div>
  );
}

export function OnboardingCard({ progress, teamKind }: { progress: Progress; teamKind: boolean }) {
  const t = useT(onboardingTexts);
  const next = progress.next;
  const pct = percent(progress.done, progress.total);
  return (
    <Link className="onboarding-card" to="/onboarding">
      <div className="onboarding-card-head">
        <Rocket size={14} />
        <span>{t('cardTitle')}</span>
        <span className="muted">
          {progress.done}/{progress.total}
        </span>
      </div>
      <div className="progress-bar thin">
        <div style={{ width: `${pct}%` }} />
      </div>
      {next && (
        <div className="onboarding-card-next">
          {t('cardNext', { step: stepTitle(next, teamKind ? 'team' : 'personal', t) })}
          <ChevronRight size={14} />
        </div>
      )}
    </Link>
  );
}
