// UI language of the page: "zh" or "en", kept in the cookie "morvane-lang".
// The pure choice rules are exported for tests; the rest reads and writes the
// live document.

export type Lang = 'zh' | 'en';

export const LANG_COOKIE = 'morvane-lang';

export const LANG_INFO: Record<Lang, { tag: string; locale: string; label: string }> = {
  zh: { tag: 'zh-CN', locale: 'zh-CN', label: '中文' },
  en: { tag: 'en', locale: 'en-US', label: 'EN' },
};

function isLang(v: string | null | undefined): v is Lang {
  return v === 'zh' || v === 'en';
}

/** The value of one cookie in a document.cookie text, or null. */
export function readCookie(cookieText: string, name: string): string | null {
  for (const part of cookieText.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    if (part.slice(0, eq).trim() !== name) continue;
    const raw = part.slice(eq + 1).trim();
    try {
      return decodeURIComponent(raw);
    } catch {
      return raw;
    }
  }
  return null;
}

/**
 * Orders a preferred-language list by quality. Entries may carry ";q=" as in
 * an Accept-Language header; entries without one count as quality 1, ties
 * keep list order, quality 0 (or an unreadable quality) drops the entry.
 */
export function orderByQuality(prefs: readonly string[]): string[] {
  const rated: { tag: string; q: number; i: number }[] = [];
  prefs.forEach((entry, i) => {
    const [tagPart, ...params] = entry.split(';');
    const tag = tagPart.trim();
    if (!tag) return;
    let q = 1;
    for (const p of params) {
      const m = /^\s*q\s*=\s*([0-9.]+)\s*$/i.exec(p);
      if (m) q = Number(m[1]);
    }
    if (!Number.isFinite(q) || q <= 0) return;
    rated.push({ tag, q, i });
  });
  rated.sort((a, b) => b.q - a.q || a.i - b.i);
  return rated.map((r) => r.tag);
}

/** The language the page shows: the cookie when valid, else the browser's list, else Chinese. */
export function chooseLang(cookieText: string, prefs: readonly string[]): Lang {
  const fromCookie = readCookie(cookieText, LANG_COOKIE);
  if (isLang(fromCookie)) return fromCookie;
  for (const tag of orderByQuality(prefs)) {
    const primary = tag.split('-')[0].toLowerCase();
    if (isLang(primary)) return primary;
  }
  return 'zh';
}

function browserPrefs(): string[] {
  if (typeof navigator === 'undefined') return [];
  if (navigator.languages && navigator.languages.length) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

/** The current language as the document shows it now. */
export function currentLang(): Lang {
  if (typeof document === 'undefined') return 'zh';
  return chooseLang(document.cookie, browserPrefs());
}

/** Stores the language in its cookie and sets the document language tag. */
export function storeLang(lang: Lang): void {
  document.cookie = `${LANG_COOKIE}=${lang}; Path=/; Max-Age=31536000; SameSite=Lax`;
  document.documentElement.lang = LANG_INFO[lang].tag;
}
