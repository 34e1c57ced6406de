import { describe, expect, it } from 'vitest';
import { classifyLink, dispositionFileName } from './links';

const headless = { protocol: 'http:', host: '127.0.0.1:4000', href: 'http://127.0.0.1:4000/inbox' };
const gtk = { protocol: 'tidepost:', host: 'localhost', href: 'tidepost://localhost/inbox' };

describe('link clicks', () => {
  it.each([
    [headless, '/api/emails/1/attachments/2', { kind: 'download', path: '/api/emails/1/attachments/2' }],
    [headless, 'http://127.0.0.1:4000/api/x?y=1', { kind: 'download', path: '/api/x?y=1' }],
    [headless, 'https://example.com/a', { kind: 'external', url: 'https://example.com/a' }],
    [headless, 'http://example.com/a', { kind: 'external', url: 'http://example.com/a' }],
    [headless, 'HTTP://Example.com', { kind: 'external', url: 'http://example.com/' }],
    [headless, '/inbox?tab=done', null],
    [headless, 'http://127.0.0.1:4000/works', null],
    [headless, 'mailto:a@b.cn', null],
    [gtk, 'http://example.com/', { kind: 'external', url: 'http://example.com/' }],
    [gtk, '/dashboard', null],
  ])('%# %s', (page, href, expected) => {
    expect(classifyLink(href, page)).toEqual(expected);
  });
});

describe('file names of file answers', () => {
  it.each([
    // the UTF-8 name wins over the plain one the program writes beside it
    [`attachment; filename="__ Q3.xlsx"; filename*=UTF-8''%E6%8A%A5%E8%A1%A8%20Q3.xlsx`, '报表 Q3.xlsx'],
    [`attachment; filename="a_b_c.txt"; filename*=UTF-8''a%22b%5Cc.txt`, 'a"b\\c.txt'],
    [`attachment; filename="x~!*-._y"; filename*=UTF-8''x%7E%21*-._y`, 'x~!*-._y'],
    [`attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf`, 'résumé.pdf'],
    // a broken UTF-8 name, or an empty one: the plain name
    [`attachment; filename="bad.pdf"; filename*=UTF-8''%E6%8A`, 'bad.pdf'],
    [`attachment; filename="plain.pdf"; filename*=UTF-8''`, 'plain.pdf'],
    // nothing to go by: the fallback
    [`attachment; filename=""; filename*=UTF-8''`, 'fallback.bin'],
    ['attachment', 'fallback.bin'],
    [null, 'fallback.bin'],
  ])('%s', (value, name) => {
    expect(dispositionFileName(value, 'fallback.bin')).toBe(name);
  });
});
