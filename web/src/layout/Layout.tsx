// The layout around every screen: space rail and sidebar navigation on wide
// windows, a top bar and bottom tabs on narrow ones, the banners, the
// notification bell and the account menu.

import { Ellipsis, Inbox, LayoutGrid, LayoutList, Sparkles, WandSparkles, Blocks } from 'lucide-react';
import { ReactNode, useEffect, useMemo, useRef, useState } from 'react';
import { Link, useLocation } from 'react-router';
import logo from '../assets/128x128@2x.png';
import { emitPage, onPage } from '../frame/events';
import { useLang, useT } from '../frame/i18n';
import { isPendingScreen } from '../frame/pending';
import { activeSpace } from '../frame/shell';
import { UpdateBanner } from '../about/About';
import { aboutTexts } from '../texts/about';
import { shellTexts } from '../texts/shell';
import { ErrorBanner } from '../widgets/views';
import { AccountMenu } from './AccountMenu';
import { AppOffView, InvitationBanner, OnboardingCard, StateBanner } from './Banners';
import { useShellState } from './context';
import { TeamCreateDialog } from './dialogs';
import { reloadInvitations, useKeepAlive, useNarrow, useOnboardingProgress, useSpaceSwitch } from './hooks';
import { badgeText, currentHref, NavIcon, NavItem, navItems, switchedOffApp } from './model';
import { NotificationCenter } from './Notifications';
import { hasOtherSpaces, SpaceRail, TeamMark } from './Spaces';

const ICONS: Record<NavIcon, ReactNode> = {
  dashboard: <LayoutList size={18} />,
  inbox: <Inbox size={18} />,
  apps: <LayoutGrid size={18} />,
  tidy: <WandSparkles size={18} />,
  guidance: <Sparkles size={18} />,
  app: <Blocks size={18} />,
};

const MAX_TABS = 5;

function NavLinkItem({ item, current, tab }: { item: NavItem; current: boolean; tab?: boolean }) {
  return (
    <Link
      to={item.href}
      className={`${tab ? 'tab' : 'nav-item'}${current ? ' current' : ''}`}
      aria-current={current ? 'page' : undefined}
      onClick={() => {
        if (current) emitPage('nav:reselect', item.href);
      }}
    >
      <span className="nav-icon">
        {ICONS[item.icon]}
        {tab && item.badge ? <span className="count-badge">{badgeText(item.badge)}</span> : null}
      </span>
      <span className="nav-label">{item.label}</span>
      {!tab && item.badge ? <span className="count-badge inline">{badgeText(item.badge)}</span> : null}
    </Link>
  );
}

