// The built-in work kinds: bills and trips, each with its presenter, its
// summary writer and the fields the works screens highlight. Pure code, used
// by the page's answer rewriting and by the script kit's workTitle.

import { billSummary, presentBill, Presented } from './bills';
import { Day, KindLang } from './format';
import { presentTrip, tripSummary } from './trips';

export type { Fact, Presented } from './bills';
export type { KindLang } from './format';

type Fields = Record<string, unknown>;

interface Kind {
  present: (fields: Fields, lang: KindLang) => Presented;
  summary: (works: readonly { fields: Fields }[], today: Day, lang: KindLang) => string | null;
  highlight: string[];
}

export const KINDS: Record<string, Kind> = {
  bills: { present: presentBill, summary: billSummary, highlight: ['amountDue', 'dueDate'] },
  trips: { present: presentTrip, summary: tripSummary, highlight: ['flightNumber', 'date', 'departureTime', 'gate', 'status', 'origin', 'destination'] },
};

export function isBuiltInKind(appId: unknown): appId is 'bills' | 'trips' {
  return appId === 'bills' || appId === 'trips';
}

export function kindLang(v: unknown): KindLang {
  return v === 'en' ? 'en' : 'zh';
}

/** The presenter's result for a work of a built-in kind; null for other works or when the presenter fails. */
export function presentKind(appId: unknown, fields: unknown, lang: KindLang): (Presented & { highlight: string[] }) | null {
  if (!isBuiltInKind(appId)) return null;
  const kind = KINDS[appId];
  try {
    if (!fields || typeof fields !== 'object' || Array.isArray(fields)) throw new Error('fields');
    return { ...kind.present(fields as Fields, lang), highlight: kind.highlight };
  } catch {
    return null;
  }
}

/**
 * The title of a work's view: a bill or trip row (app_id or appId) is titled
 * by its presenter, every other work, and a kind whose presenter gives none,
 * by its stored title.
 */
export function kindTitle(work: unknown, lang: KindLang): string {
  if (!work || typeof work !== 'object' || Array.isArray(work)) return '';
  const w = work as Record<string, unknown>;
  const stored = typeof w.title === 'string' ? w.title : '';
  const appId = w.app_id !== undefined ? w.app_id : w.appId;
  return presentKind(appId, w.fields, lang)?.title ?? stored;
}

/** The summary lines of the built-in kinds for the open works given ({appId, fields}), on the day `today`. */
export function kindSummaries(works: readonly { appId: unknown; fields: unknown }[], today: Day, lang: KindLang): { appId: string; text: string }[] {
  const out: { appId: string; text: string }[] = [];
  for (const [appId, kind] of Object.entries(KINDS)) {
    const mine = works
      .filter((w) => w.appId === appId && w.fields && typeof w.fields === 'object' && !Array.isArray(w.fields))
      .map((w) => ({ fields: w.fields as Fields }));
    if (!mine.length) continue;
    try {
      const text = kind.summary(mine, today, lang);
      if (text) out.push({ appId, text });
    } catch {
      /* a summary writer that fails leaves its line out */
    }
  }
  return out;
}

export { validDay } from './format';
export type { Day } from './format';
