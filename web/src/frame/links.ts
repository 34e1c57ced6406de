// Document-wide hooks installed at boot: local API image addresses, link
// clicks (files from the local API are saved through the desktop in the
// window, and handed to the browser itself in the headless program's page;
// web links open in the browser) and forms that post to the local API.

import { failureText, inWebkitWindow, invoke } from './bridge';
import { errorIn } from './errors';
import { emitPage } from './events';
import { readJsonObject } from './json';
import { currentLang } from './lang';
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

/**
 * The file name of a file answer's Content-Disposition: the UTF-8 name
 * ("filename*"), else the plain one, else `fallback`.
 */
export function dispositionFileName(value: string | null, fallback: string): string {
  if (value) {
    const extended = /(?:^|;)\s*filename\*\s*=\s*UTF-8''([^;\s]*)/i.exec(value);
    if (extended) {
      try {
        const name = decodeURIComponent(extended[1]);
        if (name) return name;
      } catch {
        /* not a percent-encoded name: the plain one follows */
      }
    }
    const plain = /(?:^|;)\s*filename\s*=\s*"([^"]*)"/i.exec(value);
    if (plain?.[1]) return plain[1];
  }
  return fallback;
}

/**
 * The headless program's page has no desktop to save a file and show it in
 * a file manager (its shell only records that), so the browser receives the
 * file: read through the request wrapper (the same route and checks as the
 * window's download, errors in the page's language), then handed over as a
 * download under the answer's file name.
 */
async function downloadInBrowser(path: string, linkName: string | null): Promise<void> {
  const res = await fetch(path);
  if (!res.ok) {
    const body = await readJsonObject(res);
    throw new Error(typeof body.error === 'string' && body.error ? body.error : `HTTP ${res.status}`);
  }
  const disposition = res.headers.get('content-disposition');
  if (disposition === null) throw new Error(errorIn(currentLang(), '这个链接不是文件'));
  const blob = await res.blob();
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = dispositionFileName(disposition, linkName || 'download');
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  // the browser has taken the file once the click is handled; the address
  // is let go a while later, as browsers may still read it just after
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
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
      if (what.kind === 'download') {
        if (inWebkitWindow()) invoke('download_api_file', { path: what.path }).catch(notice);
        else downloadInBrowser(what.path, a.getAttribute('download')).catch(notice);
      }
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
