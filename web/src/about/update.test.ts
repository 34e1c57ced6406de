import { describe, expect, it } from 'vitest';
import { downloadPercent, uploadId, UNREACHABLE } from './update';

describe('update helpers', () => {
  it.each([
    [50, 200, 25],
    [1, 3, 33],
    [300, 200, 100],
    [10, null, null],
    [10, 0, null],
  ])('percent of %d/%s is %s', (downloaded, total, expected) => {
    expect(downloadPercent({ downloaded, total })).toBe(expected);
  });

  it.each([
    ['logs/2025/user-0123456789-x.zip', '01234567'],
    ['logs/abc-def.zip', 'def.zip'],
    ['logs/plain.zip', null],
    ['logs/a-', null],
  ])('upload id of %s', (name, id) => {
    expect(uploadId(name)).toBe(id);
  });

  it('recognises unreachable update servers', () => {
    expect(UNREACHABLE.test('operation Timed Out')).toBe(true);
    expect(UNREACHABLE.test('bad signature')).toBe(false);
  });
});
