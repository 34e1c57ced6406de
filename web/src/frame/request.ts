// The request wrapper: every screen fetches plain "/api/..." paths; this sends
// them to the local API with the UI language, repeats them while the desktop
// is still starting, follows the sign-in redirect, passes them through the
// page answer cache and through the answer rewriting of other screens, and
// gives failed answers their error in the UI language.

import { answerIn } from './errors';
import type { Lang } from './lang';

/** The local API base in the GTK window; the headless program serves the API on the page's own origin. */
export const QUILLHUB_BASE = 'quillhub://localhost';

export const STARTING_RETRIES = 40;
export const STARTING_RETRY_MS = 250;

export interface PageLocation {
  protocol: string;
  host: string;
  pathname: string;
  search: string;
  assign(url: string): void;
}

export interface AnswerCache {
  wrap(method: string, path: string, send: () => Promise<Response>): Promise<Response>;
  clearOwner(): void;
}

export type Rewriter = (method: string, path: string, res: Response) => Promise<Response> | Response;

export interface WrapperDeps {
  rawFetch: typeof fetch;
  base: string;
  lang: () => Lang;
  location: PageLocation;
  cache?: AnswerCache | null;
  rewriters?: () => readonly Rewriter[];
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
  debug?: (line: string) => void;
}

/**
 * The local API path (with query) of a request address, or null when the
 * address does not belong to the local API: a path beginning "/api/", or an
 * address of the page's own origin whose path begins "/api/".
 */
export function localApiPath(address: string, loc: Pick<PageLocation, 'protocol' | 'host'>): string | null {
  if (address.startsWith('/api/')) return address;
  if (!/^[a-z][a-z0-9+.-]*:/i.test(address)) return null;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== loc.protocol || url.host !== loc.host) return null;
  if (!url.pathname.startsWith('/api/')) return null;
  return url.pathname + url.search;
}

function addressOf(input: RequestInfo | URL): string {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

export interface ApiFetch {
  (input: RequestInfo | URL, init?: RequestInit): Promise<Response>;
  /** The sending step alone (start-up retries and sign-in redirect), for the cache's background reads. */
  sendGet(path: string): Promise<Response>;
}

export function createApiFetch(deps: WrapperDeps): ApiFetch {
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const now = deps.now ?? (() => performance.now());

  const sender = (method: string, path: string, init: RequestInit) => async (): Promise<Response> => {
    const headers = new Headers(init.headers);
    if (!headers.has('x-ui-lang')) headers.set('x-ui-lang', deps.lang());
    for (let repeats = 0; ; repeats++) {
      const res = await deps.rawFetch(deps.base + path, { ...init, method, headers });
      if (res.headers.get('x-tidepost-login') === 'required') {
        deps.cache?.clearOwner();
        const loc = deps.location;
        if (loc.pathname !== '/login') loc.assign('/login?next=' + encodeURIComponent(loc.pathname + loc.search));
      }
      if (res.status === 503 && res.headers.has('x-tidepost-starting') && repeats < STARTING_RETRIES) {
        await sleep(STARTING_RETRY_MS);
        continue;
      }
      return res;
    }
  };

  const apiFetch = (async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const path = localApiPath(addressOf(input), deps.location);
    if (path === null) return deps.rawFetch(input, init);
    let opts: RequestInit = init ?? {};
    if (typeof Request !== 'undefined' && input instanceof Request) {
      opts = { method: input.method, headers: input.headers, ...init };
      if (opts.body === undefined && input.method !== 'GET' && input.method !== 'HEAD') {
        opts.body = await input.clone().arrayBuffer();
      }
    }
    const method = (opts.method ?? 'GET').toUpperCase();
    const started = now();
    const send = sender(method, path, opts);
    let res = deps.cache ? await deps.cache.wrap(method, path, send) : await send();
    for (const rw of deps.rewriters?.() ?? []) res = await rw(method, path, res);
    res = await answerIn(deps.lang(), res);
    const took = res.headers.get('x-tidepost-took');
    if (took !== null) {
      const line = `[耗时] ${method} ${path} 页面 ${Math.round(now() - started)}ms ${took}ms`;
      (deps.debug ?? ((l: string) => console.debug(l)))(line);
    }
    return res;
  }) as ApiFetch;
  apiFetch.sendGet = (path: string) => sender('GET', path, {})();
  return apiFetch;
}
