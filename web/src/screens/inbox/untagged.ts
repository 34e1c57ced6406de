// The untagged bar's sorting run over the current list filter: batches by
// cursor until the server says done, then the wait for the e-mails the AI
// still has to analyse (asked every 5 seconds, 200 ids a request, for at
// most 10 minutes), and the summary of what was done.

export const STATUS_EVERY_MS = 5_000;
export const STATUS_IDS = 200;
export const WAIT_MAX_MS = 600_000;

export const SORT_PATH = '/api/onboarding/labels/relabel-untagged';
export const STATUS_PATH = '/api/onboarding/labels/relabel-untagged/status';

export interface Tally {
  processed: number;
  updated: number;
  unmatched: number;
  skipped: number;
  aiLabeled: number;
  aiUnmatched: number;
  failed: number;
  pending: number;
}

export type Progress = { phase: 'sorting' | 'waiting'; done: number; total: number };

export interface RunResult {
  tally: Tally;
  /** Where to resume when a batch failed; null when the run finished. */
  resumeAt: string | null | undefined;
  error: string | null;
}

type Post = (path: string, body: unknown) => Promise<{ ok: boolean; body: Record<string, unknown>; error: string }>;

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const ids = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function emptyTally(): Tally {
  return { processed: 0, updated: 0, unmatched: 0, skipped: 0, aiLabeled: 0, aiUnmatched: 0, failed: 0, pending: 0 };
}

export async function runUntagged(opts: {
  inbox: string;
  total: number;
  cursor: string | null;
  tally: Tally;
  post: Post;
  sleep: (ms: number) => Promise<void>;
  now: () => number;
  progress: (p: Progress) => void;
}): Promise<RunResult> {
  const tally = { ...opts.tally };
  let cursor = opts.cursor;
  const wait: string[] = [];
  for (;;) {
    const a = await opts.post(SORT_PATH, { inbox: opts.inbox, cursor });
    if (!a.ok) return { tally, resumeAt: cursor, error: a.error };
    const b = a.body;
    tally.processed += n(b.processed);
    tally.updated += n(b.updated);
    tally.unmatched += n(b.unmatched);
    tally.skipped += n(b.skipped);
    wait.push(...ids(b.waitIds));
    opts.progress({ phase: 'sorting', done: tally.processed, total: Math.max(opts.total, tally.processed) });
    if (b.done === true) break;
    const next = typeof b.nextCursor === 'string' ? b.nextCursor : null;
    if (n(b.processed) === 0 || next === cursor) return { tally, resumeAt: cursor, error: null };
    cursor = next;
  }
  let pending = [...new Set(wait)];
  const started = opts.now();
  const all = pending.length;
  while (pending.length > 0 && opts.now() - started < WAIT_MAX_MS) {
    opts.progress({ phase: 'waiting', done: all - pending.length, total: all });
    await opts.sleep(STATUS_EVERY_MS);
    const still: string[] = [];
    for (let i = 0; i < pending.length; i += STATUS_IDS) {
      const chunk = pending.slice(i, i + STATUS_IDS);
      const a = await opts.post(STATUS_PATH, { ids: chunk });
      if (!a.ok) {
        still.push(...chunk);
        continue;
      }
      tally.aiLabeled += n(a.body.labeled);
      tally.aiUnmatched += n(a.body.unmatched);
      tally.failed += n(a.body.failed);
      still.push(...ids(a.body.pendingIds));
    }
    pending = still;
  }
  tally.pending = pending.length;
  return { tally, resumeAt: undefined, error: null };
}
