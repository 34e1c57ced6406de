// Where the page may go after sign-in: only a path of this page, never the
// sign-in screen itself, the local API or another site.

const PLACEHOLDER = 'https://tidepost.invalid';

/** The safe "next" path, or null. */
export function safeNext(value: string | null | undefined): string | null {
  if (value == null) return null;
  const v = value.trim();
  if (v === '' || v.length > 2000) return null;
  if (!v.startsWith('/') || v.startsWith('//')) return null;
  if (v.includes('\\')) return null;
  if (/[\u0000-\u001f\u007f]/.test(v)) return null;
  let url: URL;
  try {
    url = new URL(v, PLACEHOLDER);
  } catch {
    return null;
  }
  if (url.origin !== PLACEHOLDER) return null;
  const p = url.pathname;
  if (p === '/' || p === '/login' || p.startsWith('/login/') || p.startsWith('/api/')) return null;
  return v;
}

/** The safe next of a query text (the first value when repeated). */
export function safeNextOf(search: string): string | null {
  return safeNext(new URLSearchParams(search).get('next'));
}
