// Everything that runs before the first render: error reporting, the request
// wrapper with the page answer cache, the document hooks, the desktop-event
// relays and the strips; then the tray learns the page's language.

import { OBSOLETE_STORAGE_KEY, PageCache, Store, Entry } from '../cache/pageCache';
import { inWebkitWindow, installBridge, invoke, invokeQuietly } from './bridge';
import { emitPage } from './events';
import { currentLang } from './lang';
import { installFormSubmits, installImageRewriting, installLinkInterception } from './links';
import { installRelays } from './relays';
import { installReporter, Report, Reporter } from './reporter';
import { createApiFetch, QUILLHUB_BASE } from './request';
import { registerRewriter, rewriters } from './rewrite';
import { kindsRewriter } from '../apps/kinds/rewrite';
import { installStrips } from './strips';
import { rewriteWorkflowAnswer } from './workflowMatch';

export let reporter: Reporter;
export let pageCache: PageCache;

/** The local API base: the quillhub scheme in the GTK window, the page's own origin in the headless program. */
export function apiBase(): string {
  return inWebkitWindow() ? QUILLHUB_BASE : '';
}

const store: Store = {
  get: (path) => invoke<Entry | null>('page_cache_get', { path }).catch(() => null),
  put: (entry) => invoke<void>('page_cache_put', { entry }).then(() => undefined),
  remove: (path) => invoke<void>('page_cache_remove', { path }).then(() => undefined),
  owner: () => invoke<string | null>('page_cache_owner').catch(() => null),
};

export function boot(): void {
  installBridge();

  // 1. error reporting
  reporter = new Reporter({
    send: (r: Report) => invokeQuietly('ui_report', { ...r }),
    now: () => Date.now(),
    route: () => location.pathname,
  });
  installReporter(reporter);

  // 2. request wrapper, document hooks, relays
  const rawFetch = window.fetch.bind(window);
  let sendGet: (path: string) => Promise<Response> = (path) => rawFetch(path);
  pageCache = new PageCache({ store, fetcher: (path) => sendGet(path), emit: emitPage });
  try {
    localStorage.removeItem(OBSOLETE_STORAGE_KEY);
  } catch {
    /* storage may be unavailable */
  }
  const base = apiBase();
  registerRewriter(rewriteWorkflowAnswer);
  const apiFetch = createApiFetch({
    rawFetch,
    base,
    lang: currentLang,
    location: window.location,
    cache: pageCache,
    rewriters,
  });
  sendGet = apiFetch.sendGet;
  registerRewriter(kindsRewriter(currentLang));
  window.fetch = apiFetch;
  installImageRewriting(base);
  installLinkInterception();
  installFormSubmits();
  installRelays(pageCache);

  // 3. horizontal strips
  installStrips();

  // 4. the tray speaks the page's language
  invokeQuietly('tray_set_lang', { lang: currentLang() });
}
