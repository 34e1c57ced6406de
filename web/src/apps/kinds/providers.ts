// The banks and airlines the built-in work kinds know by name: a field value
// or a sender's domain matching a row gives the provider's name in the UI
// language.

import type { KindLang } from './format';
import providers from './providers.json';

export interface Provider {
  id: string;
  zh: string;
  en: string;
  kind: 'bank' | 'airline';
  domains: string[];
}

// The rows live in one data file (providers.json beside this module), read
// also by the script kit's claim and, embedded at build time, by the
// program's publishing check.
export const BANKS: Provider[] = providers.banks.map((p) => ({ ...p, kind: 'bank' as const }));
export const AIRLINES: Provider[] = providers.airlines.map((p) => ({ ...p, kind: 'airline' as const }));

const norm = (s: string) => s.trim().toLowerCase().replace(/\s+/g, ' ');

/** The row whose id or names equal the value, or one of whose domains the value or sender domain is (or is under). */
export function findProvider(table: readonly Provider[], value: string, senderDomain = ''): Provider | null {
  const v = norm(value);
  if (v) {
    const named = table.find((p) => [p.id, p.zh, p.en].some((n) => norm(n) === v));
    if (named) return named;
  }
  for (const d of [v, norm(senderDomain)]) {
    if (!d) continue;
    const row = table.find((p) => p.domains.some((x) => d === x || d.endsWith('.' + x)));
    if (row) return row;
  }
  return null;
}

/** The provider's name in the UI language, else the value itself, else the fallback. */
export function providerName(table: readonly Provider[], value: string, lang: KindLang, fallback: string, senderDomain = ''): string {
  const row = findProvider(table, value, senderDomain);
  if (row) return row[lang];
  return value.trim() || fallback;
}
