import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Entry, PageCache, STALE_HEADER, Store, comparableBody, withoutFresh } from './pageCache';
import { groupOf } from './groups';

const W1 = '0f8fad5b-d9cb-469f-a165-70867728950e';
const W2 = '7c9e6679-7425-40de-944b-e07fc1f90ae7';

type Body = unknown | ((n: number) => unknown);

/** A desktop store and a local API on loopback, both in memory, with a request log. */
function harness(owner: string | null = 'a@x.cn|personal') {
  const stored = new Map<string, Entry>(); // key: owner + path
  const state = { owner, ownerHeader: true as boolean };
  const store: Store = {
    get: async (path) => (state.owner ? stored.get(state.owner + path) ?? null : null),
    put: async (e) => {
      if (state.owner) stored.set(state.owner + e.path, e);
    },
    remove: async (path) => {
      stored.delete(state.owner + path);
    },
    owner: async () => state.owner,
  };
  const routes = new Map<string, Body>();
  const hold = new Map<string, Promise<void>>();
  const log: string[] = [];
  const counts = new Map<string, number>();
  const active = { now: 0, most: 0, delayMs: 0 };
  const net = async (method: string, path: string): Promise<Response> => {
    log.push(`${method} ${path}`);
    const n = (counts.get(path) ?? 0) + 1;
    counts.set(path, n);
    active.now++;
    active.most = Math.max(active.most, active.now);
    try {
      const wait = hold.get(path);
      if (wait) await wait;
      if (active.delayMs) await new Promise((r) => setTimeout(r, active.delayMs));
    } finally {
      active.now--;
    }
    const b = routes.get(path.split('?')[0]) ?? routes.get(path);
    const headers: Record<string, string> = { 'content-type': 'application/json' };
    if (state.ownerHeader) headers['x-tidepost-owner'] = state.owner ? encodeURIComponent(state.owner) : '';
    if (b === undefined) return new Response('{"error":"未找到"}', { status: 404, headers });
    const v = typeof b === 'function' ? (b as (n: number) => unknown)(n) : b;
    return new Response(JSON.stringify(v), { status: 200, headers });
  };
  const events: [string, unknown][] = [];
  const page = () =>
    new PageCache({
      store,
      fetcher: (path) => net('GET', path),
      emit: (name, detail) => events.push([name, detail]),
    });
  let cache = page();
  /** The page loads again: a new cache over the same desktop store. */
  const reload = () => {
    cache = page();
  };
  const get = async (path: string) => {
    const res = await cache.wrap('GET', path, () => net('GET', path));
    return { status: res.status, body: await res.json() };
  };
  const send = (method: string, path: string) => cache.wrap(method, path, () => net(method, path));
  const settle = () => vi.advanceTimersByTimeAsync(0);
  const requests = (path: string) => log.filter((l) => l === `GET ${path}`).length;
  return {
    get cache() {
      return cache;
    },
    reload, state, stored, routes, hold, log, active, events, get, send, settle, requests,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-01T08:00:00Z'));
});
afterEach(() => vi.useRealTimers());

