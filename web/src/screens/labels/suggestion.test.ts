import { describe, expect, it } from 'vitest';
import { coverageView, readEstimate, readSuggestion } from './suggestion';

describe('the coverage text choice of the workflow suggestion card', () => {
  it.each([
    ['no workflow: a suggestion', { coverage: { workflows: [], disabled: 0 } }, { kind: 'suggest', pausedNote: false }],
    ['only paused ones: a suggestion with the paused note', { coverage: { workflows: [], disabled: 2 } }, { kind: 'suggest', pausedNote: true }],
    [
      'a workflow on the label itself: nothing at all, even beside a parent one',
      { coverage: { workflows: [{ name: 'P', via: 'parent' }, { name: 'S', via: 'self' }], disabled: 1 }, parentName: '客户' },
      { kind: 'hidden', pausedNote: false },
    ],
    [
      'only workflows of the parent: their names',
      { coverage: { workflows: [{ name: '客户组', via: 'parent' }, { name: '售后', via: 'parent' }], disabled: 0 }, parentName: '客户' },
      { kind: 'parent', parentName: '客户', names: ['客户组', '售后'], pausedNote: false },
    ],
    ['no coverage member at all', {}, { kind: 'suggest', pausedNote: false }],
  ])('%s', (_n, answer, want) => {
    expect(coverageView(answer)).toEqual(want);
  });
});

describe('reading the suggestion', () => {
  it('a suggestion without a name is none; defaults fill the rest', () => {
    expect(readSuggestion({ labelKeys: ['a'] })).toBeNull();
    expect(readSuggestion(null)).toBeNull();
    expect(readSuggestion({ name: 'W', labelKeys: ['a', 3] })).toMatchObject({ labelKeys: ['a'], labelNames: ['a'], assigneeProfileId: null, notifyVia: 'auto', priority: 10 });
  });
  it('an estimate needs its count', () => {
    expect(readEstimate({ days: 30, lost: [] })).toBeNull();
    expect(readEstimate({ in: 4, lost: [{ name: 'X', count: 2 }] })).toEqual({ days: 30, in: 4, lost: [{ name: 'X', count: 2 }] });
  });
});