export function Layout({ children, error, onRetry }: { children: ReactNode; error: string | null; onRetry: () => void }) {
  const t = useT(shellTexts);
  const tAbout = useT(aboutTexts);
  const { lang } = useLang();
  const { shell, ctx } = useShellState();
  const location = useLocation();
  const path = location.pathname;
  const narrow = useNarrow();
  const mainRef = useRef<HTMLElement>(null);
  const [moreOpen, setMoreOpen] = useState(false);
  const [teamCreate, setTeamCreate] = useState(false);
  const space = useSpaceSwitch(shell.activeTeamId);
  const progress = useOnboardingProgress();
  useKeepAlive();

  useEffect(() => {
    void reloadInvitations();
  }, []);
  useEffect(() => onPage('team:create', () => setTeamCreate(true)), []);
  useEffect(
    () =>
      onPage('nav:reselect', () => {
        const inboxScroll = document.querySelector<HTMLElement>('[data-inbox-scroll]');
        (inboxScroll ?? mainRef.current)?.scrollTo({ top: 0, behavior: 'smooth' });
      }),
    [],
  );
  useEffect(() => setMoreOpen(false), [path]);

  const items = useMemo(
    () =>
      navItems(
        shell,
        ctx,
        {
          dashboard: t('nav.dashboard'),
          inbox: t('nav.inbox'),
          apps: t('nav.apps'),
          mailTidy: t('nav.mailTidy'),
          aiGuidance: t('nav.aiGuidance'),
        },
        lang,
      ).filter((i) => !isPendingScreen(i.href)),
    [shell, ctx, t, lang],
  );
  const current = currentHref(path, items.map((i) => i.href));
  const active = activeSpace(shell);
  const showRail = !narrow && hasOtherSpaces(shell);
  const appOff = switchedOffApp(path, ctx);
  const onGuide = path === '/onboarding' || path.startsWith('/onboarding/');
  const tabs = items.length <= MAX_TABS ? items : items.slice(0, MAX_TABS - 1);
  const overflow = items.length <= MAX_TABS ? [] : items.slice(MAX_TABS - 1);
  const sections = (['workspace', 'setup', 'tenant'] as const).map((s) => items.filter((i) => i.section === s)).filter((l) => l.length);

  const banners = (
    <>
      <UpdateBanner />
      {error && <ErrorBanner message={error} onRetry={onRetry} />}
      <InvitationBanner />
      <StateBanner shell={shell} ctx={ctx} path={path} />
    </>
  );

  const spaceTitle =
    active && active.relationship !== 'personal' ? (
      <span className="space-title">
        <TeamMark name={active.name} size={20} />
        <span className="ellipsis">{active.name}</span>
      </span>
    ) : (
      <span className="space-title">
        <img src={logo} alt="" width={22} height={22} />
        <span>{tAbout('name')}</span>
      </span>
    );

  return (
    <div className={narrow ? 'app narrow' : 'app'}>
      {showRail && <SpaceRail shell={shell} switching={space.switching} onSwitch={(id) => void space.switchTo(id)} />}
      {!narrow && (
        <aside className="sidebar">
          <div className="sidebar-head">{spaceTitle}</div>
          <nav className="nav" aria-label={t('nav.main')}>
            {sections.map((list, i) => (
              <div className="nav-section" key={i}>
                {list.map((item) => (
                  <NavLinkItem key={item.href} item={item} current={item.href === current} />
                ))}
              </div>
            ))}
          </nav>
          <div className="sidebar-foot">
            {progress && !onGuide && <OnboardingCard progress={progress} teamKind={ctx.spaceKind === 'team'} />}
            <div className="sidebar-account">
              <AccountMenu compact={false} onSwitch={space.switchTo} switching={space.switching} switchFailed={space.failed} />
              <NotificationCenter key={shell.activeTeamId ?? 'none'} />
            </div>
          </div>
        </aside>
      )}
      <div className="main-column">
        {narrow && (
          <header className="topbar">
            {spaceTitle}
            <div className="topbar-actions">
              <NotificationCenter key={shell.activeTeamId ?? 'none'} />
              <AccountMenu compact onSwitch={space.switchTo} switching={space.switching} switchFailed={space.failed} />
            </div>
          </header>
        )}
        <div className="banners">{banners}</div>
        <main className="main" ref={mainRef}>
          {narrow && progress && !onGuide && (
            <div className="narrow-card">
              <OnboardingCard progress={progress} teamKind={ctx.spaceKind === 'team'} />
            </div>
          )}
          {appOff ? <AppOffView path={path} ctx={ctx} /> : children}
        </main>
        {narrow && (
          <nav className="tabbar" aria-label={t('nav.main')}>
            {tabs.map((item) => (
              <NavLinkItem key={item.href} item={item} current={item.href === current} tab />
            ))}
            {overflow.length > 0 && (
              <div className="popover-anchor tab-more">
                <button
                  type="button"
                  className={overflow.some((i) => i.href === current) ? 'tab current' : 'tab'}
                  aria-expanded={moreOpen}
                  onClick={() => setMoreOpen((v) => !v)}
                >
                  <span className="nav-icon">
                    <Ellipsis size={18} />
                  </span>
                  <span className="nav-label">{t('nav.more')}</span>
                </button>
                {moreOpen && (
                  <div className="popover menu up" role="menu">
                    {overflow.map((item) => (
                      <NavLinkItem key={item.href} item={item} current={item.href === current} />
                    ))}
                  </div>
                )}
              </div>
            )}
          </nav>
        )}
      </div>
      {teamCreate && <TeamCreateDialog onClose={() => setTeamCreate(false)} />}
    </div>
  );
}