describe('page answer cache scenarios', () => {
  it('marks a stored answer as stale while its fresh read is out; a fresh read landing first leaves nothing to announce', async () => {
    const h = harness();
    let version = 1;
    h.routes.set('/api/inbox', () => ({ items: version === 1 ? [1] : [1, 2] }));
    const first = await h.send('GET', '/api/inbox');
    expect(first.headers.get(STALE_HEADER)).toBeNull();
    vi.advanceTimersByTime(15_000);
    version = 2;
    let release!: () => void;
    h.hold.set('/api/inbox', new Promise<void>((r) => (release = r)));
    const old = await h.send('GET', '/api/inbox');
    expect(old.headers.get(STALE_HEADER)).toBe('1');
    expect((await old.json()).items).toEqual([1]);
    // the screen asks at once for a fresh answer, which lands before the background read
    expect((await h.get('/api/inbox?fresh=1')).body.items).toEqual([1, 2]);
    release();
    await h.settle();
    expect(h.requests('/api/inbox')).toBe(2);
    expect(h.events).toEqual([]);
  });

  it('serves within 15 s without a request, then serves and revalidates; a serverNow-only difference announces nothing', async () => {
    const h = harness();
    h.routes.set('/api/inbox', (n: number) => ({ items: [1, 2], serverNow: `t${n}`, meta: { serverNow: n } }));
    expect((await h.get('/api/inbox')).body.items).toEqual([1, 2]);
    vi.advanceTimersByTime(14_999);
    await h.get('/api/inbox');
    expect(h.requests('/api/inbox')).toBe(1);

    vi.advanceTimersByTime(1);
    expect((await h.get('/api/inbox')).body.serverNow).toBe('t1'); // stored answer at once
    await h.settle();
    expect(h.requests('/api/inbox')).toBe(2); // background read
    expect(h.events).toEqual([]);

    h.routes.set('/api/inbox', { items: [3], serverNow: 'later' });
    vi.advanceTimersByTime(15_000);
    await h.get('/api/inbox');
    await h.settle();
    expect(h.events).toEqual([['tidepost:inbox-changed', undefined]]);
    expect((await h.get('/api/inbox')).body.items).toEqual([3]);
  });

  it('writes mark every group stale; reads within 10 s wait for fresh answers, later ones revalidate', async () => {
    const h = harness();
    h.routes.set('/api/works', (n: number) => ({ items: [], n }));
    h.routes.set('/api/emails/x/handle', { ok: true });
    h.routes.set('/api/emails/x/preview', { ok: true });
    await h.get('/api/works');
    vi.advanceTimersByTime(1000);

    await h.send('POST', '/api/emails/x/preview'); // not a change
    expect((await h.get('/api/works')).body.n).toBe(1);
    expect(h.requests('/api/works')).toBe(1);

    await h.send('POST', '/api/emails/x/handle');
    vi.advanceTimersByTime(9_999);
    expect((await h.get('/api/works')).body.n).toBe(2); // sent now
    expect(h.requests('/api/works')).toBe(2);

    vi.advanceTimersByTime(1);
    await h.send('POST', '/api/emails/x/handle');
    vi.advanceTimersByTime(10_000);
    expect((await h.get('/api/works')).body.n).toBe(2); // stored answer, stale: revalidated
    await h.settle();
    expect(h.requests('/api/works')).toBe(3);
    expect(h.events.map((e) => e[0])).toEqual(['tidepost:works-changed']);
  });

  it('an owner change drops answers in flight and old owners\u2019 entries stay apart', async () => {
    const h = harness('a@x.cn|personal');
    h.routes.set('/api/mailboxes', () => ({ who: h.state.owner }));
    h.routes.set('/api/context/space', { ok: true });
    await h.get('/api/mailboxes');

    let release!: () => void;
    h.hold.set('/api/teams', new Promise<void>((r) => (release = r)));
    h.routes.set('/api/teams', { teams: ['old'] });
    const slow = h.get('/api/teams');
    await h.settle();
    h.state.owner = 'a@x.cn|11111111-2222-3333-4444-555555555555';
    await h.send('POST', '/api/context/space');
    expect(h.cache.owner).toBe('a@x.cn|11111111-2222-3333-4444-555555555555');
    release();
    h.hold.clear();
    expect((await slow).body.teams).toEqual(['old']); // the caller still gets its answer...
    expect(h.cache.has('/api/teams')).toBe(false); // ...but it is not kept for the new owner

    expect((await h.get('/api/mailboxes')).body.who).toBe('a@x.cn|11111111-2222-3333-4444-555555555555');
    expect(h.requests('/api/mailboxes')).toBe(2);
    expect(h.events).toEqual([]); // an owner-changing request announces nothing itself

    // An answer naming another owner switches to it and asks the guard to reload.
    h.state.owner = 'a@x.cn|personal';
    h.routes.set('/api/desktop/shell', { user: {} });
    await h.get('/api/desktop/shell');
    expect(h.events).toEqual([['desktop:refresh', undefined]]);
    expect((await h.get('/api/mailboxes')).body.who).toBe('a@x.cn|personal'); // from memory
    expect(h.requests('/api/mailboxes')).toBe(2);

    // Sign-in required: no owner, nothing is kept.
    h.cache.clearOwner();
    h.state.ownerHeader = false;
    h.state.owner = null;
    await h.get('/api/mailboxes');
    await h.get('/api/mailboxes');
    expect(h.requests('/api/mailboxes')).toBe(4);
  });

  it('reads the store after a restart and ignores an entry of another group', async () => {
    const h = harness();
    const at = Date.now() - 1000;
    h.stored.set('a@x.cn|personal/api/email-labels', { path: '/api/email-labels', group: 'labels', status: 200, contentType: 'application/json', body: '{"labels":["s"]}', at });
    h.stored.set('a@x.cn|personal/api/mailboxes', { path: '/api/mailboxes', group: 'inbox', status: 200, contentType: 'application/json', body: '{"stale":true}', at });
    h.routes.set('/api/mailboxes', { fresh: true });
    expect((await h.get('/api/email-labels')).body.labels).toEqual(['s']);
    expect((await h.get('/api/mailboxes')).body).toEqual({ fresh: true });
    expect(h.log).toEqual(['GET /api/mailboxes']);
  });

  it('keeps the time of the last change across page loads: an answer read before it is never served as fresh', async () => {
    const h = harness();
    let items = [1, 2];
    h.routes.set('/api/inbox', () => ({ items }));
    h.routes.set('/api/mailboxes/m/delete', () => {
      items = [2];
      return { ok: true };
    });
    await h.get('/api/inbox');
    vi.advanceTimersByTime(2_000);
    await h.send('POST', '/api/mailboxes/m/delete');
    h.reload();
    vi.advanceTimersByTime(1_000);
    // within 10 s of the change: read now, not served from the store
    expect((await h.get('/api/inbox')).body.items).toEqual([2]);
    expect(h.requests('/api/inbox')).toBe(2);
    // an answer read after the change is served from the store as before
    h.reload();
    expect((await h.get('/api/inbox')).body.items).toEqual([2]);
    expect(h.requests('/api/inbox')).toBe(2);

    // later than 10 s: the older answer is shown marked stale and read again
    h.routes.set('/api/works', () => ({ items }));
    await h.get('/api/works');
    vi.advanceTimersByTime(1_000);
    await h.send('POST', '/api/mailboxes/m/delete');
    items = [3];
    h.reload();
    vi.advanceTimersByTime(10_000);
    const shown = await h.cache.wrap('GET', '/api/works', () => Promise.reject(new Error('not sent')));
    expect(shown.headers.get(STALE_HEADER)).toBe('1');
    await h.settle();
    expect(h.events).toEqual([['tidepost:works-changed', undefined]]);

    // a group marked stale by the desktop counts too
    h.events.length = 0;
    h.cache.refreshGroup('labels');
    await h.settle();
    h.reload();
    h.routes.set('/api/email-labels', { labels: [] });
    expect(h.cache.has('/api/email-labels')).toBe(false);
    h.stored.set('a@x.cn|personal/api/email-labels', {
      path: '/api/email-labels', group: 'labels', status: 200, contentType: 'application/json', body: '{"labels":["old"]}', at: Date.now() - 1,
    });
    expect((await h.send('GET', '/api/email-labels')).headers.get(STALE_HEADER)).toBe('1');
  });

  it('evicts the least recently used entry of the least recently used owner past 200, never the current owner\u2019s last', async () => {
    const h = harness('old@x.cn|personal');
    h.routes.set('/api/works/summary', {});
    await h.get('/api/works/summary');
    h.state.owner = 'new@x.cn|personal';
    await h.get('/api/desktop/shell'); // no group; its owner header switches owners
    for (let i = 0; i < 199; i++) {
      h.routes.set(`/api/inbox?page=${i}`, { i });
      await h.get(`/api/inbox?page=${i}`);
    }
    expect(h.cache.size).toBe(200);
    h.routes.set('/api/inbox?page=199', {});
    await h.get('/api/inbox?page=199');
    expect(h.cache.size).toBe(200);
    // The old owner's only entry went first; switching back reads it from the store again.
    h.state.owner = 'old@x.cn|personal';
    await h.get('/api/desktop/shell'); // no group; carries the owner header
    expect(h.cache.has('/api/works/summary')).toBe(false);
    await h.get('/api/works/summary');
    expect(h.requests('/api/works/summary')).toBe(1); // from the store, not the API
    // Now the new owner is least recently used: its oldest page goes.
    h.state.owner = 'new@x.cn|personal';
    await h.get('/api/desktop/shell');
    expect(h.cache.has('/api/inbox?page=0')).toBe(false);
    expect(h.cache.has('/api/inbox?page=1')).toBe(true);
  });

  it('answers a work detail from a cached list at once, marked provisional, then announces the real one', async () => {
    const h = harness();
    h.routes.set('/api/works', { items: [{ id: W1, title: 'Pay' }] });
    h.routes.set(`/api/works/${W1}`, { work: { id: W1, title: 'Pay' }, emails: [1] });
    let release!: () => void;
    h.hold.set(`/api/works/${W1}`, new Promise<void>((r) => (release = r)));
    await h.get('/api/works');
    await h.settle(); // the prefetch of W1 is now in flight
    expect(h.requests(`/api/works/${W1}`)).toBe(1);

    const first = await h.get(`/api/works/${W1}`);
    expect(first.body).toEqual({ work: { id: W1, title: 'Pay' }, emails: [], events: [], attachments: [], provisional: true });
    release();
    await vi.advanceTimersByTimeAsync(200);
    expect(h.events).toEqual([['tidepost:api-refreshed', { path: `/api/works/${W1}` }]]);
    expect((await h.get(`/api/works/${W1}`)).body.emails).toEqual([1]);
    expect(h.requests(`/api/works/${W1}`)).toBe(1);
  });

  it('prefetches at most 8 work details per list with at most 2 in flight', async () => {
    const h = harness();
    const ids = Array.from({ length: 10 }, (_, i) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`);
    h.routes.set('/api/works', { items: ids.map((id) => ({ id })) });
    for (const id of ids) h.routes.set(`/api/works/${id}`, { work: { id } });
    await h.get('/api/works?status=todo');
    h.active.most = 0;
    h.active.delayMs = 5;
    await vi.advanceTimersByTimeAsync(100);
    const details = h.log.filter((l) => l.startsWith('GET /api/works/'));
    expect(details).toEqual(ids.slice(0, 8).map((id) => `GET /api/works/${id}`));
    expect(h.active.most).toBe(2);
  });

  it('never serves a running tidy-up from the cache, and a failed re-read drops the entry', async () => {
    const h = harness();
    h.routes.set('/api/mail-tidy/current', { job: { state: 'running' } });
    await h.get('/api/mail-tidy/current');
    await h.get('/api/mail-tidy/current');
    expect(h.requests('/api/mail-tidy/current')).toBe(2);
    h.routes.set('/api/mail-tidy/current', { job: { state: 'done', groupProgress: { settled: true } } });
    await h.get('/api/mail-tidy/current');
    await h.get('/api/mail-tidy/current');
    expect(h.requests('/api/mail-tidy/current')).toBe(3);

    h.routes.delete('/api/mail-tidy/current'); // now answers 404
    vi.advanceTimersByTime(15_000);
    await h.get('/api/mail-tidy/current');
    await h.settle();
    expect(h.cache.has('/api/mail-tidy/current')).toBe(false);
    expect(h.stored.size).toBe(0);
  });

  it('stores a fresh=1 answer under the path without it, and refreshes billing after a fulfilled checkout', async () => {
    const h = harness();
    h.routes.set('/api/email-labels', (n: number) => ({ n }));
    await h.get('/api/email-labels?fresh=1');
    await h.get('/api/email-labels');
    expect(h.log).toEqual(['GET /api/email-labels?fresh=1']);

    h.routes.set('/api/billing/overview', (n: number) => ({ n }));
    h.routes.set('/api/billing/checkout-result', { state: 'fulfilled' });
    await h.get('/api/billing/overview');
    await h.get('/api/billing/checkout-result?id=1');
    await h.settle();
    expect(h.requests('/api/billing/overview')).toBe(2);
    expect(h.events).toEqual([['tidepost:billing-changed', undefined]]);
  });
});

describe('cache helpers', () => {
  it.each([
    ['/api/works', 'works'],
    [`/api/works/${W2.toUpperCase()}`, 'works'],
    ['/api/works/assignees', 'spaceExtras'],
    ['/api/works/summaries?x=1', 'works'],
    [`/api/inbox/${W1}`, 'inbox'],
    [`/api/emails/${W1}/reply`, 'inbox'],
    [`/api/emails/${W1}/body`, null],
    ['/api/alerts/rules', 'integrations'],
    ['/api/desktop/shell', null],
    ['/api/apps/purchases', 'apps'],
    ['/api/user-scenes', 'apps'],
    [`/api/user-scenes/${W1}`, null],
    ['/api/user-scenes/samples?q=x', null],
  ])('group of %s is %s', (path, group) => {
    expect(groupOf(path)).toBe(group);
  });

  it.each([
    ['/api/inbox?fresh=1', '/api/inbox'],
    ['/api/inbox?tab=done&fresh=1', '/api/inbox?tab=done'],
    ['/api/inbox?fresh=1&tab=done', '/api/inbox?tab=done'],
  ])('withoutFresh(%s)', (input, output) => {
    expect(withoutFresh(input)).toBe(output);
  });

  it('compares bodies without serverNow at any depth, and non-JSON as text', () => {
    expect(comparableBody('{"a":[{"serverNow":1,"b":2}],"serverNow":3}')).toBe(comparableBody('{"a":[{"b":2}]}'));
    expect(comparableBody('not json')).toBe('not json');
  });
});
