import { describe, expect, it } from 'vitest';
import { fill } from '../../frame/i18n';
import { tidyTexts } from '../../texts/tidy';
import { aiStopped, canStart, Estimate, estimateQuery, groupPercent, inboxLink, readEstimate, readJob, remainingMinutes, RemoteState, shownNote, toggleStep, usesAi } from './model';

const est = (p: Partial<Estimate>): Estimate => ({ total: 0, emails: 0, scope: 0, inRange: 0, manual: 0, aiEmails: 0, waiting: 0, unavailable: 0, long: false, ...p });
const ready = (missing: number, timedOut = 0): RemoteState => ({ kind: 'ready', count: { missing, earliest: null, unreachable: timedOut, timedOut } });

describe('start rule and AI use', () => {
  it.each([
    { steps: [], e: est({ total: 5 }), r: ready(3), start: false, ai: false },
    { steps: ['relabel'], e: est({ total: 5 }), r: ready(0), start: true, ai: false },
    { steps: ['relabel'], e: est({}), r: ready(0), start: false, ai: false },
    { steps: ['relabel'], e: est({}), r: ready(4), start: true, ai: false },
    { steps: ['analyze'], e: est({}), r: ready(4), start: true, ai: true },
    { steps: ['analyze'], e: est({ total: 2, aiEmails: 2 }), r: ready(0), start: true, ai: true },
    { steps: ['group'], e: est({}), r: ready(0, 1), start: true, ai: true },
    { steps: ['relabel'], e: est({}), r: { kind: 'failed' } as RemoteState, start: true, ai: false },
    { steps: ['group'], e: est({}), r: { kind: 'failed' } as RemoteState, start: true, ai: true },
  ] as const)('$steps total $e.total remote $r.kind', ({ steps, e, r, start, ai }) => {
    expect(canStart([...steps], e, r)).toBe(start);
    expect(usesAi([...steps], e, r)).toBe(ai);
  });
});

describe('options', () => {
  it('keeps the steps in their fixed order', () => {
    expect(toggleStep(['group'], 'relabel')).toEqual(['relabel', 'group']);
    expect(toggleStep(['relabel', 'group'], 'group')).toEqual(['relabel']);
  });
  it('sends mailboxes and untaggedOnly only when chosen', () => {
    expect(estimateQuery({ steps: ['relabel', 'group'], days: 30, mailboxIds: [], untaggedOnly: false })).toBe('steps=relabel%2Cgroup&days=30');
    expect(estimateQuery({ steps: ['analyze'], days: 'all', mailboxIds: ['a', 'b'], untaggedOnly: true })).toBe('steps=analyze&days=all&mailboxIds=a%2Cb&untaggedOnly=1');
  });
});

describe('progress', () => {
  const job = readJob({ id: 'j', state: 'running', createdAt: '2026-01-01T00:00:00.000Z', total: 100, processed: 10 })!;
  it('gives the remaining minutes, rounded up, and under a minute', () => {
    expect(remainingMinutes(job, Date.parse('2026-01-01T00:01:00.000Z'))).toBe(9);
    expect(remainingMinutes(job, Date.parse('2026-01-01T00:00:05.000Z'))).toBe(0);
    expect(remainingMinutes({ ...job, state: 'paused' }, Date.now())).toBeNull();
    expect(remainingMinutes({ ...job, processed: 0 }, Date.now())).toBeNull();
  });
  it('counts grouping progress as a whole percent up to 100', () => {
    const g = { total: 3, completed: 1, pending: 1, failed: 0, cancelled: 1, failedIds: [], settled: false, refreshed: true, backgroundEnabled: true };
    expect(groupPercent(g)).toBe(66);
    expect(groupPercent({ ...g, completed: 5 })).toBe(100);
  });
  it.each([
    [{ analyzeStopped: 1 }, true],
    [{ analyzeStopped: true }, true],
    [{ analyzeStopped: 0 }, false],
    [{}, false],
  ])('reads the stopped analysis from counters %j', (counters, stopped) => {
    expect(aiStopped({ ...job, counters })).toBe(stopped);
  });
  it('links at most 500 ids to the inbox', () => {
    const ids = Array.from({ length: 600 }, (_, i) => `id${i}`);
    const link = inboxLink(ids);
    expect(new URLSearchParams(link.split('?')[1]).get('ids')!.split(',')).toHaveLength(500);
    expect(inboxLink([])).toBe('/inbox?tab=all');
  });
});

describe('what the cards say', () => {
  it('shows a note that gives a reason, not one that restates the state', () => {
    const job = (state: string, note: string | null) => readJob({ id: 'j', state, note })!;
    expect(shownNote(job('paused', '已暂停'))).toBeNull();
    expect(shownNote(job('cancelled', '已取消'))).toBeNull();
    expect(shownNote(job('running', null))).toBeNull();
    const why = '连续多封邮件调不通 ZUL，已自动暂停，请检查网络或网关后点继续';
    expect(shownNote(job('paused', why))).toBe(why);
  });
  it('counts e-mails once, and never fewer in range than the steps touch', () => {
    const e = readEstimate({ total: 7, emails: 4, scope: 2, inRange: 5 });
    expect([e.total, e.emails, e.inRange]).toEqual([7, 4, 5]);
    expect(readEstimate({ scope: 3 }).inRange).toBe(3); // an answer without it
  });
  it.each([
    ['willProcess', 1, '1 email will be processed'],
    ['willProcess', 2, '2 emails will be processed'],
    ['confirmAi', 1, '1 email is sent to AI analysis again'],
    ['detailUnsure', 1, '1 uncertain, kept as it was'],
    ['remoteUnreachable', 1, '1 mailbox could not be reached and is not counted'],
  ] as const)('English %s with %i', (key, e, text) => {
    expect(fill(tidyTexts.en[key], { e })).toBe(text);
  });
});
