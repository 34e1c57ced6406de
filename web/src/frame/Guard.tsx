// The guard around every screen but sign-in: loads the desktop shell (the
// desktop's cached copy first, then the fresh one and its extras), applies the
// redirects, and renders the layout with the shared hosts.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Navigate, Outlet, useLocation } from 'react-router';
import { AboutHost, UpdateBlock } from '../about/About';
import { ShellStateContext } from '../layout/context';
import { Layout } from '../layout/Layout';
import { guardRedirect, shellContext } from '../layout/model';
import { shellTexts } from '../texts/shell';
import { ConfirmHost } from '../widgets/confirm';
import { useStableNavigate } from '../widgets/nav';
import { ToastHost } from '../widgets/toast';
import { LoadingView, ScreenBoundary } from '../widgets/views';
import { pageCache } from './boot';
import { invoke, invokeQuietly, listen } from './bridge';
import { onPage } from './events';
import { useLang, useT } from './i18n';
import { readJsonObject, textOr } from './json';
import { sameSet } from './sets';
import { EMPTY_SHELL, readShell, Shell } from './shell';

function NavBridge() {
  const { lang } = useLang();
  const navigate = useStableNavigate();
  useEffect(() => {
    invokeQuietly('tray_set_lang', { lang });
  }, [lang]);
  useEffect(() => {
    const off = listen('tidepost:navigate', (payload) => {
      const path = (payload as { path?: unknown } | null)?.path;
      if (typeof path === 'string' && path.startsWith('/')) navigate(path);
    });
    invoke<unknown>('take_pending_link')
      .then((v) => {
        if (typeof v === 'string' && v.startsWith('/')) navigate(v);
      })
      .catch(() => {});
    return () => {
      invokeQuietly('link_shell_gone');
      off();
    };
  }, [navigate]);
  return null;
}

export function Guard() {
  const [shell, setShell] = useState<Shell | null>(null);
  const [error, setError] = useState<string | null>(null);
  const shownRef = useRef<Shell | null>(null);
  const loadNo = useRef(0);
  const otherShown = useRef(false);
  const location = useLocation();
  const tShell = useT(shellTexts);

  const show = useCallback((s: Shell) => {
    shownRef.current = s;
    setShell(s);
  }, []);

  // The desktop's cached copy is shown while the fresh shell is on its way when
  // it is of another space than the one shown. The first load waits for it
  // before asking for the fresh shell; later loads (space switch, language)
  // ask for both at once.
  const load = useCallback(async (first = false) => {
    const n = ++loadNo.current;
    let freshApplied = false;
    const cached = fetch('/api/desktop/shell?cached=1')
      .then(async (res) => {
        if (!res.ok || n !== loadNo.current || freshApplied) return;
        const copy = readShell(await readJsonObject(res));
        if (copy.activeTeamId !== shownRef.current?.activeTeamId) show(copy);
      })
      .catch(() => {});
    if (first) {
      await cached;
      if (n !== loadNo.current) return;
    }
    try {
      const res = await fetch('/api/desktop/shell');
      const body = await readJsonObject(res);
      if (!res.ok) throw new Error(textOr(body.error, `HTTP ${res.status}`));
      if (n !== loadNo.current) return;
      freshApplied = true;
      const fresh = readShell(body);
      show(fresh);
      setError(null);
      try {
        const ex = await fetch('/api/desktop/shell/extras');
        if (ex.ok && n === loadNo.current) {
          const extras = await readJsonObject(ex);
          show({ ...fresh, ...extras } as Shell);
          // The desktop builds the works summary from the enabled apps as it
          // last read them, and after a sign-in it knows none until this read:
          // works answers read before it told otherwise are read again.
          const apps = Array.isArray(extras.enabledAppIds) ? extras.enabledAppIds : [];
          if (!sameSet(fresh.enabledAppIds, apps)) pageCache.refreshGroup('works');
        }
      } catch {
        /* extras are optional */
      }
    } catch (e) {
      if (n !== loadNo.current) return;
      setError(e instanceof Error ? e.message : String(e));
      if (!shownRef.current) show(EMPTY_SHELL);
    }
  }, [show]);

  useEffect(() => {
    void load(true);
    const off = onPage('desktop:refresh', () => void load());
    return () => {
      loadNo.current++; // answers still on their way are no longer wanted
      off();
    };
  }, [load]);

  const path = location.pathname;
  if (path !== '/' && path !== '/dashboard') otherShown.current = true;

  const patchShell = useCallback((patch: Partial<Shell>) => {
    if (shownRef.current) show({ ...shownRef.current, ...patch } as Shell);
  }, [show]);

  const state = useMemo(
    () => (shell ? { shell, ctx: shellContext(shell, tShell('account.externalAccount')), patchShell } : null),
    [shell, tShell, patchShell],
  );

  if (!shell || !state) return <LoadingView />;
  const redirect = guardRedirect(path, shell, otherShown.current);
  if (redirect && redirect !== path) return <Navigate to={redirect} replace />;

  return (
    <ShellStateContext.Provider value={state}>
      <Layout error={error} onRetry={() => void load()}>
        <ScreenBoundary resetKey={path}>
          <Outlet key={`${shell.activeTenantId ?? ''}|${shell.activeTeamId ?? ''}`} />
        </ScreenBoundary>
      </Layout>
      <ConfirmHost />
      <ToastHost />
      <AboutHost />
      <UpdateBlock />
      <NavBridge />
    </ShellStateContext.Provider>
  );
}
