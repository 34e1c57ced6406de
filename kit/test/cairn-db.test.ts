// The kit's table client: what it sends for each request and how it reads
// the answers (fresh reads, the first order key and the local sort, the
// schema-miss memory, "data" unwrapping, chunked id lists, errors).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Sent = { url: URL; init: any };

let sent: Sent[];
let answers: ((s: Sent) => { status: number; body: string }) | null;

function respond(status: number, body: unknown) {
  return { status, body: typeof body === 'string' ? body : JSON.stringify(body) };
}

async function client() {
  vi.resetModules(); // a fresh module is a fresh kit call: an empty schema-miss memory
  return import('../src/db/cairn-db');
}

beforeEach(() => {
  sent = [];
  answers = null;
  process.env.CAIRN_DB_REST_BASE_URL = 'https://tables.test/db/';
  process.env.CAIRN_DB_API_KEY = 'key-1';
  delete process.env.CAIRN_DB_SCHEMA_MISS_TTL_MS;
  vi.stubGlobal('fetch', async (url: string, init: any) => {
    const s = { url: new URL(url), init };
    sent.push(s);
    const a = answers ? answers(s) : respond(200, []);
    return {
      ok: a.status >= 200 && a.status < 300,
      status: a.status,
      headers: { get: () => null },
      text: async () => a.body,
      json: async () => JSON.parse(a.body),
    };
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('cairnDbFetch', () => {
  it('needs both configuration values', async () => {
    const { cairnDbFetch } = await client();
    process.env.CAIRN_DB_API_KEY = '';
    await expect(cairnDbFetch('works')).rejects.toThrow('Cairn 数据库 REST 环境变量尚未配置');
    expect(sent).toHaveLength(0);
  });

  it('builds the URL, the headers and the fresh-read filters', async () => {
    const { cairnDbFetch } = await client();
    await cairnDbFetch('works', { query: { select: 'id,title', 'team_id.eq': 't1', skipped: undefined, limit: 5 } });
    await cairnDbFetch('works', { query: { 'id.neq': 'given' } });
    await cairnDbFetch('works', { query: { 'id.eq': 'w1' }, init: { method: 'PATCH', body: '{"title":"x"}' } });
    await cairnDbFetch('work_events', { query: {} });
    await cairnDbFetch('work_emails', { init: { method: 'get' } });
    await cairnDbFetch('labels_unknown');
    const [read, given, patch, events, emails, plain] = sent;
    expect(read.url.origin + read.url.pathname).toBe('https://tables.test/db/works');
    expect(read.url.searchParams.get('select')).toBe('id,title');
    expect(read.url.searchParams.get('limit')).toBe('5');
    expect(read.url.searchParams.has('skipped')).toBe(false);
    expect(read.url.searchParams.get('id.neq')).toMatch(/^[0-9a-f-]{36}$/);
    expect(read.init.headers).toEqual({ Authorization: 'Bearer key-1', 'Content-Type': 'application/json' });
    expect(read.init.cache).toBe('no-store');
    expect(given.url.searchParams.getAll('id.neq')).toEqual(['given']);
    expect(patch.url.searchParams.has('id.neq')).toBe(false);
    expect(patch.init.method).toBe('PATCH');
    expect(events.url.searchParams.get('id.neq')).toMatch(/^-\d{13}$/);
    expect(emails.url.searchParams.get('email_id.neq')).toMatch(/^[0-9a-f-]{36}$/);
    expect([...plain.url.searchParams.keys()]).toEqual([]);
  });

  it('sends only the first order key and sorts by all of them locally', async () => {
    const { cairnDbFetch } = await client();
    const rows = [
      { id: 'a', due_at: '2025-03-02', created_at: '1' },
      { id: 'b', due_at: null, created_at: '1' },
      { id: 'c', due_at: '2025-03-01', created_at: '1' },
      { id: 'd', created_at: '3' },
      { id: 'e', due_at: '2025-03-01', created_at: '2' },
    ];
    answers = () => respond(200, rows);
    const out = await cairnDbFetch('work_reminders', {
      query: { order: ' due_at.asc.nullsfirst, created_at.desc ' },
    });
    expect(sent[0].url.searchParams.get('order')).toBe('due_at.asc');
    expect(out.map((r: any) => r.id)).toEqual(['d', 'b', 'e', 'c', 'a']);

    // one key in its sent form: the server's order stands
    const kept = await cairnDbFetch('work_reminders', { query: { order: 'due_at.asc' } });
    expect(kept.map((r: any) => r.id)).toEqual(['a', 'b', 'c', 'd', 'e']);
    // descending puts nulls first by default, numbers compare as numbers, booleans as 0 and 1
    answers = () => respond(200, [{ n: 2 }, { n: 10 }, { n: null }, { n: true }]);
    const numbers = await cairnDbFetch('x', { query: { order: 'n.desc' } });
    expect(sent[2].url.searchParams.get('order')).toBe('n.desc');
    expect(numbers.map((r: any) => r.n)).toEqual([2, 10, null, true]);
    const sorted = await cairnDbFetch('x', { query: { order: 'n.desc.nullslast' } });
    expect(sorted.map((r: any) => r.n)).toEqual([10, 2, true, null]);
  });

  it('remembers a schema miss per request shape within one call', async () => {
    const { cairnDbFetch } = await client();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    answers = () => respond(400, { code: '42703', message: 'column works.owner does not exist' });
    const first = await cairnDbFetch('works', { query: { select: 'id,owner', 'team_id.eq': 't' } }).catch((e) => e);
    expect(first.name).toBe('CairnDbError');
    expect(first.status).toBe(400);
    expect(first.code).toBe('42703');
    expect(first.message).toBe(`Cairn 数据库请求失败（400）：${first.detail}`);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0][0]).toMatch(/^\[cairn-db\] 缺表或缺列，300 秒内同类请求不再发给网关：GET works\?/);

    // the same shape (other filter values) is refused without a request
    const again = await cairnDbFetch('works', { query: { select: 'id,owner', 'team_id.eq': 'other' } }).catch((e) => e);
    expect(again.status).toBe(400);
    expect(sent).toHaveLength(1);
    // another select list is sent
    await cairnDbFetch('works', { query: { select: 'id', 'team_id.eq': 't' } }).catch(() => {});
    expect(sent).toHaveLength(2);
    // after five minutes the shape is sent again
    vi.useFakeTimers({ now: Date.now() + 300001 });
    await cairnDbFetch('works', { query: { select: 'id,owner', 'team_id.eq': 't' } }).catch(() => {});
    expect(sent).toHaveLength(3);

    // a new kit call starts with an empty memory
    const fresh = await client();
    await fresh.cairnDbFetch('works', { query: { select: 'id,owner', 'team_id.eq': 't' } }).catch(() => {});
    expect(sent).toHaveLength(4);
  });

  it('keeps no memory when it is switched off or the error is another', async () => {
    const { cairnDbFetch } = await client();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    process.env.CAIRN_DB_SCHEMA_MISS_TTL_MS = '0';
    answers = () => respond(404, { code: 'PGRST205', message: 'relation "x" does not exist' });
    await cairnDbFetch('x').catch(() => {});
    await cairnDbFetch('x').catch(() => {});
    expect(sent).toHaveLength(2);
    delete process.env.CAIRN_DB_SCHEMA_MISS_TTL_MS;
    answers = () => respond(409, 'duplicate key value violates unique constraint');
    const clash = await cairnDbFetch('x', { init: { method: 'POST', body: '[{"a":1}]' } }).catch((e) => e);
    expect(clash.code).toBeNull();
    await cairnDbFetch('x', { init: { method: 'POST', body: '[{"a":1}]' } }).catch(() => {});
    expect(sent).toHaveLength(4);
  });

  it('reads bodies: empty, rows, and "data" of writes', async () => {
    const { cairnDbFetch } = await client();
    const cases: [string, unknown, string, unknown][] = [
      ['GET', '', 'works', undefined],
      ['PATCH', { data: null }, 'works', []],
      ['PATCH', { data: { id: 'w' } }, 'works', [{ id: 'w' }]],
      ['POST', { data: [{ id: 'a' }] }, 'works', [{ id: 'a' }]],
      ['DELETE', {}, 'works', {}],
      ['POST', { data: 5 }, 'rpc/enqueue_worker_job', { data: 5 }],
      ['GET', { data: 5 }, 'works', { data: 5 }],
    ];
    for (const [method, body, table, expected] of cases) {
      answers = () => respond(200, body);
      expect(await cairnDbFetch(table, { init: { method } })).toEqual(expected);
    }
    answers = () => respond(200, '{broken');
    await expect(cairnDbFetch('works')).rejects.toThrow(SyntaxError);
  });

  it('tells schema misses apart', async () => {
    const { isSchemaMissingError, CairnDbError } = await client();
    expect(isSchemaMissingError(new CairnDbError(404, 'relation does not exist'))).toBe(true);
    expect(isSchemaMissingError(new Error('schema_missing: works'))).toBe(true);
    expect(isSchemaMissingError(new Error('timeout'))).toBe(false);
    expect(isSchemaMissingError('does not exist')).toBe(false);
  });
});

describe('cairnDbFetchIn', () => {
  it('reads 250 ids in three chunks, concatenated in order', async () => {
    const { cairnDbFetchIn } = await client();
    answers = (s) => respond(200, s.url.searchParams.get('id.in')!.split(',').map((id) => ({ id })));
    const ids = Array.from({ length: 250 }, (_, i) => `w${i}`);
    const rows = await cairnDbFetchIn('works', 'id', [...ids, 'w3', '', null], { query: { select: 'id' } });
    expect(sent.map((s) => s.url.searchParams.get('id.in')!.split(',').length)).toEqual([100, 100, 50]);
    expect(sent.every((s) => s.url.searchParams.get('select') === 'id')).toBe(true);
    expect(rows.map((r: any) => r.id)).toEqual(ids);
  });

  it('runs at most `concurrency` requests at once and asks nothing for no values', async () => {
    const { cairnDbFetchIn } = await client();
    expect(await cairnDbFetchIn('works', 'id', [])).toEqual([]);
    expect(sent).toHaveLength(0);
    let running = 0;
    let most = 0;
    vi.stubGlobal('fetch', async (url: string) => {
      running++;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 5));
      running--;
      sent.push({ url: new URL(url), init: {} });
      return { ok: true, status: 200, headers: { get: () => null }, text: async () => '', json: async () => null };
    });
    const rows = await cairnDbFetchIn('works', 'id', ['a', 'b', 'c', 'd', 'e'], { chunkSize: 1, concurrency: 2 });
    expect(rows).toEqual([]);
    expect(sent).toHaveLength(5);
    expect(most).toBe(2);
  });
});
