import { afterEach, describe, expect, it, vi } from 'vitest';
import { fill } from './i18n';
import { textOr } from './json';

describe('server texts in the interface language', () => {
  afterEach(() => vi.unstubAllGlobals());
  it.each([
    ['zh', '已确认无需处理', '已确认无需处理'],
    ['en', '已确认无需处理', 'Confirmed no action'],
    ['en', 'Mailbox a@b.cn: 授权码错误', 'Confirmed no action'],
    ['en', 'Sign-in is temporarily unavailable.', 'Sign-in is temporarily unavailable.'],
    ['en', '', 'Confirmed no action'],
    ['zh', null, 'Confirmed no action'],
  ])('%s interface, server text %j', (lang, server, want) => {
    vi.stubGlobal('document', { cookie: `morvane-lang=${lang}` });
    expect(textOr(server, 'Confirmed no action')).toBe(want);
  });
});

describe('counted words', () => {
  it.each([
    [0, 'Undone: 0 emails'],
    [1, 'Undone: 1 email'],
    [2, 'Undone: 2 emails'],
  ])('%i', (n, want) => {
    expect(fill('Undone: {n} {n|email|emails}', { n })).toBe(want);
  });
  it('leaves a form whose count is not given as it is', () => {
    expect(fill('{m|email|emails}', { n: 1 })).toBe('{m|email|emails}');
  });
});
