import { describe, expect, it } from 'vitest';
import { safeNext, safeNextOf } from './safeNext';

describe('safe next', () => {
  it.each([
    ['/inbox?tab=done', '/inbox?tab=done'],
    ['  /works?work=1  ', '/works?work=1'],
    ['/dashboard#x', '/dashboard#x'],
    ['/login-help', '/login-help'],
    ['', null],
    ['   ', null],
    ['inbox', null],
    ['//evil.example/x', null],
    ['/\\evil.example', null],
    ['/inbox\n', '/inbox'],
    ['/in\tbox', null],
    ['/in\u007fbox', null],
    ['/', null],
    ['/login', null],
    ['/login?next=/x', null],
    ['/login/other', null],
    ['/api/emails/1', null],
    ['/./login', null],
    ['/x/../api/y', null],
    ['https://evil.example/', null],
    ['/' + 'a'.repeat(1999), '/' + 'a'.repeat(1999)],
    ['/' + 'a'.repeat(2000), null],
  ])('%j -> %j', (input, expected) => {
    expect(safeNext(input)).toBe(expected);
  });

  it('takes the first of repeated values from a query', () => {
    expect(safeNextOf('?next=%2Finbox%3Ftab%3Ddone&next=%2Fworks')).toBe('/inbox?tab=done');
    expect(safeNextOf('?next=%2F%2Fevil')).toBeNull();
    expect(safeNextOf('')).toBeNull();
  });
});
