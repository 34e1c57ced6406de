// Keeps a dirty form from being left unnoticed: the window asks before it
// unloads, and clicks on in-page links to another screen are held until the
// screen's own question is answered.

import { useEffect, useRef } from 'react';

export function useLeaveGuard(dirty: boolean, ask: (go: () => void) => void, navigate: (to: string) => void): void {
  const latest = useRef({ dirty, ask, navigate });
  latest.current = { dirty, ask, navigate };

  useEffect(() => {
    const onUnload = (e: BeforeUnloadEvent) => {
      if (!latest.current.dirty) return;
      e.preventDefault();
      e.returnValue = '';
    };
    const onClick = (e: MouseEvent) => {
      if (!latest.current.dirty || e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
      const a = (e.target as Element | null)?.closest?.('a[href]') as HTMLAnchorElement | null;
      if (!a || a.target === '_blank') return;
      const url = new URL(a.href, location.href);
      if (url.origin !== location.origin || url.pathname === location.pathname || url.pathname.startsWith('/api/')) return;
      e.preventDefault();
      e.stopPropagation();
      latest.current.ask(() => latest.current.navigate(url.pathname + url.search + url.hash));
    };
    window.addEventListener('beforeunload', onUnload);
    window.addEventListener('click', onClick, true);
    return () => {
      window.removeEventListener('beforeunload', onUnload);
      window.removeEventListener('click', onClick, true);
    };
  }, []);
}
