import { describe, expect, it } from 'vitest';
import { DEFAULT_FILTERS, listParams, parseWorksAddress, worksQuery } from './address';

const SCENE = 'us:0f8fad5b-d9cb-469f-a165-70867728950e';

describe('the works filters in the address', () => {
  it.each([
    ['', DEFAULT_FILTERS, null],
    ['?status=done&app=bills&q=rent', { ...DEFAULT_FILTERS, status: 'done', app: 'bills', q: 'rent' }, null],
    [`?app=${encodeURIComponent(SCENE)}&due=focus&owner=unassigned&work=w1`, { ...DEFAULT_FILTERS, app: SCENE, due: 'focus', owner: 'unassigned' }, 'w1'],
    // unknown values fall back to their defaults
    ['?status=open&due=soonish&owner=boss&app=Bills', DEFAULT_FILTERS, null],
    ['?app=us:not-a-uuid', DEFAULT_FILTERS, null],
    ['?app=-bills', DEFAULT_FILTERS, null],
  ])('%s', (search, filters, work) => {
    expect(parseWorksAddress(search)).toEqual({ filters, work });
  });

  it('cuts the search text to 50 code points', () => {
    const q = '😀'.repeat(60);
    expect([...parseWorksAddress('?q=' + encodeURIComponent(q)).filters.q]).toHaveLength(50);
  });

  it('leaves the defaults out and reads back what it wrote', () => {
    expect(worksQuery(DEFAULT_FILTERS, null, true)).toBe('');
    const f = { q: '房租 50%', status: 'dismissed', due: 'none', app: SCENE, owner: 'all' } as const;
    const q = worksQuery(f, 'w9', true);
    expect(parseWorksAddress('?' + q)).toEqual({ filters: f, work: 'w9' });
    // the owner tab only exists in team spaces
    expect(worksQuery({ ...DEFAULT_FILTERS, owner: 'all' }, null, false)).toBe('');
  });

  it('sends due only for open works and owner only in team spaces', () => {
    const p = (s: string) => Object.fromEntries(new URLSearchParams(s));
    expect(p(listParams({ ...DEFAULT_FILTERS, due: 'later', q: '  ' }, 50, false))).toEqual({ status: 'todo', limit: '50', offset: '50', due: 'later' });
    expect(p(listParams({ ...DEFAULT_FILTERS, status: 'done', due: 'later', app: 'generic', q: ' x ' }, 0, true))).toEqual({
      status: 'done',
      limit: '50',
      offset: '0',
      owner: 'me',
      q: 'x',
      app: 'generic',
    });
  });
});
