// fetch for the kit's table client: one synchronous host "fetch" with the
// address, the method, the Prefer header and a text body; every other
// header is dropped (the host adds the user's token).
import { kitHost } from './host';

interface HostAnswer {
  status: number;
  headers: Record<string, string | null>;
  body: string;
}

export interface KitResponse {
  ok: boolean;
  status: number;
  headers: { get(name: string): string | null };
  text(): Promise<string>;
  json(): Promise<any>;
}

/** The value of header `wanted` (names compared in lower case) in any of the usual header shapes. */
function headerValue(headers: unknown, wanted: string): string | null {
  if (headers === null || typeof headers !== 'object') return null;
  const entries: [unknown, unknown][] = Array.isArray(headers)
    ? (headers as [unknown, unknown][])
    : typeof (headers as { entries?: unknown }).entries === 'function' &&
        !Object.prototype.hasOwnProperty.call(headers, 'entries')
      ? Array.from((headers as { entries(): Iterable<[unknown, unknown]> }).entries())
      : Object.entries(headers as Record<string, unknown>);
  for (const entry of entries) {
    if (Array.isArray(entry) && String(entry[0]).toLowerCase() === wanted) return String(entry[1]);
  }
  return null;
}

export function kitFetch(input: unknown, init?: { method?: unknown; headers?: unknown; body?: unknown }): Promise<KitResponse> {
  let answer: HostAnswer;
  try {
    answer = kitHost('fetch', {
      url: String(input),
      method: init && init.method !== undefined ? String(init.method).toUpperCase() : 'GET',
      prefer: headerValue(init?.headers, 'prefer'),
      body: typeof init?.body === 'string' ? init.body : null,
    });
  } catch (error) {
    return Promise.reject(error);
  }
  const body = typeof answer.body === 'string' ? answer.body : '';
  const status = Number(answer.status);
  const headers = answer.headers && typeof answer.headers === 'object' ? answer.headers : {};
  return Promise.resolve({
    ok: status >= 200 && status < 300,
    status,
    headers: {
      get(name: string) {
        const key = String(name).toLowerCase();
        return Object.prototype.hasOwnProperty.call(headers, key) ? (headers[key] ?? null) : null;
      },
    },
    text: () => Promise.resolve(body),
    json: () => Promise.resolve().then(() => JSON.parse(body)),
  });
}
