// The banks and airlines the built-in work kinds know by name: a field value
// or a sender's domain matching a row gives the provider's name in the UI
// language.

import type { KindLang } from './format';

export interface Provider {
  id: string;
  zh: string;
  en: string;
  kind: 'bank' | 'airline';
  domains: string[];
}

const bank = (id: string, zh: string, en: string, domains: string[]): Provider => ({ id, zh, en, kind: 'bank', domains });
const airline = (id: string, zh: string, en: string, domains: string[]): Provider => ({ id, zh, en, kind: 'airline', domains });

export const BANKS: Provider[] = [
  bank('cmb', '招商银行', 'China Merchants Bank', ['cmbchina.com', 'cmbc.com.cn']),
  bank('icbc', '工商银行', 'ICBC', ['icbc.com.cn']),
  bank('ccb', '建设银行', 'China Construction Bank', ['ccb.com']),
  bank('boc', '中国银行', 'Bank of China', ['boc.cn', 'bankofchina.com']),
  bank('abc', '农业银行', 'Agricultural Bank of China', ['abchina.com']),
  bank('bocom', '交通银行', 'Bank of Communications', ['bankcomm.com']),
  bank('citic', '中信银行', 'China CITIC Bank', ['citicbank.com']),
  bank('spdb', '浦发银行', 'SPD Bank', ['spdb.com.cn']),
  bank('cib', '兴业银行', 'Industrial Bank', ['cib.com.cn']),
  bank('pingan', '平安银行', 'Ping An Bank', ['pingan.com', 'pingan.com.cn']),
  bank('hsbc', '汇丰银行', 'HSBC', ['hsbc.com', 'hsbc.com.cn', 'hsbc.com.hk']),
  bank('citi', '花旗银行', 'Citibank', ['citi.com', 'citibank.com']),
  bank('chase', '大通银行', 'Chase', ['chase.com']),
];

export const AIRLINES: Provider[] = [
  airline('CA', '中国国航', 'Air China', ['airchina.com', 'airchina.com.cn']),
  airline('MU', '东方航空', 'China Eastern', ['ceair.com']),
  airline('CZ', '南方航空', 'China Southern', ['csair.com']),
  airline('HU', '海南航空', 'Hainan Airlines', ['hainanairlines.com']),
  airline('ZH', '深圳航空', 'Shenzhen Airlines', ['shenzhenair.com']),
  airline('MF', '厦门航空', 'XiamenAir', ['xiamenair.com']),
  airline('3U', '四川航空', 'Sichuan Airlines', ['sichuanair.com']),
  airline('HO', '吉祥航空', 'Juneyao Air', ['juneyaoair.com']),
  airline('9C', '春秋航空', 'Spring Airlines', ['ch.com']),
  airline('CX', '国泰航空', 'Cathay Pacific', ['cathaypacific.com']),
  airline('SQ', '新加坡航空', 'Singapore Airlines', ['singaporeair.com']),
  airline('NH', '全日空', 'ANA', ['ana.co.jp']),
  airline('UA', '美国联合航空', 'United Airlines', ['united.com']),
];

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
