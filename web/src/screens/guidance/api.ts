// The local API requests of the AI guidance screen. The body is read as
// text: an answer that is not JSON, a failure without "error" and a request
// that never got an answer each become the screen's own failure text.

import { shownText } from '../../frame/json';

export type Reply = { ok: true; data: Record<string, unknown>; status: number } | { ok: false; error: string; status: number; data: Record<string, unknown> };

export interface FailTexts {
  network: string;
  http: (status: number) => string;
  badJson: (status: number) => string;
}

export async function requestJson(send: () => Promise<Response>, t: FailTexts): Promise<Reply> {
  let res: Response;
  let body: string;
  try {
    res = await send();
    body = await res.text();
  } catch {
    return { ok: false, error: t.network, status: 0, data: {} };
  }
  let data: Record<string, unknown> = {};
  if (body.trim()) {
    try {
      const v = JSON.parse(body);
      if (v && typeof v === 'object' && !Array.isArray(v)) data = v;
      else throw new Error('not an object');
    } catch {
      return { ok: false, error: t.badJson(res.status), status: res.status, data: {} };
    }
  }
  if (res.ok) return { ok: true, data, status: res.status };
  return { ok: false, error: shownText(data.error) ?? t.http(res.status), status: res.status, data };
}

const post = (path: string, body: unknown) => () =>
  fetch(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });

export const guidanceApi = {
  overview: () => () => fetch('/api/ai-guidance'),
  items: (body: Record<string, unknown>) => post('/api/ai-guidance/items', body),
  rescreenCount: () => () => fetch('/api/ai-guidance/rescreen?includeCurrent=1'),
  rescreen: (keys: string[]) => post('/api/ai-guidance/rescreen', { confirm: true, keys }),
  testEmails: (q: string) => () => fetch(`/api/ai-guidance/test?q=${encodeURIComponent(q)}`),
  testRun: (body: Record<string, unknown>) => post('/api/ai-guidance/test', body),
};
