// The shared reader of the setup status: one request at a time; every answer
// is announced to the guide and to the layout's card through page events.

import { emitPage } from '../frame/events';

export interface Step {
  key: string;
  done: boolean;
  optional: boolean;
  /** The page to open for the step. */
  href: string;
}

/** The layout card's progress as the program answers it; null once the checklist is complete. */
export interface Progress {
  done: number;
  total: number;
  next: string | null;
}

export interface Facts {
  mailboxes: number;
  mailboxErrors: number;
  synced: number;
  labels: number;
  workflows: number;
  members: number;
  imApps: number;
  claimed: number;
  unassigned: number;
}

export interface Status {
  complete: boolean;
  requiredDone: number;
  requiredTotal: number;
  steps: Step[];
  facts: Facts;
}

export const STATUS_EVENT = 'morvane:onboarding-status';
export const PROGRESS_EVENT = 'morvane:onboarding-progress';

type Answer = { status?: Status; progress?: Progress };

let running: Promise<Answer | null> | null = null;

export function readOnboarding(): Promise<Answer | null> {
  if (running) return running;
  running = (async () => {
    try {
      const res = await fetch('/api/onboarding/status', { cache: 'no-store' });
      if (!res.ok) return null;
      const body = await res.json();
      if (!body || typeof body !== 'object') return null;
      if ('progress' in body) emitPage(PROGRESS_EVENT, body.progress);
      if (body.status) emitPage(STATUS_EVENT, body.status);
      return body;
    } catch {
      return null;
    }
  })().finally(() => {
    running = null;
  });
  return running;
}

/** The card's progress derived from a status, in the program's own shape. */
export function progressOf(s: Status): Progress | null {
  if (s.complete) return null;
  const next = s.steps.find((st) => !st.optional && !st.done);
  return { done: s.requiredDone, total: s.requiredTotal, next: next ? next.key : null };
}

/** A progress read from an answer or an event; anything else counts as none. */
export function asProgress(p: unknown): Progress | null {
  if (!p || typeof p !== 'object') return null;
  const o = p as Record<string, unknown>;
  if (typeof o.done !== 'number' || typeof o.total !== 'number') return null;
  return { done: o.done, total: o.total, next: typeof o.next === 'string' ? o.next : null };
}

export function percent(done: number, total: number): number {
  return total > 0 ? Math.round((done / total) * 100) : 0;
}
