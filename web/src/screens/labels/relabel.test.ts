import { describe, expect, it } from 'vitest';
import type { Answer } from '../../frame/json';
import { offsetsAfter, retryRelabel, runRelabel, runUntagged, summaryParts } from './relabel';

const ok = (data: Record<string, unknown>): Answer => ({ ok: true, data, status: 200 });
const fail: Answer = { ok: false, error: 'boom', status: 502 };
const tick = () => new Promise<void>((r) => setTimeout(r, 0));

describe('offsets after the first batch', () => {
  it.each([
    [50, 300, [50, 100, 150, 200, 250]],
    [50, 120, [50, 100]],
    [50, 50, []],
    [0, 300, []],
  ])('batch %i of %i', (batch, total, want) => {
    expect(offsetsAfter(batch, total)).toEqual(want);
  });
});

describe('re-sorting analysed mail', () => {
  it('sends the other offsets through three workers at most at once', async () => {
    let inFlight = 0;
    let most = 0;
    const sent: number[] = [];
    const r = await runRelabel({
      post: async (offset) => {
        sent.push(offset);
        inFlight++;
        most = Math.max(most, inFlight);
        await tick();
        inFlight--;
        return ok({ processed: Math.min(offset + 50, 260), total: 260 });
      },
      alive: () => true,
      onProgress: () => {},
    });
    expect(sent.sort((a, b) => a - b)).toEqual([0, 50, 100, 150, 200, 250]);
    expect(most).toBe(3);
    expect(r).toEqual({ processed: 260, total: 260, failed: [], done: true });
  });

  it('keeps failed offsets; one retry round sends only them', async () => {
    const flaky = new Set([100, 200]);
    const sent: number[] = [];
    const deps = {
      post: async (offset: number) => {
        sent.push(offset);
        if (flaky.delete(offset)) return fail;
        return ok({ processed: offset + 50, total: 300 });
      },
      alive: () => true,
      onProgress: () => {},
    };
    const first = await runRelabel(deps);
    if ('error' in first) throw new Error('first batch failed');
    expect(first.failed.sort((a, b) => a - b)).toEqual([100, 200]);
    expect(first.done).toBe(false);
    sent.length = 0;
    const again = await retryRelabel(deps, first);
    expect(sent.sort((a, b) => a - b)).toEqual([100, 200]);
    expect(again).toEqual({ processed: 300, total: 300, failed: [], done: true });
  });

  it('a first batch that processed nothing stops there', async () => {
    const sent: number[] = [];
    const r = await runRelabel({ post: async (o) => (sent.push(o), ok({ processed: 0, total: 300 })), alive: () => true, onProgress: () => {} });
    expect(sent).toEqual([0]);
    expect(r).toMatchObject({ processed: 0, done: true });
  });

  it('a failed first batch is the error', async () => {
    expect(await runRelabel({ post: async () => fail, alive: () => true, onProgress: () => {} })).toEqual({ error: fail });
  });

  it('answers after leaving the screen are ignored and nothing more is sent', async () => {
    let alive = true;
    const sent: number[] = [];
    const progress: number[] = [];
    await runRelabel({
      post: async (o) => {
        sent.push(o);
        if (o === 50) alive = false;
        return ok({ processed: o + 50, total: 500 });
      },
      alive: () => alive,
      onProgress: (p) => progress.push(p.processed),
    });
    expect(sent.length).toBeLessThan(4);
    expect(progress).toEqual([50]);
  });
});

describe('sorting untagged mail', () => {
  const clock = () => {
    let t = 0;
    return { now: () => t, sleep: async (ms: number) => void (t += ms), slept: () => t };
  };

  it('follows the cursor, then polls the waiting ids 200 a request until none is pending', async () => {
    const c = clock();
    const waitIds = Array.from({ length: 250 }, (_, i) => `m${i}`);
    const cursors: unknown[] = [];
    const statusSizes: number[] = [];
    let round = 0;
    const end = await runUntagged({
      post: async (cursor) => {
        cursors.push(cursor);
        return cursor === null
          ? ok({ processed: 100, updated: 40, unmatched: 0, waitIds, nextCursor: 'c1', done: false })
          : ok({ processed: 20, updated: 5, skipped: 1, nextCursor: 'c2', done: true });
      },
      status: async (list) => {
        statusSizes.push(list.length);
        // the first round leaves every id pending, the second finishes them
        return round++ < 2 ? ok({ pendingIds: list }) : ok({ pendingIds: [], labeled: list.length - 10, failed: 10 });
      },
      alive: () => true,
      now: c.now,
      sleep: c.sleep,
      onProgress: () => {},
    });
    expect(cursors).toEqual([null, 'c1']);
    expect(statusSizes).toEqual([200, 50, 200, 50]);
    expect(c.slept()).toBe(10_000);
    expect(end).toEqual({ kind: 'done', sum: { updated: 45, labeled: 230, unmatched: 0, failed: 20, pending: 0, skipped: 1 } });
  });

  it.each([
    ['a batch that processes nothing', ok({ processed: 0, nextCursor: 'c9', done: false })],
    ['the same cursor again', ok({ processed: 5, nextCursor: null, done: false })],
  ])('%s stops as stuck', async (_n, answer) => {
    const c = clock();
    const end = await runUntagged({ post: async () => answer, status: async () => fail, alive: () => true, now: c.now, sleep: c.sleep, onProgress: () => {} });
    expect(end).toEqual({ kind: 'stuck' });
  });

  it('stops waiting after ten minutes and counts the rest as pending', async () => {
    const c = clock();
    let polls = 0;
    const end = await runUntagged({
      post: async () => ok({ processed: 1, waitIds: ['a', 'b'], done: true }),
      status: async (list) => (polls++, ok({ pendingIds: list })),
      alive: () => true,
      now: c.now,
      sleep: c.sleep,
      onProgress: () => {},
    });
    expect(polls).toBe(120);
    expect(end).toMatchObject({ kind: 'done', sum: { pending: 2 } });
  });

  it('the summary names only the parts that are not zero, in order', () => {
    expect(summaryParts({ updated: 3, labeled: 0, unmatched: 1, failed: 0, pending: 2, skipped: 0 })).toEqual(['updated', 'unmatched', 'pending']);
  });
});
