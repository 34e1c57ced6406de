// What an inbox app may ask of the local API: its manifest lists the paths
// ("*" stands for exactly one path segment), and the request helper it is
// given refuses any other path before anything is sent.

import { fill } from '../../../frame/i18n';
import { inboxAppsTexts } from '../../../texts/inboxApps';
import type { Lang } from '../../../frame/lang';

export interface AppManifest {
  id: string;
  /** Local API paths the app may call. */
  api: readonly string[];
}

/** The path without its query and fragment. */
export function barePath(path: string): string {
  const cut = path.search(/[?#]/);
  return cut < 0 ? path : path.slice(0, cut);
}

/** Whether `path` (already bare) matches `pattern`, "*" being one non-empty segment. */
export function pathMatches(pattern: string, path: string): boolean {
  const want = pattern.split('/');
  const have = path.split('/');
  if (want.length !== have.length) return false;
  return want.every((w, i) => (w === '*' ? have[i] !== '' : w === have[i]));
}

export function allowedPath(manifest: AppManifest, path: string): boolean {
  const bare = barePath(path);
  return manifest.api.some((p) => pathMatches(p, bare));
}

export type AppAnswer = { ok: true; status: number; data: Record<string, unknown> } | { ok: false; status: number; error: string };

export interface AppRequestInit {
  method?: string;
  body?: unknown;
}

export type AppRequest = (path: string, init?: AppRequestInit) => Promise<AppAnswer>;

/** The request helper of one app: JSON in and out, no caching, only the manifest's paths. */
export function appRequest(manifest: AppManifest, lang: Lang, send: typeof fetch = (...a) => fetch(...a)): AppRequest {
  const text = inboxAppsTexts[lang];
  return async (path, init = {}) => {
    if (!allowedPath(manifest, path)) return { ok: false, status: 0, error: fill(text['request.refused'], { app: manifest.id, path: barePath(path) }) };
    let res: Response;
    try {
      res = await send(path, {
        method: init.method ?? 'GET',
        cache: 'no-store',
        headers: init.body === undefined ? undefined : { 'content-type': 'application/json' },
        body: init.body === undefined ? undefined : JSON.stringify(init.body),
      });
    } catch {
      return { ok: false, status: 0, error: fill(text['request.failed'], { status: 0 }) };
    }
    let body: unknown;
    try {
      body = await res.json();
    } catch {
      return { ok: false, status: res.status, error: fill(text['request.notJson'], { status: res.status }) };
    }
    const data = body && typeof body === 'object' && !Array.isArray(body) ? (body as Record<string, unknown>) : {};
    if (!res.ok) {
      const message = typeof data.error === 'string' && data.error ? data.error : typeof data.message === 'string' && data.message ? data.message : null;
      return { ok: false, status: res.status, error: message ?? fill(text['request.failed'], { status: res.status }) };
    }
    return { ok: true, status: res.status, data };
  };
}
