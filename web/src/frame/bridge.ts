// The desktop bridge: calls desktop commands and listens to desktop events.
//
// Two transports, chosen once at load by whether the page runs in the GTK
// window (window.webkit.messageHandlers present) or in the headless program:
//
// GTK window (WebKitGTK script-message handler with reply):
//   command  window.webkit.messageHandlers.tidepost.postMessage({"command": NAME, "args": {...}})
//            returns a promise; fulfilled with the command's JSON value (null
//            when it has nothing to return), rejected with the failure text
//            (a string, or an Error whose message is the text).
//   events   the shell calls the page function window.__tidepostEvent(name, payload)
//            through call_async_javascript_function with {"name": NAME, "payload": VALUE}
//            as arguments (never JavaScript built from strings).
//
// Headless program (same origin as the page, http://127.0.0.1:PORT):
//   command  POST /__desktop/command/<NAME> with the JSON arguments as body
//            (content-type application/json; "{}" when there are none).
//            2xx: body is the JSON value (null included).
//            Any other status: the command failed; the body is the failure
//            text (text/plain; charset=utf-8). Unknown names fail the same way.
//   events   GET /__desktop/events, text/event-stream; one message per event:
//              event: <NAME>\n
//              data: <compact JSON payload on one line>\n\n
//            The page listens with EventSource per event name and reconnects
//            as EventSource does; it closes the stream while hidden or left
//            and, on opening it again, reads again what it may have missed.

import { errorIn } from './errors';
import { currentLang } from './lang';

type Handler = (payload: unknown) => void;

interface WebkitWindow {
  webkit?: { messageHandlers?: Record<string, { postMessage(msg: unknown): Promise<unknown> | unknown }> };
  __tidepostEvent?: (name: string, payload: unknown) => void;
}

export const MESSAGE_HANDLER = 'tidepost';
export const COMMAND_PREFIX = '/__desktop/command/';
export const EVENTS_PATH = '/__desktop/events';

/** Whether the page runs inside the GTK window. */
export function inWebkitWindow(): boolean {
  if (typeof window === 'undefined') return false;
  return !!(window as unknown as WebkitWindow).webkit?.messageHandlers;
}

/** The text of a failure as the page shows it. */
export function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

const listeners = new Map<string, Set<Handler>>();
const reopenWatchers = new Set<() => void>();

/**
 * Calls `fn` each time the headless program's event stream opens again after
 * it was lost or closed (the program restarted, the page was hidden): state
 * the page keeps from events is then to be read again. Answers the function
 * that stops it.
 */
export function onEventsReopened(fn: () => void): () => void {
  reopenWatchers.add(fn);
  return () => {
    reopenWatchers.delete(fn);
  };
}

function dispatch(name: string, payload: unknown): void {
  for (const h of [...(listeners.get(name) ?? [])]) {
    try {
      h(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

// ---- GTK window ----

async function invokeWebkit(name: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = (window as unknown as WebkitWindow).webkit?.messageHandlers?.[MESSAGE_HANDLER];
  if (!handler) throw '桌面桥接不可用';
  try {
    const v = await handler.postMessage({ command: name, args });
    return v === undefined ? null : v;
  } catch (e) {
    throw failureText(e);
  }
}

// ---- headless program ----

const nativeFetch: typeof fetch | undefined = typeof fetch === 'function' ? fetch.bind(globalThis) : undefined;
let source: EventSource | null = null;
const sourceNames = new Set<string>();
let everOpened = false;
let lifecycleWatched = false;

/**
 * The events that say "something changed, read it again", with the payload
 * that asks for everything: a stream that was closed for a while (the page
 * hidden or kept in the back/forward cache, or the program closing it)
 * missed some of them, so on reopening each is delivered once.
 */
const MISSED: Record<string, unknown> = {
  'tidepost:changed': { works: true, inbox: true, notifications: true },
  'tidepost:mailboxes-changed': null,
};

function relay(name: string): (ev: Event) => void {
  return (ev) => {
    const data = (ev as MessageEvent).data;
    let payload: unknown = null;
    try {
      payload = data === undefined || data === '' ? null : JSON.parse(data);
    } catch {
      payload = data;
    }
    dispatch(name, payload);
  };
}

function openSource(): void {
  if (source || typeof EventSource === 'undefined') return;
  const s = new EventSource(EVENTS_PATH);
  source = s;
  for (const name of sourceNames) s.addEventListener(name, relay(name));
  // Every open after the first (ours, or the browser's own reconnect) may
  // follow missed events.
  s.addEventListener('open', () => {
    if (everOpened) {
      for (const name of sourceNames) if (name in MISSED) dispatch(name, MISSED[name]);
      for (const fn of [...reopenWatchers]) fn();
    }
    everOpened = true;
  });
}

function closeSource(): void {
  source?.close();
  source = null;
}

/**
 * A page that is left or hidden holds no stream: the browser keeps a left
 * page in its back/forward cache with its connections open, and a few such
 * pages take every connection it opens to the program.
 */
function watchLifecycle(): void {
  if (lifecycleWatched || typeof window === 'undefined') return;
  lifecycleWatched = true;
  window.addEventListener('pagehide', closeSource);
  window.addEventListener('pageshow', () => {
    if (document.visibilityState !== 'hidden') openSource();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') closeSource();
    else openSource();
  });
}

async function invokeHttp(name: string, args: Record<string, unknown>): Promise<unknown> {
  if (!nativeFetch) throw '桌面桥接不可用';
  let res: Response;
  try {
    res = await nativeFetch(COMMAND_PREFIX + encodeURIComponent(name), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(args),
    });
  } catch (e) {
    throw failureText(e);
  }
  const text = await res.text();
  if (!res.ok) throw text || `HTTP ${res.status}`;
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    throw '桌面命令的回答不是 JSON';
  }
}

function watchHttp(name: string): void {
  if (typeof EventSource === 'undefined') return;
  watchLifecycle();
  if (sourceNames.has(name)) return;
  sourceNames.add(name);
  if (source) source.addEventListener(name, relay(name));
  else if (typeof document === 'undefined' || document.visibilityState !== 'hidden') openSource();
}

// ---- public ----

let webkitMode: boolean | null = null;

function isWebkit(): boolean {
  if (webkitMode === null) {
    webkitMode = inWebkitWindow();
    if (webkitMode) (window as unknown as WebkitWindow).__tidepostEvent = dispatch;
  }
  return webkitMode;
}

/** Calls a desktop command; resolves with its JSON value, rejects with its failure text in the UI language. */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const call = isWebkit() ? invokeWebkit(name, args) : invokeHttp(name, args);
  return call.catch((e: unknown) => {
    throw errorIn(currentLang(), failureText(e));
  }) as Promise<T>;
}

/** Listens to a desktop event; answers the function that stops listening. */
export function listen(name: string, handler: Handler): () => void {
  if (!isWebkit()) watchHttp(name);
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(handler);
  return () => {
    listeners.get(name)?.delete(handler);
  };
}

/** Calls a command whose failure does not matter. */
export function invokeQuietly(name: string, args: Record<string, unknown> = {}): void {
  invoke(name, args).catch(() => {});
}

/** Registers the page side of the bridge (the GTK window's event entry point). */
export function installBridge(): void {
  isWebkit();
}
