// Screen texts: one Chinese and one English table per namespace, and the
// language provider that every screen reads them through.

import { createContext, ReactNode, useCallback, useContext, useEffect, useMemo, useState } from 'react';
import { currentLang, Lang, LANG_INFO, storeLang } from './lang';

export type Table = Record<string, string>;
export interface Texts<T extends Table> {
  zh: T;
  en: { [K in keyof T]: string };
}

/** Declares a namespace; the English table must have every key of the Chinese one. */
export function defineTexts<T extends Table>(zh: T, en: { [K in keyof T]: string }): Texts<T> {
  return { zh, en };
}

/**
 * Fills "{name}" placeholders, and "{name|one|other}" with the word for the
 * count: `one` when the value is 1, `other` otherwise (English texts say
 * "1 email" but "2 emails").
 */
export function fill(text: string, vars?: Record<string, string | number>): string {
  if (!vars) return text;
  return text.replace(/\{(\w+)(?:\|([^|{}]*)\|([^|{}]*))?\}/g, (m, k: string, one?: string, other?: string) => {
    if (!(k in vars)) return m;
    if (one === undefined) return String(vars[k]);
    return Number(vars[k]) === 1 ? one : (other ?? '');
  });
}

interface LangState {
  lang: Lang;
  setLang: (l: Lang) => void;
}

const LangContext = createContext<LangState>({ lang: 'zh', setLang: () => {} });

export function LangProvider({ children }: { children: ReactNode }) {
  const [lang, setState] = useState<Lang>(() => currentLang());
  const setLang = useCallback((l: Lang) => {
    storeLang(l);
    setState(l);
  }, []);
  useEffect(() => {
    document.documentElement.lang = LANG_INFO[lang].tag;
  }, [lang]);
  useEffect(() => {
    // Another page of this program may have changed the cookie meanwhile.
    const t = setTimeout(() => {
      const fromCookie = currentLang();
      setState((l) => (l === fromCookie ? l : fromCookie));
    }, 50);
    return () => clearTimeout(t);
  }, []);
  const value = useMemo(() => ({ lang, setLang }), [lang, setLang]);
  return <LangContext.Provider value={value}>{children}</LangContext.Provider>;
}

export function useLang(): LangState {
  return useContext(LangContext);
}

export type T<K extends string> = (key: K, vars?: Record<string, string | number>) => string;

export function useT<Tb extends Table>(texts: Texts<Tb>): T<Extract<keyof Tb, string>> {
  const { lang } = useLang();
  return useCallback(
    (key: Extract<keyof Tb, string>, vars?: Record<string, string | number>) => fill((texts[lang] as Tb)[key] ?? key, vars),
    [lang, texts],
  );
}

/** A text outside React (notices raised by the frame). */
export function textNow<Tb extends Table>(texts: Texts<Tb>, key: Extract<keyof Tb, string>): string {
  return (texts[currentLang()] as Tb)[key];
}

/** Joins a list of names the way the page's language writes one ("、" in Chinese, ", " in English). */
export function useJoin(): (items: readonly string[]) => string {
  const { lang } = useLang();
  return useCallback((items: readonly string[]) => items.join(lang === 'en' ? ', ' : '、'), [lang]);
}
