// Layout behaviours without markup: narrow-window detection, the sign-in
// keep-alive, pending invitations, space switching and the setup progress.

import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useStableNavigate } from '../widgets/nav';
import { emitPage, onPage } from '../frame/events';
import { readJsonObject, sendJson, textOr } from '../frame/json';
import { safeNext } from '../frame/safeNext';
import { asProgress, Progress, PROGRESS_EVENT, readOnboarding } from '../onboarding/reader';

export const NARROW_QUERY = '(max-width: 719px)';

/** Whether the window matches the media query, kept up as it changes. */
export function useMedia(query: string): boolean {
  return useSyncExternalStore(
    (cb) => {
      const mq = window.matchMedia(query);
      mq.addEventListener('change', cb);
      return () => mq.removeEventListener('change', cb);
    },
    () => window.matchMedia(query).matches,
  );
}

export function useNarrow(): boolean {
  return useMedia(NARROW_QUERY);
}

export const KEEP_ALIVE_MS = 300_000;

/** Keeps the sign-in alive; a 401 sends the user to sign-in with the way back. */
export function useKeepAlive(): void {
  const navigate = useStableNavigate();
  const running = useRef(false);
  useEffect(() => {
    const refresh = async () => {
      if (running.current) return;
      running.current = true;
      try {
        const res = await fetch('/api/cairn-sso/refresh', { method: 'POST' });
        if (res.status === 401) {
          const next = safeNext(location.pathname + location.search);
          navigate(next ? `/login?next=${encodeURIComponent(next)}` : '/login', { replace: true });
        }
      } catch {
        /* offline: the next turn tries again */
      } finally {
        running.current = false;
      }
    };
    void refresh();
    const timer = setInterval(refresh, KEEP_ALIVE_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') void refresh();
    };
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('online', refresh);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('online', refresh);
    };
  }, [navigate]);
}

export interface Invitation {
  id: string;
  organizationName: string;
  role: string;
  teams?: string[];
}

export const DISMISSED_KEY = 'morvane_dismissed_invitations';
export const DISMISSED_KEEP = 50;

export function readDismissed(): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(DISMISSED_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

/** Adds an id to the dismissed list, keeping the last 50. */
export function addDismissed(list: readonly string[], id: string): string[] {
  return [...list.filter((x) => x !== id), id].slice(-DISMISSED_KEEP);
}

let invitations: Invitation[] = [];
const invitationSubs = new Set<() => void>();
let invitationsLoading: Promise<void> | null = null;

export function reloadInvitations(): Promise<void> {
  if (invitationsLoading) return invitationsLoading;
  invitationsLoading = (async () => {
    try {
      const res = await fetch('/api/invitations');
      if (!res.ok) return;
      const body = await res.json();
      invitations = Array.isArray(body?.invitations) ? body.invitations : [];
      for (const fn of invitationSubs) fn();
    } catch {
      /* keep what was shown */
    }
  })().finally(() => {
    invitationsLoading = null;
  });
  return invitationsLoading;
}

export function useInvitations(): Invitation[] {
  const list = useSyncExternalStore(
    (cb) => {
      invitationSubs.add(cb);
      return () => invitationSubs.delete(cb);
    },
    () => invitations,
  );
  useEffect(() => onPage('tidepost:space-extras-changed', () => void reloadInvitations()), []);
  return list;
}

/** Accepts an invitation; answers an error text or null after moving the page on. */
export async function acceptInvitation(id: string, fallback: string): Promise<string | null> {
  try {
    const res = await sendJson('/api/invitations/accept', { invitationId: id });
    const body = await readJsonObject(res);
    if (res.ok && body.success !== false) {
      location.assign(typeof body.redirect === 'string' && body.redirect ? body.redirect : '/inbox');
      return null;
    }
    return textOr(body.error, fallback);
  } catch {
    return fallback;
  }
}

/** Switches the active space; answers whether it worked. */
export function useSpaceSwitch(activeId: string | null) {
  const navigate = useNavigate();
  const [switching, setSwitching] = useState(false);
  const [failed, setFailed] = useState(false);
  const switchTo = useCallback(
    async (spaceId: string): Promise<boolean> => {
      if (spaceId === activeId) return true;
      if (switching) return false;
      setSwitching(true);
      setFailed(false);
      try {
        const res = await sendJson('/api/context/space', { spaceId });
        if (!res.ok) {
          setFailed(true);
          return false;
        }
        navigate('/dashboard');
        emitPage('desktop:refresh');
        return true;
      } catch {
        setFailed(true);
        return false;
      } finally {
        setSwitching(false);
      }
    },
    [activeId, switching, navigate],
  );
  return { switchTo, switching, failed };
}

export const ONBOARDING_POLL_MS = 15_000;

/** The setup progress for the layout's card, re-read while there is progress (not on the guide itself). */
export function useOnboardingProgress(): Progress | null {
  const [progress, setProgress] = useState<Progress | null>(null);
  const location = useLocation();
  const onGuide = location.pathname === '/onboarding' || location.pathname.startsWith('/onboarding/');
  useEffect(() => onPage<unknown>(PROGRESS_EVENT, (p) => setProgress(asProgress(p))), []);
  useEffect(() => {
    if (!onGuide) void readOnboarding();
  }, [onGuide]);
  useEffect(() => {
    if (onGuide || !progress) return;
    const timer = setInterval(() => void readOnboarding(), ONBOARDING_POLL_MS);
    const onFocus = () => void readOnboarding();
    window.addEventListener('focus', onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [onGuide, progress]);
  return progress;
}
