// Document-wide hooks installed at boot: local API image addresses, link
// clicks (files from the local API are saved through the desktop, web links
// open in the browser) and forms that post to the local API.

import { failureText, invoke } from './bridge';
import { emitPage } from './events';
import { readJsonObject } from './json';
import { localApiPath } from './request';

const MEDIA = 'img, video, audio, source, track';

function prefixSource(el: Element, base: string): void {
  for (const attr of ['src', 'poster']) {
    const v = el.getAttribute(attr);
    if (v && v.startsWith('/api/')) el.setAttribute(attr, base + v);
  }
}

/** Puts the local API base in front of "/api/" image and media sources, now and for everything added later. */
export function installImageRewriting(base: string): void {
  if (!base) return; // the API shares the page's origin: addresses already resolve
  for (const el of document.querySelectorAll(MEDIA)) prefixSource(el, base);
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes' && r.target instanceof Element && r.target.matches(MEDIA)) {
        prefixSource(r.target, base);
      }
      for (const n of r.addedNodes) {
        if (!(n instanceof Element)) continue;
        if (n.matches(MEDIA)) prefixSource(n, base);
        for (const el of n.querySelectorAll(MEDIA)) prefixSource(el, base);
      }
    }
  }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['src', 'poster'] });
}

/** What a click on a link should do: save a local API file, open a web link outside, or nothing. */
export function classifyLink(
  href: string,
  page: { protocol: string; host: string; href: string },
): { kind: 'download'; path: string } | { kind: 'external'; url: string } | null {
  const apiPath = localApiPath(href, page);
  if (apiPath !== null) return { kind: 'download', path: apiPath };
  let url: URL;
  try {
    url = new URL(href, page.href);
  } catch {
    return null;
  }
  if (url.pathname.startsWith('/api/') && url.protocol === page.protocol && url.host === page.host) {
    return { kind: 'download', path: url.pathname + url.search };
  }
  // Plain http links leave the window too: the page must never be replaced by another site.
  if ((url.protocol === 'https:' || url.protocol === 'http:') && (url.protocol !== page.protocol || url.host !== page.host)) {
    return { kind: 'external', url: url.href };
  }
  return null;
}

function notice(e: unknown): void {
  emitPage('tidepost:notice', failureText(e));
}

export function installLinkInterception(): void {
  document.addEventListener(
    'click',
    (ev) => {
      if (ev.defaultPrevented || ev.button !== 0) return;
      const a = (ev.target as Element | null)?.closest?.('a[href]') as HTMLAnchorElement | null;
      if (!a) return;
      const what = classifyLink(a.getAttribute('href') ?? '', location);
      if (!what) return;
      ev.preventDefault();
      ev.stopPropagation();
      if (what.kind === 'download') invoke('download_api_file', { path: what.path }).catch(notice);
      else invoke('open_external', { url: what.url }).catch(notice);
    },
    true,
  );
}

/** Forms whose action is a local API path are sent through the request wrapper. */
export function installFormSubmits(): void {
  document.addEventListener('submit', (ev) => {
    if (ev.defaultPrevented) return;
    const form = ev.target as HTMLFormElement | null;
    if (!form || form.tagName !== 'FORM') return;
    const path = localApiPath(form.getAttribute('action') ?? '', location);
    if (path === null) return;
    ev.preventDefault();
    const method = (form.getAttribute('method') ?? 'GET').toUpperCase();
    void (async () => {
      let body: Record<string, unknown>;
      try {
        body = await readJsonObject(await fetch(path, { method, body: new FormData(form) }));
      } catch (e) {
        notice(e);
        return;
      }
      if (typeof body.redirect === 'string') location.assign(body.redirect);
      else if (typeof body.error === 'string') notice(body.error);
    })();
  });
}
