import { describe, expect, it } from 'vitest';
import { classifyLink } from './links';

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
