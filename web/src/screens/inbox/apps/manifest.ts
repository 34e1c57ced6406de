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

// Where the path lands once the browser has resolved it: an absolute path
// of this page's origin with its "." and ".." segments (also written as
// "%2e", or with backslashes) already applied, so that "/api/emails/../x"
// is checked as the "/api/x" it becomes. None for a path that is not
// absolute or that leaves the origin ("//host/…").
const pageOrigin = 'http://app.invalid';

interface Resolved {
  pathname: string;
  search: string;
}

function resolvedPath(path: string): Resolved | null {
  if (!path.startsWith('/')) return null;
  let url: URL;
  try {
    url = new URL(path, `${pageOrigin}/`);
  } catch {
    return null;
  }
  if (url.origin !== pageOrigin) return null;
  return { pathname: url.pathname, search: url.search };
}

function isDotSegment(segment: string): boolean {
  const s = segment.replace(/%2e/gi, '.');
  return s === '.' || s === '..';
}

/** Whether `path` (already bare and resolved) matches `pattern`, "*" being one non-empty segment other than "." and "..". */
export function pathMatches(pattern: string, path: string): boolean {
  const want = pattern.split('/');
  const have = path.split('/');
  if (want.length !== have.length) return false;
  return want.every((w, i) => (w === '*' ? have[i] !== '' && !isDotSegment(have[i]) : w === have[i]));
}

function allowedTarget(manifest: AppManifest, path: string): string | null {
  const resolved = resolvedPath(path);
  if (!resolved || !manifest.api.some((p) => pathMatches(p, resolved.pathname))) return null;
  return resolved.pathname + resolved.search;
}

export function allowedPath(manifest: AppManifest, path: string): boolean {
  return allowedTarget(manifest, path) !== null;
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
    // what is sent is the path as checked, never the text before it was resolved
    const target = allowedTarget(manifest, path);
    if (target === null) return { ok: false, status: 0, error: fill(text['request.refused'], { app: manifest.id, path: barePath(path) }) };
    let res: Response;
    try {
      res = await send(target, {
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
