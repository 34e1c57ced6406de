// Navigation helper and analytics for screens.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef } from 'react';
import { NavigateFunction, NavigateOptions, To, useNavigate } from 'react-router';
import { invokeQuietly } from '../frame/bridge';
import { emitPage } from '../frame/events';

export interface Nav {
  push(to: string): void;
  replace(to: string): void;
  back(): void;
  forward(): void;
  /** Asks the guard to reload the shell. */
  refresh(): void;
}

export function useNav(): Nav {
  const navigate = useNavigate();
  return useMemo(
    () => ({
      push: (to: string) => {
        navigate(to);
        emitPage('desktop:history');
      },
      replace: (to: string) => {
        navigate(to, { replace: true });
        emitPage('desktop:history');
      },
      back: () => navigate(-1),
      forward: () => navigate(1),
      refresh: () => emitPage('desktop:refresh'),
    }),
    [navigate],
  );
}

/**
 * The router's navigate function that keeps one identity for the life of the
 * component. The router makes a new one on every route change, which would
 * re-run the mount-time effects that use it (sign-in keep-alive, notification
 * reads, the deep-link hand-over) on each navigation.
 */
export function useStableNavigate(): NavigateFunction {
  const navigate = useNavigate();
  const latest = useRef(navigate);
  useLayoutEffect(() => {
    latest.current = navigate;
  }, [navigate]);
  return useCallback(
    ((to: To | number, options?: NavigateOptions) =>
      typeof to === 'number' ? latest.current(to) : latest.current(to, options)) as NavigateFunction,
    [],
  );
}

/**
 * Keeps the address's query in step with a screen's state (history replace)
 * for as long as the address shows the screen at `pathname`. The router moves
 * to another screen as a transition: until that commits, the screen it leaves
 * stays mounted and its state may still change (an answer arrives, a key is
 * pressed), and writing its address then would take the user back to it. So
 * the browser's own address is read, not the router's last committed one.
 */
export function useAddressFollow(pathname: string, search: string): void {
  const navigate = useStableNavigate();
  useEffect(() => {
    const at = window.location;
    if (at.pathname !== pathname) return;
    if (at.search.replace(/^\?/, '') !== search.replace(/^\?/, '')) navigate({ pathname, search }, { replace: true });
  }, [pathname, search, navigate]);
}

export function track(name: string, properties: unknown = null): void {
  invokeQuietly('analytics_track', { name, properties });
}

/** Records one analytics event each time the screen is shown. */
export function useAnalytics(name: string, properties: unknown = null): void {
  useEffect(() => {
    track(name, properties);
    // Once per showing: the properties of the first render count.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [name]);
}
