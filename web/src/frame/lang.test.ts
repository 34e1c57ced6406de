import { describe, expect, it } from 'vitest';
import { chooseLang, orderByQuality } from './lang';

describe('UI language', () => {
  it.each([
    ['cookie zh wins over the browser', 'morvane-lang=zh', ['en-US'], 'zh'],
    ['cookie en', 'a=1; morvane-lang=en; b=2', ['zh-CN'], 'en'],
    ['a third language in the cookie falls back to the browser', 'morvane-lang=fr', ['en-GB'], 'en'],
    ['British English 0.9 before Chinese 0.8', '', ['zh;q=0.8', 'en-GB;q=0.9'], 'en'],
    ['ties keep list order', '', ['zh-TW', 'en'], 'zh'],
    ['quality 0 is dropped', '', ['en;q=0', 'de', 'zh;q=0.1'], 'zh'],
    ['primary subtag in capitals', '', ['EN-us'], 'en'],
    ['unknown languages only', '', ['de', 'fr'], 'zh'],
    ['nothing at all', '', [], 'zh'],
    ['cookie value in another letter case is not a language', 'morvane-lang=EN', ['zh'], 'zh'],
  ])('%s', (_n, cookie, prefs, expected) => {
    expect(chooseLang(cookie, prefs)).toBe(expected);
  });

  it('orders by quality, keeping list order on ties', () => {
    expect(orderByQuality(['a;q=0.5', 'b', 'c;q=0.5', 'd;q=1.0', 'e;q=0'])).toEqual(['b', 'd', 'a', 'c']);
  });
});
