// The reader's own requests read their answer as text first, so that an
// empty or non-JSON answer gets a clear message of its own.

import { textOr } from '../../frame/json';

/** The two texts an answer reading needs; every screen's table that has them fits. */
export type AnswerTexts = (key: 'emptyAnswer' | 'badAnswer', vars?: Record<string, string | number>) => string;

export type TextAnswer =
  | { ok: true; status: number; body: Record<string, unknown> }
  | { ok: false; status: number; error: string; aborted: boolean; code?: string; body?: Record<string, unknown> };

/**
 * Sends the request and reads the answer: a JSON object on success; else the
 * answer's error text, the empty-answer or not-JSON text, or `fallback`.
 */
export async function requestJson(send: () => Promise<Response>, t: AnswerTexts, fallback: string): Promise<TextAnswer> {
  let res: Response;
  let text: string;
  try {
    res = await send();
    text = await res.text();
  } catch (e) {
    const aborted = e instanceof DOMException && e.name === 'AbortError';
    return { ok: false, status: 0, error: fallback, aborted };
  }
  if (!text.trim()) return { ok: false, status: res.status, error: t('emptyAnswer'), aborted: false };
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { ok: false, status: res.status, error: t('badAnswer', { e: res.status }), aborted: false };
  }
  const body = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  if (!res.ok) {
    const code = typeof body.code === 'string' ? body.code : undefined;
    return { ok: false, status: res.status, error: textOr(body.error, fallback), aborted: false, body, ...(code ? { code } : {}) };
  }
  return { ok: true, status: res.status, body };
}
