// One run per action key at a time (a member, a channel or a provider): a
// second press while the first runs does nothing.

import { useCallback, useRef, useState } from 'react';

export function useOnce() {
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const running = useRef(new Set<string>());
  const once = useCallback(async (key: string, fn: () => Promise<void>) => {
    if (running.current.has(key)) return;
    running.current.add(key);
    setBusy(new Set(running.current));
    try {
      await fn();
    } finally {
      running.current.delete(key);
      setBusy(new Set(running.current));
    }
  }, []);
  return { once, busy };
}
