// Keeping the list current: reloads on change events at most once per
// 500 ms, and a 10-second re-read while a mailbox connected in this session
// has neither synced nor failed (each watched for at most 10 minutes).

export const THROTTLE_MS = 500;
export const POLL_MS = 10_000;
export const WATCH_MS = 10 * 60_000;

export interface Row {
  id: string;
  status: string;
  last_synced_at: string | null;
}

/** Mailbox id → when this session connected it. */
export type Watched = Map<string, number>;

/** The watched mailboxes still waiting for their first sync; the others are dropped from `watched`. */
export function stillWaiting(watched: Watched, rows: Row[], now: number): string[] {
  for (const [id, since] of [...watched]) {
    const row = rows.find((r) => r.id === id);
    const settled = row ? !!row.last_synced_at || row.status === 'error' : false;
    if (settled || now - since >= WATCH_MS) watched.delete(id);
  }
  return [...watched.keys()];
}

/** Calls `fn` at once, and once more at the end of the window when calls came in meanwhile. */
export function throttle(fn: () => void, ms: number, timers: Pick<typeof globalThis, 'setTimeout'> = globalThis) {
  let until = 0;
  let pending = false;
  return () => {
    const now = Date.now();
    if (now >= until) {
      until = now + ms;
      fn();
      return;
    }
    if (pending) return;
    pending = true;
    timers.setTimeout(() => {
      pending = false;
      until = Date.now() + ms;
      fn();
    }, until - now);
  };
}
