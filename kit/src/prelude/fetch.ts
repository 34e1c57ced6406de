// fetch for the kit's table client: the host "fetch" with the address, the
// method, the Prefer header and a text body; every other header is dropped
// (the host adds the user's token). Host calls are synchronous, so requests
// are not sent as they are started: they wait for the end of the script's
// current turn, and those started in one turn (no one waiting for
// another's answer, as with Promise.all) go to the host as one list, which
// sends them at the same time. One request alone is sent as it always was.
import { hostError, kitHost } from './host';

interface HostAnswer {
  status: number;
  headers: Record<string, string | null>;
  body: string;
}

interface HostRequest {
  url: string;
  method: string;
  prefer: string | null;
  body: string | null;
}

export interface KitResponse {
  ok: boolean;
  status: number;
  headers: { get(name: string): string | null };
  text(): Promise<string>;
  json(): Promise<any>;
}

/** The most requests one host "fetch" takes (the host's bound). */
export const FETCH_LIST = 32;

interface Waiting {
  request: HostRequest;
  resolve(response: KitResponse): void;
  reject(error: unknown): void;
}

let waiting: Waiting[] = [];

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

function response(answer: HostAnswer): KitResponse {
  const body = typeof answer?.body === 'string' ? answer.body : '';
  const status = Number(answer?.status);
  const headers = answer?.headers && typeof answer.headers === 'object' ? answer.headers : {};
  return {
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
  };
}

function send(group: Waiting[]): void {
  if (group.length === 1) {
    const [one] = group;
    try {
      one.resolve(response(kitHost('fetch', one.request)));
    } catch (error) {
      one.reject(error);
    }
    return;
  }
  let replies: unknown;
  try {
    replies = kitHost('fetch', group.map((w) => w.request));
  } catch (error) {
    for (const w of group) w.reject(error);
    return;
  }
  group.forEach((w, i) => {
    const reply = Array.isArray(replies) ? (replies[i] as { ok?: HostAnswer; error?: Record<string, unknown> }) : null;
    if (!reply || typeof reply !== 'object') w.reject(new Error('桌面端调用失败'));
    else if (reply.error) w.reject(hostError(reply.error));
    else w.resolve(response(reply.ok as HostAnswer));
  });
}

function sendWaiting(): void {
  const group = waiting;
  waiting = [];
  for (let at = 0; at < group.length; at += FETCH_LIST) send(group.slice(at, at + FETCH_LIST));
}

export function kitFetch(input: unknown, init?: { method?: unknown; headers?: unknown; body?: unknown }): Promise<KitResponse> {
  const request: HostRequest = {
    url: String(input),
    method: init && init.method !== undefined ? String(init.method).toUpperCase() : 'GET',
    prefer: headerValue(init?.headers, 'prefer'),
    body: typeof init?.body === 'string' ? init.body : null,
  };
  return new Promise<KitResponse>((resolve, reject) => {
    if (!waiting.length) Promise.resolve().then(sendWaiting);
    waiting.push({ request, resolve, reject });
  });
}
