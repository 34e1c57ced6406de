// Errors in the UI language: the desktop answers its errors in Chinese (with
// a code where it has one); the English interface shows the English text of
// those it knows, the Chinese one a plain text for the few written for the
// logs. The request wrapper passes failed answers through `answerIn`, the
// bridge its failure texts through `errorIn`.

import { errorForms, errorTexts } from '../texts/errors';
import type { Lang } from './lang';

const byCode = new Map<string, string>();
const byText = new Map<string, string>();
for (const row of errorTexts) {
  if (row.code) byCode.set(row.code, row.en);
  for (const zh of row.zh) byText.set(zh, row.en);
}

// Each form as a pattern of the whole text: its fixed pieces literally, a
// part as few characters as will do, the last part the rest.
const forms = errorForms.map((form) => {
  const names: string[] = [];
  const pieces = form.zh.split(/\{(\w+)\}/);
  let source = '';
  pieces.forEach((piece, i) => {
    if (i % 2 === 0) {
      source += piece.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    } else {
      names.push(piece);
      source += i === pieces.length - 2 && pieces[i + 1] === '' ? '([\\s\\S]*)' : '([\\s\\S]*?)';
    }
  });
  return { pattern: new RegExp(`^${source}$`), names, en: form.en, plainZh: form.plainZh };
});

/**
 * The error text to show: English when the interface is English and the
 * error is known; in Chinese the plain text of a form that has one; else the
 * text as given.
 */
export function errorIn(lang: Lang, message: string, code?: unknown): string {
  if (lang === 'en') {
    const known = (typeof code === 'string' ? byCode.get(code) : undefined) ?? byText.get(message);
    if (known !== undefined) return known;
  }
  for (const form of forms) {
    const m = form.pattern.exec(message);
    if (!m) continue;
    const shown = lang === 'en' ? form.en : form.plainZh;
    if (!shown) return message;
    const parts: Record<string, string> = {};
    form.names.forEach((name, i) => (parts[name] = errorIn(lang, m[i + 1])));
    return shown(parts);
  }
  return message;
}

/**
 * A failed JSON answer with its "error" member in the UI language; any other
 * answer (success, another content type, nothing known to change) comes back
 * as it is, unread.
 */
export async function answerIn(lang: Lang, res: Response): Promise<Response> {
  if (res.ok || !(res.headers.get('content-type') ?? '').includes('json')) return res;
  let body: unknown;
  try {
    body = await res.clone().json();
  } catch {
    return res;
  }
  if (!body || typeof body !== 'object' || Array.isArray(body)) return res;
  const err = (body as Record<string, unknown>).error;
  if (typeof err !== 'string') return res;
  const shown = errorIn(lang, err, (body as Record<string, unknown>).code);
  if (shown === err) return res;
  return new Response(JSON.stringify({ ...body, error: shown }), {
    status: res.status,
    statusText: res.statusText,
    headers: res.headers,
  });
}
