// The inbox's requests to the local API, each answered as {ok, status, body}
// so that callers show the answer's error or their own text; a failed
// request (network) answers ok false with an empty body.

import { STALE_HEADER } from '../../cache/pageCache';
import { readJsonObject, sendJson, textOr } from '../../frame/json';

export interface Answer {
  ok: boolean;
  status: number;
  body: Record<string, unknown>;
  /** Whether the answer was JSON at all. */
  json: boolean;
  /** Given from the page cache's store while a fresh read is on its way. */
  stale?: boolean;
}

async function answer(res: Promise<Response>): Promise<Answer> {
  let r: Response;
  try {
    r = await res;
  } catch {
    return { ok: false, status: 0, body: {}, json: false };
  }
  const json = (r.headers.get('content-type') ?? '').includes('json');
  return { ok: r.ok, status: r.status, body: await readJsonObject(r), json, stale: r.headers.get(STALE_HEADER) === '1' };
}

export function errorOf(a: Answer, fallback: string): string {
  return textOr(a.body.error, fallback);
}

export const getJson = (path: string, signal?: AbortSignal) => answer(fetch(path, { signal }));
export const postJson = (path: string, body: unknown, method = 'POST') => answer(sendJson(path, body, method));

export type HandlingAction = 'triage' | 'reopen' | 'no_action' | 'done';
export const MOVE_TARGETS: HandlingAction[] = ['triage', 'reopen', 'no_action', 'done'];

export const changeState = (id: string, action: HandlingAction) => postJson(`/api/emails/${encodeURIComponent(id)}/state`, { action });
export const batchState = (body: Record<string, unknown>) => postJson('/api/emails/batch-state', body);
export const markRead = (id: string, isRead: boolean) => postJson('/api/emails', { id, isRead }, 'PATCH');
export const deleteEmail = (id: string) => answer(fetch(`/api/emails/${encodeURIComponent(id)}`, { method: 'DELETE' }));
export const restoreEmail = (id: string, moveTo?: HandlingAction) =>
  postJson(`/api/emails/${encodeURIComponent(id)}/restore`, moveTo ? { moveTo } : {});
export const purgeEmail = (id: string) => answer(fetch(`/api/emails/${encodeURIComponent(id)}/purge`, { method: 'POST' }));
export const readAll = (mailboxId: string) => postJson('/api/inbox/read-all', mailboxId ? { mailboxId } : {});

/** The state an e-mail lands in after a handling action (the tab it moves to). */
export function stateAfter(action: HandlingAction): string {
  return { triage: 'triaging', reopen: 'open', no_action: 'no_action', done: 'done' }[action];
}

/** The handling action that moves an e-mail into the state it is in, for the "move to" menus. */
export function actionForState(state: string | null): HandlingAction | null {
  if (state === 'triaging') return 'triage';
  if (state === 'open' || state === 'snoozed') return 'reopen';
  if (state === 'no_action') return 'no_action';
  if (state === 'done') return 'done';
  return null;
}
