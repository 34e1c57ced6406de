// Navigation helper and analytics for screens.

import { useEffect, useMemo } from 'react';
import { useNavigate } from 'react-router';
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
