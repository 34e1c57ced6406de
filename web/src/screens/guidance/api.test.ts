import { describe, expect, it } from 'vitest';
import { requestJson } from './api';

const t = { network: 'NET', http: (s: number) => `HTTP ${s}`, badJson: (s: number) => `BAD ${s}` };
const answer = (status: number, body: string) => async () => new Response(body, { status });

describe('the guidance JSON helper', () => {
  it.each([
    ['a JSON object', answer(200, '{"ok":true}'), { ok: true, data: { ok: true }, status: 200 }],
    ['an empty success', answer(200, ''), { ok: true, data: {}, status: 200 }],
    ['an unparsable body', answer(502, '<html>'), { ok: false, error: 'BAD 502', status: 502 }],
    ['a JSON array', answer(200, '[1]'), { ok: false, error: 'BAD 200', status: 200 }],
    ['a failure with its text', answer(409, '{"error":"草稿已改"}'), { ok: false, error: '草稿已改', status: 409 }],
    ['a failure without text', answer(500, '{}'), { ok: false, error: 'HTTP 500', status: 500 }],
    ['no answer', async () => Promise.reject(new TypeError('down')), { ok: false, error: 'NET', status: 0 }],
  ])('%s', async (_n, send, expected) => {
    expect(await requestJson(send as () => Promise<Response>, t)).toMatchObject(expected);
  });
});
