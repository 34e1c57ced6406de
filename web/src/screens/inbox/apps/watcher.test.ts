import { describe, expect, it } from 'vitest';
import type { AppAnswer } from './manifest';
import { GIVE_UP_MS, POLL_MS, progressPercent, roundStep, Watcher, WatchEntry, WatchToast } from './watcher';

const START = 1_000_000;
const entry = (extra: Partial<WatchEntry> = {}): WatchEntry => ({ emailId: 'm1', startedAt: START, phase: 'queued', processingSince: null, originTab: 'triaging', ...extra });
const ok = (data: Record<string, unknown>): AppAnswer => ({ ok: true, status: 200, data });
const fail = (status: number): AppAnswer => ({ ok: false, status, error: 'x' });

describe('progress', () => {
  it.each([
    [0, 0, 30],
    [10, 19, 76],
    [60, 30, 95],
    [180, 30, 95],
  ])('at %i s: queued %i %%, processing %i %%', (s, queued, processing) => {
    const now = START + s * 1000;
    expect(progressPercent(entry(), now)).toBe(queued);
    expect(progressPercent(entry({ phase: 'processing', processingSince: START }), now)).toBe(processing);
  });
  it('counts processing without a start time as queued', () => {
    expect(progressPercent(entry({ phase: 'processing', processingSince: null }), START + 10_000)).toBe(19);
  });
});

describe('a watcher round per answer', () => {
  const now = START + 20_000;
  it.each([
    ['404 ends silently', fail(404), { stop: true, toast: null }],
    ['403 ends silently', fail(403), { stop: true, toast: null }],
    ['another failure keeps it', fail(500), { keep: entry() }],
    ['pending keeps it queued', ok({ processingStatus: 'pending' }), { keep: entry() }],
    ['processing moves it on', ok({ processingStatus: 'processing' }), { keep: entry({ phase: 'processing', processingSince: now }) }],
    ['failed with a reason', ok({ processingStatus: 'failed', aiError: '额度不足' }), { stop: true, toast: { tone: 'error', message: 'AI 分析失败：额度不足' } }],
    ['failed without one', ok({ processingStatus: 'failed', aiError: null }), { stop: true, toast: { tone: 'error', message: 'AI 分析失败，可以点「重试」' } }],
    [
      'completed in another tab',
      ok({ processingStatus: 'completed', handlingState: 'open' }),
      { stop: true, toast: { tone: 'success', message: 'AI 分析完成，这封已移到「待办」', link: '/inbox?tab=todo&focus=m1' } },
    ],
    ['completed in the same tab', ok({ processingStatus: 'completed', handlingState: 'triaging' }), { stop: true, toast: { tone: 'success', message: 'AI 分析完成，结果已更新' } }],
    ['another status ends silently', ok({ processingStatus: 'ignored' }), { stop: true, toast: null }],
  ])('%s', (_n, answer, want) => {
    expect(roundStep(entry(), answer, now, 'zh')).toEqual(want);
  });
  it('gives up after 180 s whatever the answer', () => {
    expect(roundStep(entry(), ok({ processingStatus: 'processing' }), START + GIVE_UP_MS, 'zh')).toEqual({ stop: true, toast: null });
  });
});

/** A clock the test moves by hand. */
function fakeClock() {
  let now = START;
  const timers: { at: number; run: () => void }[] = [];
  return {
    now: () => now,
    later: (run: () => void, ms: number) => {
      const t = { at: now + ms, run };
      timers.push(t);
      return t;
    },
    cancel: (h: unknown) => timers.splice(timers.indexOf(h as (typeof timers)[number]), 1),
    pending: () => timers.length,
    async advance(ms: number) {
      now += ms;
      for (const t of timers.filter((x) => x.at <= now)) {
        timers.splice(timers.indexOf(t), 1);
        t.run();
      }
      for (let i = 0; i < 10; i++) await Promise.resolve();
    },
  };
}

describe('the watcher', () => {
  it('runs a round 5 s after the last, one at a time, and refreshes when a watch ends', async () => {
    const clock = fakeClock();
    const w = new Watcher(clock);
    const asked: string[] = [];
    const toasts: WatchToast[] = [];
    let refreshed = 0;
    let answers: AppAnswer[] = [ok({ processingStatus: 'processing' }), ok({ processingStatus: 'completed', handlingState: 'open' })];
    let release: (() => void) | null = null;
    w.setHost({
      lang: 'zh',
      request: (path) => {
        asked.push(path);
        return new Promise((r) => (release = () => r(answers.shift()!)));
      },
      notify: (t) => toasts.push(t),
      refresh: () => refreshed++,
    });
    w.watch('m1', 'triaging');
    await clock.advance(POLL_MS - 1);
    expect(asked).toEqual([]);
    await clock.advance(1);
    expect(asked).toEqual(['/api/emails/m1/analyze']);
    // a slow answer holds the next round back
    await clock.advance(POLL_MS * 3);
    expect(asked).toHaveLength(1);
    release!();
    await clock.advance(0);
    expect(w.get('m1')?.phase).toBe('processing');
    expect(refreshed).toBe(0);
    await clock.advance(POLL_MS);
    expect(asked).toHaveLength(2);
    release!();
    await clock.advance(0);
    expect(w.get('m1')).toBeNull();
    expect(refreshed).toBe(1);
    expect(toasts).toEqual([{ tone: 'success', message: 'AI 分析完成，这封已移到「待办」', link: '/inbox?tab=todo&focus=m1' }]);
    expect(clock.pending()).toBe(0);
    answers = [];
  });

  it('stops a watch after 180 s without asking again and without a message', async () => {
    const clock = fakeClock();
    const w = new Watcher(clock);
    const toasts: WatchToast[] = [];
    let asked = 0;
    w.setHost({ lang: 'zh', request: async () => (asked++, ok({ processingStatus: 'pending' })), notify: (t) => toasts.push(t), refresh: () => {} });
    w.watch('m1', 'triaging');
    for (let s = 0; s < GIVE_UP_MS; s += POLL_MS) await clock.advance(POLL_MS);
    expect(w.get('m1')).toBeNull();
    expect(asked).toBe(GIVE_UP_MS / POLL_MS - 1);
    expect(toasts).toEqual([]);
  });
});
