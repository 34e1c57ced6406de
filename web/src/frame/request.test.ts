import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApiFetch, localApiPath, PageLocation } from './request';

function answer(status: number, headers: Record<string, string> = {}, body = '{}') {
  return new Response(body, { status, headers: { 'content-type': 'application/json', ...headers } });
}
const starting = () => answer(503, { 'x-tidepost-starting': '1' }, '{"code":"starting","error":"正在启动，请稍候"}');

function loc(pathname = '/inbox', search = ''): PageLocation & { assigned: string[] } {
  const assigned: string[] = [];
  return { protocol: 'http:', host: '127.0.0.1:4000', pathname, search, assign: (u) => assigned.push(u), assigned };
}

describe('start-up retries', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends at most 41 times, 250 ms apart, then hands the 503 on', async () => {
    const rawFetch = vi.fn(async () => starting());
    const f = createApiFetch({ rawFetch, base: 'quillhub://localhost', lang: () => 'zh', location: loc() });
    const done = f('/api/desktop/shell');
    await vi.advanceTimersByTimeAsync(0);
    expect(rawFetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(249);
    expect(rawFetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(rawFetch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(250 * 45);
    expect(rawFetch).toHaveBeenCalledTimes(41);
    expect((await done).status).toBe(503);
  });

  it.each([
    ['ready after three refusals', [starting(), starting(), starting(), answer(200)], 4, 200],
    ['a 503 without the starting header is not repeated', [answer(503)], 1, 503],
    ['the starting header on another status is not repeated', [answer(500, { 'x-tidepost-starting': '1' })], 1, 500],
  ])('%s', async (_name, answers, sends, status) => {
    const rawFetch = vi.fn(async () => answers.shift() ?? answer(599));
    const f = createApiFetch({ rawFetch, base: '', lang: () => 'zh', location: loc() });
    const done = f('/api/inbox');
    await vi.advanceTimersByTimeAsync(250 * 10);
    expect((await done).status).toBe(status);
    expect(rawFetch).toHaveBeenCalledTimes(sends);
  });
});

describe('sign-in redirect', () => {
  it.each([
    ['/inbox', '?tab=done', ['/login?next=%2Finbox%3Ftab%3Ddone']],
    ['/dashboard', '', ['/login?next=%2Fdashboard']],
    ['/login', '?next=%2Finbox', []],
  ])('on %s%s', async (pathname, search, expected) => {
    const location = loc(pathname, search);
    const clearOwner = vi.fn();
    const cache = { wrap: (_m: string, _p: string, send: () => Promise<Response>) => send(), clearOwner };
    const rawFetch = vi.fn(async () => answer(401, { 'x-tidepost-login': 'required' }));
    const f = createApiFetch({ rawFetch, base: '', lang: () => 'zh', location, cache });
    const res = await f('/api/works');
    expect(res.status).toBe(401);
    expect(location.assigned).toEqual(expected);
    expect(clearOwner).toHaveBeenCalledTimes(1);
  });

  it('ignores other values of the login header', async () => {
    const location = loc();
    const f = createApiFetch({ rawFetch: async () => answer(401, { 'x-tidepost-login': 'maybe' }), base: '', lang: () => 'zh', location });
    await f('/api/works');
    expect(location.assigned).toEqual([]);
  });
});

describe('what is sent', () => {
  it('sends local API paths to the base with the UI language, keeps a caller-set language and passes others through', async () => {
    const calls: [string, RequestInit | undefined][] = [];
    const rawFetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      calls.push([String(input), init]);
      return answer(200);
    });
    const f = createApiFetch({ rawFetch, base: 'quillhub://localhost', lang: () => 'en', location: loc() });
    await f('/api/inbox?tab=done');
    await f('http://127.0.0.1:4000/api/works?x=1', { method: 'post', headers: { 'x-ui-lang': 'zh' } });
    await f('/assets/logo.png');
    await f('https://example.invalid/api/x');
    expect(calls.map((c) => c[0])).toEqual([
      'quillhub://localhost/api/inbox?tab=done',
      'quillhub://localhost/api/works?x=1',
      '/assets/logo.png',
      'https://example.invalid/api/x',
    ]);
    const h0 = new Headers(calls[0][1]!.headers);
    const h1 = new Headers(calls[1][1]!.headers);
    expect([calls[0][1]!.method, h0.get('x-ui-lang')]).toEqual(['GET', 'en']);
    expect([calls[1][1]!.method, h1.get('x-ui-lang')]).toEqual(['POST', 'zh']);
    expect(calls[2][1]).toBeUndefined();
  });

  it.each([
    ['/api/inbox', '/api/inbox'],
    ['/api', null],
    ['/apix/y', null],
    ['http://127.0.0.1:4000/api/a?b=1', '/api/a?b=1'],
    ['http://127.0.0.1:4001/api/a', null],
    ['https://127.0.0.1:4000/api/a', null],
    ['quillhub://localhost/api/a', null],
  ])('localApiPath(%s)', (address, expected) => {
    expect(localApiPath(address, loc())).toBe(expected);
  });

  it('passes answers through the rewriters in order', async () => {
    const f = createApiFetch({
      rawFetch: async () => answer(200, {}, '{"n":1}'),
      base: '',
      lang: () => 'zh',
      location: loc(),
      rewriters: () => [
        async (_m, _p, r) => answer(200, {}, JSON.stringify({ n: (await r.json()).n + 1 })),
        async (m, p, r) => answer(200, {}, JSON.stringify({ n: (await r.json()).n * 10, m, p })),
      ],
    });
    expect(await (await f('/api/works')).json()).toEqual({ n: 20, m: 'GET', p: '/api/works' });
  });
});
