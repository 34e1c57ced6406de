// The shared reader of the setup status: one request at a time; every answer
// is announced to the guide and to the layout's card through page events.

import { emitPage } from '../frame/events';

export interface StepProgress {
  key: string;
  done: boolean;
  optional: boolean;
  href?: string;
}

export interface Progress {
  complete: boolean;
  steps: StepProgress[];
  requiredDone: number;
  requiredTotal: number;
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

export interface Status extends Progress {
  steps: (StepProgress & { href: string })[];
  facts: Facts;
}

export const STATUS_EVENT = 'morvane:onboarding-status';
export const PROGRESS_EVENT = 'morvane:onboarding-progress';

let running: Promise<{ status?: Status; progress?: Progress } | null> | null = null;

export function readOnboarding(): Promise<{ status?: Status; progress?: Progress } | null> {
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

/** The card's progress derived from a status. */
export function progressOf(s: Status): Progress {
  return {
    complete: s.complete,
    steps: s.steps.map(({ key, done, optional, href }) => ({ key, done, optional, href })),
    requiredDone: s.requiredDone,
    requiredTotal: s.requiredTotal,
  };
}

export function percent(done: number, total: number): number {
  return total > 0 ? Math.round((done / total) * 100) : 0;
}
