// The runners that sort stored mail again with the current catalogue. The
// analysed-mail runner learns the batch size and the total from its first
// batch (each answer's "processed" is the offset the batch ended at) and sends the other offsets through three parallel workers, keeping
// failed offsets for a retry round. The untagged-mail runner follows the
// server's cursor and then waits for mail that needed AI analysis first.
// Both stop quietly once the screen that started them has gone.

import type { Answer } from '../../frame/json';

export const RELABEL_WORKERS = 3;

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The offsets after the first batch: multiples of the batch size below the total. */
export function offsetsAfter(batch: number, total: number): number[] {
  const out: number[] = [];
  if (batch <= 0) return out;
  for (let o = batch; o < total; o += batch) out.push(o);
  return out;
}

export interface RelabelProgress {
  processed: number;
  total: number;
  failed: number[];
  done: boolean;
}

export interface RelabelDeps {
  post: (offset: number) => Promise<Answer>;
  /** False once the screen has gone: later answers are ignored and no more batches are sent. */
  alive: () => boolean;
  onProgress: (p: RelabelProgress) => void;
}

/** Sends `offsets` through the workers; answers the offsets that failed. */
async function pool(offsets: number[], deps: RelabelDeps, p: RelabelProgress): Promise<void> {
  const queue = [...offsets];
  const worker = async () => {
    while (queue.length && deps.alive()) {
      const offset = queue.shift()!;
      const r = await deps.post(offset);
      if (!deps.alive()) return;
      // "processed" is where the batch ended: offset plus the mail it took.
      if (r.ok) p.processed += Math.max(0, num(r.data.processed) - offset);
      else p.failed.push(offset);
      deps.onProgress({ ...p, failed: [...p.failed] });
    }
  };
  await Promise.all(Array.from({ length: RELABEL_WORKERS }, worker));
}

/** Runs the whole re-sort from offset 0; answers its end state (null when the screen left or the first batch failed). */
export async function runRelabel(deps: RelabelDeps): Promise<RelabelProgress | { error: Answer }> {
  const first = await deps.post(0);
  if (!deps.alive()) return { processed: 0, total: 0, failed: [], done: false };
  if (!first.ok) return { error: first };
  const batch = num(first.data.processed);
  const total = num(first.data.total);
  const p: RelabelProgress = { processed: batch, total, failed: [], done: false };
  deps.onProgress({ ...p });
  // A first batch that processed nothing has nothing after it to find.
  if (batch > 0) await pool(offsetsAfter(batch, total), deps, p);
  p.done = p.failed.length === 0;
  if (deps.alive()) deps.onProgress({ ...p, failed: [...p.failed] });
  return p;
}

/** One retry round of the failed offsets of an earlier run. */
export async function retryRelabel(deps: RelabelDeps, before: RelabelProgress): Promise<RelabelProgress> {
  const p: RelabelProgress = { ...before, failed: [], done: false };
  await pool(before.failed, deps, p);
  p.done = p.failed.length === 0;
  if (deps.alive()) deps.onProgress({ ...p, failed: [...p.failed] });
  return p;
}

export const STATUS_BATCH = 200;
export const STATUS_EVERY_MS = 5_000;
export const STATUS_FOR_MS = 10 * 60_000;

export interface UntaggedSum {
  updated: number;
  labeled: number;
  unmatched: number;
  failed: number;
  pending: number;
  skipped: number;
}

export interface UntaggedDeps {
  post: (cursor: unknown) => Promise<Answer>;
  status: (ids: string[]) => Promise<Answer>;
  alive: () => boolean;
  sleep: (ms: number) => Promise<void>;
  now: () => number;
  onProgress: (processed: number, waiting: number) => void;
}

export type UntaggedEnd = { kind: 'done'; sum: UntaggedSum } | { kind: 'stuck' } | { kind: 'error'; answer: Answer } | { kind: 'left' };

const ids = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** Sorts untagged mail: cursor batches until done, then the status of mail that waited for AI analysis. */
export async function runUntagged(deps: UntaggedDeps): Promise<UntaggedEnd> {
  const sum: UntaggedSum = { updated: 0, labeled: 0, unmatched: 0, failed: 0, pending: 0, skipped: 0 };
  let cursor: unknown = null;
  let processed = 0;
  const waiting = new Set<string>();
  for (;;) {
    const r = await deps.post(cursor);
    if (!deps.alive()) return { kind: 'left' };
    if (!r.ok) return { kind: 'error', answer: r };
    const d = r.data;
    processed += num(d.processed);
    sum.updated += num(d.updated);
    sum.unmatched += num(d.unmatched);
    sum.skipped += num(d.skipped);
    for (const id of ids(d.waitIds)) waiting.add(id);
    deps.onProgress(processed, waiting.size);
    if (d.done === true) break;
    const same = JSON.stringify(d.nextCursor ?? null) === JSON.stringify(cursor);
    if (num(d.processed) === 0 || same) return { kind: 'stuck' };
    cursor = d.nextCursor ?? null;
  }
  const until = deps.now() + STATUS_FOR_MS;
  while (waiting.size && deps.now() < until) {
    await deps.sleep(STATUS_EVERY_MS);
    if (!deps.alive()) return { kind: 'left' };
    const list = [...waiting];
    for (let i = 0; i < list.length; i += STATUS_BATCH) {
      const r = await deps.status(list.slice(i, i + STATUS_BATCH));
      if (!deps.alive()) return { kind: 'left' };
      if (!r.ok) continue;
      const pendingIds = new Set(ids(r.data.pendingIds));
      sum.labeled += num(r.data.labeled);
      sum.unmatched += num(r.data.unmatched);
      sum.failed += num(r.data.failed);
      for (const id of list.slice(i, i + STATUS_BATCH)) if (!pendingIds.has(id)) waiting.delete(id);
    }
    deps.onProgress(processed, waiting.size);
  }
  sum.pending = waiting.size;
  return { kind: 'done', sum };
}

/** The parts of the summary that are not zero, in the order the summary names them. */
export function summaryParts(sum: UntaggedSum): (keyof UntaggedSum)[] {
  return (['updated', 'labeled', 'unmatched', 'failed', 'pending', 'skipped'] as const).filter((k) => sum[k] > 0);
}
