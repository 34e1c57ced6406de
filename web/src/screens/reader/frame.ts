// The isolated document an HTML mail is shown in, and the filter for the
// messages its own small script sends back to the page.
//
// The mail's HTML goes into a sandboxed frame (scripts allowed only with this
// frame's nonce, no same-origin access) whose content security policy lets
// nothing but images and fonts load. Every meta element is taken out of the
// mail first: a refresh in it would navigate the frame to a remote page whose
// script runs outside our policy. The frame's script puts the nonce into each
// message, and the page drops every message that does not carry it.

export const FRAME_SANDBOX = 'allow-scripts allow-popups allow-popups-to-escape-sandbox';
export const HEIGHT_MESSAGE = 'morvane:email-height';
export const LINK_MESSAGE = 'tidepost:email-link';
export const MIN_HEIGHT = 120;
export const MAX_HEIGHT = 20_000;
export const FIRST_HEIGHT = 640;

/** 16 random bytes as 32 lowercase hex digits. */
export function makeNonce(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

export function framePolicy(nonce: string): string {
  return (
    "default-src 'none'; img-src http: https: data: tidepost-img:; style-src 'unsafe-inline'; font-src http: https: data:;" +
    " script-src 'nonce-" +
    nonce +
    "';"
  );
}

const DROPPED = /<(meta|noscript)/i;

/**
 * The mail's HTML without any meta element, parsed inert (nothing in it runs
 * or loads). Noscript elements go too: the frame runs scripts, so they never
 * show, and their content parses differently there than here. The result is
 * parsed again until no such element is left.
 */
export function withoutMeta(html: string): string {
  let cur = html;
  for (let round = 0; round < 4; round++) {
    if (!DROPPED.test(cur)) return cur;
    const doc = new DOMParser().parseFromString(cur, 'text/html');
    for (const m of Array.from(doc.querySelectorAll('meta, noscript'))) m.remove();
    cur = doc.head.innerHTML + doc.body.innerHTML;
  }
  if (!DROPPED.test(cur)) return cur;
  // markup that keeps making them: shown as its text
  const doc = new DOMParser().parseFromString(cur, 'text/html');
  const pre = doc.createElement('pre');
  pre.textContent = doc.body.textContent ?? '';
  return pre.outerHTML;
}

/** How the program writes the image proxy's addresses into displayed mail. */
export const PROXY_PREFIX = 'tidepost-img://localhost/';

/**
 * The mail's HTML with the image proxy's addresses moved under `imageBase`:
 * in a browser, which knows no "tidepost-img" scheme, the headless program
 * serves the proxy on its own origin. Unchanged when `imageBase` is empty (the
 * window answers the scheme itself) or nothing uses the proxy. Image sources
 * and style sheets change; the mail's text stays as it is.
 */
export function withImageBase(html: string, imageBase: string): string {
  if (!imageBase || !html.includes(PROXY_PREFIX)) return html;
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const moved = (v: string) => v.split(PROXY_PREFIX).join(imageBase);
  for (const img of Array.from(doc.querySelectorAll('img[src]'))) {
    const src = img.getAttribute('src') ?? '';
    if (src.startsWith(PROXY_PREFIX)) img.setAttribute('src', imageBase + src.slice(PROXY_PREFIX.length));
  }
  for (const el of Array.from(doc.querySelectorAll('[style]'))) el.setAttribute('style', moved(el.getAttribute('style') ?? ''));
  for (const st of Array.from(doc.querySelectorAll('style'))) st.textContent = moved(st.textContent ?? '');
  return doc.head.innerHTML + doc.body.innerHTML;
}

function frameScript(nonce: string): string {
  return `(function () {
  var N = '${nonce}';
  var last = -1;
  function send(m) { m.nonce = N; parent.postMessage(m, '*'); }
  function measure() {
    // the content's own height: the root's scroll height never falls below the frame's
    var b = document.body;
    var h = Math.ceil(Math.max(document.documentElement.getBoundingClientRect().height, b ? b.scrollHeight : 0));
    if (h !== last) { last = h; send({ type: '${HEIGHT_MESSAGE}', height: h }); }
  }
  if (typeof ResizeObserver === 'function') new ResizeObserver(measure).observe(document.documentElement);
  window.addEventListener('load', measure);
  document.addEventListener('click', function (e) {
    var t = e.target;
    var a = t && t.closest ? t.closest('a[href]') : null;
    if (!a || (a.protocol !== 'http:' && a.protocol !== 'https:')) return;
    e.preventDefault();
    send({ type: '${LINK_MESSAGE}', href: a.href });
  }, true);
  measure();
})();`;
}

/**
 * The frame's whole document around the mail's HTML; `imageBase` as for
 * `withImageBase` (empty in the window).
 */
export function frameDocument(html: string, nonce: string, fullScreen: boolean, imageBase = ''): string {
  const style =
    'html,body{margin:0;padding:0;background:#fff}' +
    'body{padding:20px;color:#334155;font:14px/1.6 -apple-system,BlinkMacSystemFont,"Segoe UI","PingFang SC","Noto Sans CJK SC",sans-serif}' +
    `html{overflow-x:auto;overflow-y:${fullScreen ? 'auto' : 'hidden'}}` +
    'img{max-width:100%;height:auto}' +
    'a{word-break:break-all}' +
    'table{max-width:none}' +
    'pre{overflow-x:auto}';
  return (
    '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    '<meta name="viewport" content="width=device-width, initial-scale=1">' +
    `<meta http-equiv="Content-Security-Policy" content="${framePolicy(nonce)}">` +
    '<meta name="referrer" content="no-referrer">' +
    '<base target="_blank">' +
    `<style>${style}</style>` +
    // in the head, so that nothing in the mail (an unclosed comment, say) can swallow it
    `<script nonce="${nonce}">${frameScript(nonce)}</script>` +
    '</head><body>' +
    // moved first: what parsing again brings up is taken out after it
    withoutMeta(withImageBase(html, imageBase)) +
    '</body></html>'
  );
}

export type FrameMessage = { kind: 'height'; height: number } | { kind: 'link'; url: string };

/**
 * What a message posted to the page means, when it comes from this frame's
 * window with this frame's nonce and is well formed; null otherwise.
 */
export function readFrameMessage(
  e: { source: unknown; data: unknown },
  frameWindow: unknown,
  nonce: string,
): FrameMessage | null {
  if (!frameWindow || e.source !== frameWindow) return null;
  const d = e.data;
  if (!d || typeof d !== 'object') return null;
  const m = d as Record<string, unknown>;
  if (m.nonce !== nonce) return null;
  if (m.type === HEIGHT_MESSAGE) {
    if (typeof m.height !== 'number' || !Number.isFinite(m.height)) return null;
    return { kind: 'height', height: Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, Math.ceil(m.height))) };
  }
  if (m.type === LINK_MESSAGE) {
    if (typeof m.href !== 'string') return null;
    let u: URL;
    try {
      u = new URL(m.href);
    } catch {
      return null;
    }
    return u.protocol === 'http:' || u.protocol === 'https:' ? { kind: 'link', url: u.href } : null;
  }
  return null;
}
