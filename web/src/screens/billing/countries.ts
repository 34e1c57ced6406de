// The countries and regions the invoice details offer: ISO code, Chinese and English name.

export const COUNTRIES: readonly [string, string, string][] = [
  ['CN', '中国大陆', 'China mainland'],
  ['HK', '中国香港', 'Hong Kong, China'],
  ['MO', '中国澳门', 'Macao, China'],
  ['TW', '中国台湾', 'Taiwan, China'],
  ['SG', '新加坡', 'Singapore'],
  ['MY', '马来西亚', 'Malaysia'],
  ['TH', '泰国', 'Thailand'],
  ['VN', '越南', 'Vietnam'],
  ['ID', '印度尼西亚', 'Indonesia'],
  ['PH', '菲律宾', 'Philippines'],
  ['JP', '日本', 'Japan'],
  ['KR', '韩国', 'South Korea'],
  ['IN', '印度', 'India'],
  ['AE', '阿联酋', 'United Arab Emirates'],
  ['SA', '沙特阿拉伯', 'Saudi Arabia'],
  ['TR', '土耳其', 'Türkiye'],
  ['AU', '澳大利亚', 'Australia'],
  ['NZ', '新西兰', 'New Zealand'],
  ['US', '美国', 'United States'],
  ['CA', '加拿大', 'Canada'],
  ['MX', '墨西哥', 'Mexico'],
  ['BR', '巴西', 'Brazil'],
  ['AR', '阿根廷', 'Argentina'],
  ['CL', '智利', 'Chile'],
  ['GB', '英国', 'United Kingdom'],
  ['IE', '爱尔兰', 'Ireland'],
  ['DE', '德国', 'Germany'],
  ['FR', '法国', 'France'],
  ['NL', '荷兰', 'Netherlands'],
  ['BE', '比利时', 'Belgium'],
  ['LU', '卢森堡', 'Luxembourg'],
  ['CH', '瑞士', 'Switzerland'],
  ['AT', '奥地利', 'Austria'],
  ['IT', '意大利', 'Italy'],
  ['ES', '西班牙', 'Spain'],
  ['PT', '葡萄牙', 'Portugal'],
  ['SE', '瑞典', 'Sweden'],
  ['NO', '挪威', 'Norway'],
  ['DK', '丹麦', 'Denmark'],
  ['FI', '芬兰', 'Finland'],
  ['PL', '波兰', 'Poland'],
  ['CZ', '捷克', 'Czechia'],
  ['HU', '匈牙利', 'Hungary'],
  ['GR', '希腊', 'Greece'],
  ['IL', '以色列', 'Israel'],
  ['ZA', '南非', 'South Africa'],
  ['EG', '埃及', 'Egypt'],
  ['NG', '尼日利亚', 'Nigeria'],
  ['KE', '肯尼亚', 'Kenya'],
];

/** The countries whose code or either name contains the search text (case ignored). */
export function searchCountries(q: string): [string, string, string][] {
  const s = q.trim().toLowerCase();
  if (!s) return [...COUNTRIES];
  return COUNTRIES.filter(([code, zh, en]) => code.toLowerCase().includes(s) || zh.includes(s) || en.toLowerCase().includes(s));
}

export function countryName(code: string, lang: 'zh' | 'en'): string {
  const c = COUNTRIES.find(([k]) => k === code.toUpperCase());
  return c ? (lang === 'zh' ? c[1] : c[2]) : code;
}
