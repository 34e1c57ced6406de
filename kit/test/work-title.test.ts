import { describe, expect, it } from 'vitest';
import { workTitle } from '../src/entries/work-title';

describe('workTitle', () => {
  it.each([
    ['a bill row', { app_id: 'bills', title: '存的', fields: { bank: '招商银行', last4: '1234', period: '2026-3' } }, 'zh', '招商银行 尾号 1234 · 3 月账单'],
    ['a bill row in English', { app_id: 'bills', title: '存的', fields: { bank: 'cmb', period: '2026-12' } }, 'en', 'China Merchants Bank credit card · Dec statement'],
    ['a trip row', { app_id: 'trips', title: '存的', fields: { airline: 'CA', flightNumber: 'CA1501', date: '2026-03-04', origin: '北京', destination: '上海' } }, 'zh', '中国国航 CA1501 · 3月4日 北京 → 上海'],
    ['a trip row its presenter cannot title', { app_id: 'trips', title: '存的', fields: { seat: '3C' } }, 'zh', '存的'],
    ['a bill row with broken fields', { app_id: 'bills', title: '存的', fields: 'x' }, 'zh', '存的'],
    ['a custom plug-in work', { app_id: 'us:x', title: '房租 静安', fields: { title: '静安' } }, 'zh', '房租 静安'],
    ['no title', { title: null }, 'en', ''],
    ['not a row', 'x', 'zh', ''],
  ])('%s', async (_name, work, lang, title) => expect(await workTitle(work, lang)).toBe(title));
});
