// Batch handling as the page sees it: reading the batch answer, the result
// sentence, undo in chunks of 100, and the dismissed no-rule hints kept in
// browser storage.

import type { IT } from './rows';
import { shownText } from '../../frame/json';

export const BATCH_LIMIT = 100;

export interface BatchResult {
  emailId: string;
  error: string | null;
  unchanged: boolean;
}

export interface BatchAnswer {
  succeeded: number;
  failed: number;
  results: BatchResult[];
  notice: string | null;
  undoIds: string[];
}

export function readBatch(raw: Record<string, unknown>): BatchAnswer {
  const results = (Array.isArray(raw.results) ? raw.results : [])
    .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object')
    .map((r) => ({
      emailId: typeof r.emailId === 'string' ? r.emailId : '',
      error: typeof r.error === 'string' && r.error ? r.error : null,
      unchanged: r.unchanged === true,
    }));
  const failures = results.filter((r) => r.error !== null).length;
  return {
    succeeded: typeof raw.succeeded === 'number' ? raw.succeeded : results.length - failures,
    failed: typeof raw.failed === 'number' ? raw.failed : failures,
    results,
    notice: shownText(raw.notice),
    undoIds: (Array.isArray(raw.undoIds) ? raw.undoIds : []).filter((x): x is string => typeof x === 'string'),
  };
}

/** Ids whose action really changed them (no error, not marked unchanged). */
export function changedIds(a: BatchAnswer): string[] {
  return a.results.filter((r) => r.error === null && !r.unchanged).map((r) => r.emailId);
}

export function firstError(a: BatchAnswer): string | null {
  return a.results.find((r) => r.error !== null)?.error ?? null;
}

export type Verb = 'done' | 'assign' | 'undo' | 'no_action' | 'move' | 'delete';

/** "<verb> N 封" and, when some failed, "，M 封没办成（first error）"; a ready-made notice wins. */
export function resultText(t: IT, verb: Verb, succeeded: number, failed: number, error: string | null, notice: string | null = null): string {
  if (notice) return notice;
  let s = t('result', { verb: t(`verb.${verb}`), n: succeeded });
  if (failed > 0) s += t('resultFailed', { n: failed, error: error ?? '' });
  return s;
}

export function chunks<T>(list: readonly T[], size = BATCH_LIMIT): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

/**
 * Sends the undo of a batch in chunks of 100; stops at the first failing
 * chunk. Answers how many succeeded and the error that stopped it.
 */
/**
 * The e-mails of an undo grouped by the reason each showed before the
 * change (null: none known), in first-seen order, so that each group goes
 * back with its own reason in one request.
 */
export function groupByReason(ids: readonly string[], reasonOf: (id: string) => string | null): { reason: string | null; ids: string[] }[] {
  const groups = new Map<string | null, string[]>();
  for (const id of ids) {
    const r = reasonOf(id) || null;
    const g = groups.get(r);
    if (g) g.push(id);
    else groups.set(r, [id]);
  }
  return [...groups].map(([reason, ids]) => ({ reason, ids }));
}

export async function undoInChunks(
  ids: readonly string[],
  send: (chunk: string[]) => Promise<{ ok: boolean; succeeded: number; error: string | null }>,
): Promise<{ succeeded: number; error: string | null }> {
  let succeeded = 0;
  for (const chunk of chunks(ids)) {
    const r = await send(chunk);
    if (!r.ok) return { succeeded, error: r.error };
    succeeded += r.succeeded;
  }
  return { succeeded, error: null };
}

// ---- dismissed no-rule hints ----

export const HINTS_KEY = 'inbox.noWorkflowHintDismissed';
export const HINTS_KEEP = 200;

export function readDismissedHints(storage: Pick<Storage, 'getItem'> = localStorage): string[] {
  try {
    const v = JSON.parse(storage.getItem(HINTS_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

/** The list with `key` first (newest first), at most 200 long: the oldest go. */
export function withDismissedHint(list: readonly string[], key: string): string[] {
  return [key, ...list.filter((k) => k !== key)].slice(0, HINTS_KEEP);
}

export function dismissHint(key: string, storage: Pick<Storage, 'getItem' | 'setItem'> = localStorage): string[] {
  const next = withDismissedHint(readDismissedHints(storage), key);
  try {
    storage.setItem(HINTS_KEY, JSON.stringify(next));
  } catch {
    /* storage full or off: the hint shows again next time */
  }
  return next;
}
