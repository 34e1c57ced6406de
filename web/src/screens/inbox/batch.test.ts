import { describe, expect, it } from 'vitest';
import { fill } from '../../frame/i18n';
import { inboxTexts } from '../../texts/inbox';
import { changedIds, dismissHint, firstError, groupByReason, HINTS_KEY, readBatch, readDismissedHints, resultText, undoInChunks } from './batch';
import type { IT } from './rows';
import { emptyTally, runUntagged } from './untagged';

const tZh: IT = (k, v) => fill(inboxTexts.zh[k], v);
const tEn: IT = (k, v) => fill(inboxTexts.en[k], v);

describe('batch results', () => {
  it.each([
    ['done', 3, 0, null, null, '已完成 3 封'],
    ['move', 2, 0, null, null, '已移动 2 封'],
    ['assign', 1, 2, '成员不在团队', null, '已改派 1 封，2 封没办成（成员不在团队）'],
    ['delete', 0, 1, '删除失败', null, '已删除 0 封，1 封没办成（删除失败）'],
    ['done', 2, 1, '未找到该邮件', '已完成 2 封，1 封没处理（未找到该邮件）', '已完成 2 封，1 封没处理（未找到该邮件）'],
  ] as const)('%s %i ok %i failed', (verb, ok, failed, error, notice, want) => {
    expect(resultText(tZh, verb, ok, failed, error, notice)).toBe(want);
  });

  it.each([
    ['undo', 4, 1, 'gone', 'Undone: 4 emails; 1 failed (gone)'],
    ['undo', 1, 0, null, 'Undone: 1 email'],
    ['done', 0, 0, null, 'Done: 0 emails'],
  ] as const)('reads the English verb %s with %i ok', (verb, ok, failed, error, want) => {
    expect(resultText(tEn, verb, ok, failed, error)).toBe(want);
  });

  it('counts as changed only results without error that changed', () => {
    const a = readBatch({
      results: [{ emailId: 'a' }, { emailId: 'b', unchanged: true }, { emailId: 'c', error: '未找到该邮件', status: 404 }, { emailId: 'd', error: 'x' }],
      succeeded: 2,
      failed: 2,
      notice: '',
      undoIds: ['a', 7],
    });
    expect(changedIds(a)).toEqual(['a']);
    expect(firstError(a)).toBe('未找到该邮件');
    expect([a.notice, a.undoIds]).toEqual([null, ['a']]);
  });
});

describe('undo', () => {
  it('sends 230 ids as 100, 100 and 30', async () => {
    const sent: number[] = [];
    const ids = Array.from({ length: 230 }, (_, i) => `e${i}`);
    const r = await undoInChunks(ids, async (chunk) => {
      sent.push(chunk.length);
      return { ok: true, succeeded: chunk.length, error: null };
    });
    expect(sent).toEqual([100, 100, 30]);
    expect(r).toEqual({ succeeded: 230, error: null });
  });

  it('stops at the first failing chunk', async () => {
    const sent: string[][] = [];
    const r = await undoInChunks(Array.from({ length: 250 }, (_, i) => `e${i}`), async (chunk) => {
      sent.push(chunk);
      return sent.length === 2 ? { ok: false, succeeded: 0, error: '撤销失败' } : { ok: true, succeeded: chunk.length, error: null };
    });
    expect(sent).toHaveLength(2);
    expect(r).toEqual({ succeeded: 100, error: '撤销失败' });
  });
});

describe('dismissed no-rule hints', () => {
  function memory(): Pick<Storage, 'getItem' | 'setItem'> & { data: Map<string, string> } {
    const data = new Map<string, string>();
    return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
  }

  it('keeps 200 keys, newest first; the 201st forgets the oldest', () => {
    const s = memory();
    for (let i = 1; i <= 200; i++) dismissHint(`k${i}`, s);
    expect(readDismissedHints(s)).toHaveLength(200);
    expect(readDismissedHints(s).at(-1)).toBe('k1');
    dismissHint('k201', s);
    const list = readDismissedHints(s);
    expect(list).toHaveLength(200);
    expect(list[0]).toBe('k201');
    expect(list).not.toContain('k1');
    expect(list.at(-1)).toBe('k2');
  });

  it('moves a key dismissed again to the front and survives junk in storage', () => {
    const s = memory();
    dismissHint('a', s);
    dismissHint('b', s);
    expect(dismissHint('a', s)).toEqual(['a', 'b']);
    s.data.set(HINTS_KEY, '{not json');
    expect(readDismissedHints(s)).toEqual([]);
  });
});

describe('untagged sorting run', () => {
  const base = { inbox: 'tab=todo&label=__none__', total: 3, sleep: async () => {}, progress: () => {} };

  it('follows the cursor until done, then waits for the AI in chunks of ids', async () => {
    const calls: [string, unknown][] = [];
    let clock = 0;
    const answers: Record<string, unknown>[] = [
      { processed: 2, updated: 1, unmatched: 1, nextCursor: 'c1', waitIds: ['w1'] },
      { processed: 1, updated: 1, done: true, skipped: 0 },
      { labeled: 1, pendingIds: [] },
    ];
    const r = await runUntagged({
      ...base,
      cursor: null,
      tally: emptyTally(),
      now: () => (clock += 1000),
      post: async (path, body) => {
        calls.push([path, body]);
        return { ok: true, body: answers.shift()!, error: '' };
      },
    });
    expect(calls.map(([p, b]) => [p.split('/').pop(), b])).toEqual([
      ['relabel-untagged', { inbox: base.inbox, cursor: null }],
      ['relabel-untagged', { inbox: base.inbox, cursor: 'c1' }],
      ['status', { ids: ['w1'] }],
    ]);
    expect(r.resumeAt).toBeUndefined();
    expect(r.tally).toMatchObject({ processed: 3, updated: 2, unmatched: 1, aiLabeled: 1, pending: 0 });
  });

  it('stops with the cursor to resume from when a batch fails', async () => {
    const r = await runUntagged({
      ...base,
      cursor: 'c7',
      tally: emptyTally(),
      now: () => 0,
      post: async () => ({ ok: false, body: {}, error: '本地 API 还没有这个功能' }),
    });
    expect(r).toMatchObject({ resumeAt: 'c7', error: '本地 API 还没有这个功能' });
  });
});

describe('an undo grouped by the reason each e-mail showed', () => {
  it('sends each reason once with its e-mails, those without one together', () => {
    const reasons: Record<string, string | null> = { a: '需要回复客户', b: null, c: '需要回复客户', d: '对方在催', e: '' };
    expect(groupByReason(['a', 'b', 'c', 'd', 'e'], (id) => reasons[id])).toEqual([
      { reason: '需要回复客户', ids: ['a', 'c'] },
      { reason: null, ids: ['b', 'e'] },
      { reason: '对方在催', ids: ['d'] },
    ]);
  });
});
