import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The page's event stream in the headless program: one EventSource, closed
// while the page is hidden or left, opened again when it comes back, and
// the "changed" events delivered once after each reopening.

class FakeSource {
  static all: FakeSource[] = [];
  closed = false;
  listeners = new Map<string, ((ev: Event) => void)[]>();
  constructor(public url: string) {
    FakeSource.all.push(this);
  }
  addEventListener(name: string, h: (ev: Event) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), h]);
  }
  close() {
    this.closed = true;
  }
  fire(name: string, data?: string) {
    for (const h of this.listeners.get(name) ?? []) h({ data } as unknown as Event);
  }
}

const open = () => FakeSource.all.filter((s) => !s.closed);

let windowEvents: EventTarget;
let documentEvents: EventTarget & { visibilityState: string };

beforeEach(() => {
  vi.resetModules();
  FakeSource.all = [];
  windowEvents = new EventTarget();
  documentEvents = Object.assign(new EventTarget(), { visibilityState: 'visible' });
  vi.stubGlobal('EventSource', FakeSource);
  vi.stubGlobal('window', windowEvents);
  vi.stubGlobal('document', documentEvents);
});

afterEach(() => vi.unstubAllGlobals());

function setVisible(state: 'visible' | 'hidden') {
  documentEvents.visibilityState = state;
  documentEvents.dispatchEvent(new Event('visibilitychange'));
}

describe('the page event stream', () => {
  it('opens one stream for every event listened to, and relays each', async () => {
    const { listen } = await import('./bridge');
    const got: unknown[] = [];
    listen('tidepost:navigate', (p) => got.push(p));
    listen('tidepost:changed', (p) => got.push(p));
    expect(open()).toHaveLength(1);
    open()[0].fire('tidepost:navigate', '{"path":"/works"}');
    expect(got).toEqual([{ path: '/works' }]);
  });

  it('closes the stream when the page is left or hidden and opens it again when it is back', async () => {
    const { listen } = await import('./bridge');
    listen('tidepost:changed', () => {});
    windowEvents.dispatchEvent(new Event('pagehide'));
    expect(open()).toHaveLength(0);
    windowEvents.dispatchEvent(new Event('pageshow'));
    expect(open()).toHaveLength(1);
    setVisible('hidden');
    expect(open()).toHaveLength(0);
    setVisible('visible');
    expect(open()).toHaveLength(1);
    expect(open()[0].listeners.has('tidepost:changed')).toBe(true);
  });

  it('after a reopening, asks once for everything that may have changed meanwhile', async () => {
    const { listen } = await import('./bridge');
    const changed: unknown[] = [];
    const navigated: unknown[] = [];
    listen('tidepost:changed', (p) => changed.push(p));
    listen('tidepost:navigate', (p) => navigated.push(p));
    open()[0].fire('open');
    expect(changed).toEqual([]); // the first open missed nothing
    setVisible('hidden');
    setVisible('visible');
    open()[0].fire('open');
    expect(changed).toEqual([{ works: true, inbox: true, notifications: true }]);
    // the browser's own reconnect after the program closed the stream counts too
    open()[0].fire('open');
    expect(changed).toHaveLength(2);
    expect(navigated).toEqual([]); // one-off events are not made up
  });
});

describe('the update status after the program restarted', () => {
  it('is read again when the stream opens again, past the placeholder of a program still starting', async () => {
    vi.useFakeTimers();
    const answers = [
      { state: 'ready', current: '0.1.9', version: '0.2.0' },
      { state: '', current: '' }, // the new program before its updater is set up
      { state: 'idle', current: '0.2.0', version: null },
    ];
    const fetched: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      fetched.push(url);
      const body = JSON.stringify(answers[Math.min(fetched.length - 1, answers.length - 1)]);
      return { ok: true, status: 200, text: async () => body } as unknown as Response;
    });
    vi.resetModules();
    const { getStatus, start } = await import('../about/update').then((m) => ({
      getStatus: () => {
        let seen: unknown = null;
        const stop = m.watchUpdateStatus((s) => (seen = s));
        stop();
        return seen as { current: string; state: string } | null;
      },
      start: m.watchUpdateStatus,
    }));
    start(() => {});
    await vi.runAllTimersAsync();
    expect(getStatus()?.current).toBe('0.1.9');
    open()[0].fire('open');
    open()[0].fire('error');
    open()[0].fire('open'); // the browser's reconnect to the restarted program
    await vi.runAllTimersAsync();
    expect(getStatus()).toMatchObject({ current: '0.2.0', state: 'idle' });
    expect(fetched.filter((u) => u.endsWith('/update_status'))).toHaveLength(3);
    vi.useRealTimers();
  });
});
