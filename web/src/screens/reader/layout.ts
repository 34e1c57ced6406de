// The reader's layout state: the wide layout from 1600 px, and whether its AI
// column is open, remembered in local storage and shared between windows.

import { useCallback, useSyncExternalStore } from 'react';
import { useMedia } from '../../layout/hooks';

export const WIDE_QUERY = '(min-width: 1600px)';
export const ASIDE_KEY = 'inbox.aiAside';

export function useWide(): boolean {
  return useMedia(WIDE_QUERY);
}

const changed = new Set<() => void>();

function readAside(): boolean {
  try {
    return localStorage.getItem(ASIDE_KEY) !== 'collapsed';
  } catch {
    return true;
  }
}

/** Whether the AI column is open, and the setter; another window's change arrives by the storage event. */
export function useAsideOpen(): [boolean, (open: boolean) => void] {
  const open = useSyncExternalStore((cb) => {
    const onStorage = (e: StorageEvent) => (e.key === ASIDE_KEY || e.key === null) && cb();
    window.addEventListener('storage', onStorage);
    changed.add(cb);
    return () => {
      window.removeEventListener('storage', onStorage);
      changed.delete(cb);
    };
  }, readAside);
  const set = useCallback((next: boolean) => {
    try {
      localStorage.setItem(ASIDE_KEY, next ? 'open' : 'collapsed');
    } catch {
      /* kept for this page only */
    }
    for (const cb of [...changed]) cb();
  }, []);
  return [open, set];
}
