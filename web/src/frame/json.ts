// Talking JSON with the local API the forgiving way screens need: sending a
// JSON body through the request wrapper, reading an answer that is not a JSON
// object as {}, and taking a text member with a fallback.

import { currentLang } from './lang';

export async function readJsonObject(res: Response): Promise<Record<string, unknown>> {
  try {
    const v = await res.json();
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

/** Sends `body` as JSON to a local API path (POST unless another method is named). */
export function sendJson(path: string, body: unknown, method = 'POST'): Promise<Response> {
  return fetch(path, { method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
}

/** Whether an answer says this desktop build has no handler for the request (the router's 501). */
export function notBuilt(res: Response): boolean {
  return res.status === 501;
}

const HAN = /\p{Script=Han}/u;

/**
 * A text of the server (an error or a notice) as this interface can show it:
 * the text, or null when there is none or when it is written in Chinese while
 * the interface is English; the screen then says it with its own text, which
 * every screen has in both languages.
 */
export function shownText(v: unknown): string | null {
  if (typeof v !== 'string' || !v) return null;
  return currentLang() === 'en' && HAN.test(v) ? null : v;
}

/** A server text member as the interface can show it (see `shownText`), else the fallback. */
export function textOr(v: unknown, fallback: string): string {
  return shownText(v) ?? fallback;
}

/** An answer as screens take it: the JSON object of a 2xx, else the "error" text (null when none; status 0 when nothing came back). */
export type Answer = { ok: true; data: Record<string, unknown>; status: number } | { ok: false; error: string | null; status: number };

export async function callJson(send: () => Promise<Response>): Promise<Answer> {
  let res: Response;
  try {
    res = await send();
  } catch {
    return { ok: false, error: null, status: 0 };
  }
  const data = await readJsonObject(res);
  if (res.ok) return { ok: true, data, status: res.status };
  return { ok: false, error: shownText(data.error), status: res.status };
}
