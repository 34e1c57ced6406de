// The re-analysis watcher: one for the whole page. It keeps an entry per
// e-mail being analysed again, asks the local API about them in rounds (the
// next one 5 s after the last ended, never two at once), ends an entry when
// the analysis is over or has taken 180 s, and tells the user how it ended.
// Pieces subscribe to redraw; the most recent app host is kept to reach the
// request helper, the toasts and the list refresh.

import { fill } from '../../../frame/i18n';
import type { Lang } from '../../../frame/lang';
import { inboxAppsTexts } from '../../../texts/inboxApps';
import type { AppAnswer, AppRequest } from './manifest';

export const POLL_MS = 5_000;
export const GIVE_UP_MS = 180_000;
export const SLOW_MS = 60_000;
export const TICK_MS = 1_000;

export type InboxTab = 'triaging' | 'todo' | 'no_action' | 'done';

export interface WatchEntry {
  emailId: string;
  startedAt: number;
  phase: 'queued' | 'processing';
  processingSince: number | null;
  /** The tab of the e-mail's handling state when the analysis started. */
  originTab: InboxTab | null;
}

/** The inbox tab an e-mail in this handling state is listed in. */
export function tabOfState(state: string | null | undefined): InboxTab | null {
  switch (state) {
    case 'triaging':
      return 'triaging';
    case 'open':
      return 'todo';
    case 'no_action':
      return 'no_action';
    case 'done':
      return 'done';
    default:
      return null;
  }
}

/** The progress bar in percent: a slow curve while queued, a faster one from 30 once processing. */
export function progressPercent(e: WatchEntry, now: number): number {
  if (e.phase === 'processing' && e.processingSince !== null) {
    const p = Math.max(0, now - e.processingSince) / 1000;
    return Math.round(Math.min(95, 30 + 65 * (1 - Math.exp(-p / 8))));
  }
  const t = Math.max(0, now - e.startedAt) / 1000;
  return Math.round(30 * (1 - Math.exp(-t / 10)));
}

export const isSlow = (e: WatchEntry, now: number) => now - e.startedAt > SLOW_MS;
export const waitedSeconds = (e: WatchEntry, now: number) => Math.max(0, Math.floor((now - e.startedAt) / 1000));

export interface WatchToast {
  tone: 'success' | 'error';
  message: string;
  /** The link of the "查看" action. */
  link?: string;
}

/** What one round makes of one entry: kept (perhaps changed), or ended with an optional toast. */
export type RoundStep = { keep: WatchEntry } | { stop: true; toast: WatchToast | null };

/** The answer of GET analyze for one entry (null: the round gave up on it first). */
export function roundStep(e: WatchEntry, answer: AppAnswer | null, now: number, lang: Lang): RoundStep {
  const t = inboxAppsTexts[lang];
  if (now - e.startedAt >= GIVE_UP_MS || answer === null) return { stop: true, toast: null };
  if (!answer.ok) return answer.status === 404 || answer.status === 403 ? { stop: true, toast: null } : { keep: e };
  const status = answer.data.processingStatus;
  if (status === 'pending') return { keep: e.phase === 'queued' ? e : { ...e, phase: 'queued' } };
  if (status === 'processing') return { keep: e.phase === 'processing' ? e : { ...e, phase: 'processing', processingSince: now } };
  if (status === 'failed') {
    const why = typeof answer.data.aiError === 'string' && answer.data.aiError.trim() ? answer.data.aiError : null;
    return { stop: true, toast: { tone: 'error', message: why ? fill(t['done.failed'], { e: why }) : t['done.failedBare'] } };
  }
  if (status === 'completed') {
    const tab = tabOfState(typeof answer.data.handlingState === 'string' ? answer.data.handlingState : null);
    if (tab && tab !== e.originTab)
      return {
        stop: true,
        toast: { tone: 'success', message: fill(t['done.moved'], { tab: t[`tab.${tab}`] }), link: `/inbox?tab=${tab}&focus=${encodeURIComponent(e.emailId)}` },
      };
    return { stop: true, toast: { tone: 'success', message: t['done.updated'] } };
  }
  return { stop: true, toast: null };
}

/** What the watcher needs of the page: the newest app host gives it. */
export interface WatcherHost {
  lang: Lang;
  request: AppRequest;
  notify(toast: WatchToast): void;
  refresh(): void;
}

export interface WatcherClock {
  now(): number;
  later(run: () => void, ms: number): unknown;
  cancel(handle: unknown): void;
}

const browserClock: WatcherClock = {
  now: () => Date.now(),
  later: (run, ms) => setTimeout(run, ms),
  cancel: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class Watcher {
  private entries = new Map<string, WatchEntry>();
  private listeners = new Set<() => void>();
  private host: WatcherHost | null = null;
  private timer: unknown = null;
  private running = false;
  private snapshot: ReadonlyMap<string, WatchEntry> = new Map();

  constructor(private clock: WatcherClock = browserClock) {}

  setHost(host: WatcherHost): void {
    this.host = host;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The entries as they stand; a new map after every change. */
  current = (): ReadonlyMap<string, WatchEntry> => this.snapshot;

  get(emailId: string): WatchEntry | null {
    return this.entries.get(emailId) ?? null;
  }

  /** Starts watching an e-mail whose re-analysis was just requested. */
  watch(emailId: string, handlingState: string | null): void {
    this.entries.set(emailId, { emailId, startedAt: this.clock.now(), phase: 'queued', processingSince: null, originTab: tabOfState(handlingState) });
    this.changed();
    this.schedule();
  }

  /** Forgets every entry (a new sign-in or space). */
  clear(): void {
    this.entries.clear();
    if (this.timer !== null) this.clock.cancel(this.timer);
    this.timer = null;
    this.changed();
  }

  private changed() {
    this.snapshot = new Map(this.entries);
    for (const l of [...this.listeners]) l();
  }

  private schedule() {
    if (this.timer !== null || this.running || this.entries.size === 0) return;
    this.timer = this.clock.later(() => {
      this.timer = null;
      void this.round();
    }, POLL_MS);
  }

  /** One round over every watched e-mail; the next is scheduled once this one has ended. */
  async round(): Promise<void> {
    if (this.running) return;
    const host = this.host;
    if (!host) return this.schedule();
    this.running = true;
    let stopped = false;
    try {
      for (const e of [...this.entries.values()]) {
        const expired = this.clock.now() - e.startedAt >= GIVE_UP_MS;
        const answer = expired ? null : await host.request(`/api/emails/${encodeURIComponent(e.emailId)}/analyze`);
        // the entry may have been started again while the request ran
        if (this.entries.get(e.emailId) !== e) continue;
        const step = roundStep(e, answer, this.clock.now(), host.lang);
        if ('keep' in step) {
          if (step.keep !== e) this.entries.set(e.emailId, step.keep);
          continue;
        }
        this.entries.delete(e.emailId);
        stopped = true;
        if (step.toast) host.notify(step.toast);
      }
    } finally {
      this.running = false;
    }
    this.changed();
    if (stopped) host.refresh();
    this.schedule();
  }
}

/** The page's one watcher. */
export const watcher = new Watcher();
