// The desktop's update status as the page shows it: read once, then replaced
// by every "tidepost:update-status" event (an event that arrives before the
// first read's answer wins over it).

import { useSyncExternalStore } from 'react';
import { invoke, listen } from '../frame/bridge';

export interface UpdateStatus {
  current: string;
  configured: boolean;
  state: '' | 'idle' | 'checking' | 'downloading' | 'ready' | 'error';
  version: string | null;
  notes: string | null;
  downloaded: number;
  total: number | null;
  error: string | null;
  minVersion: string | null;
  required: boolean;
  sending: boolean;
  later: boolean;
}

let status: UpdateStatus | null = null;
let started = false;
const subscribers = new Set<() => void>();

function set(s: unknown) {
  if (!s || typeof s !== 'object') return;
  status = s as UpdateStatus;
  for (const fn of subscribers) fn();
}

function start() {
  if (started) return;
  started = true;
  let eventFirst = false;
  listen('tidepost:update-status', (s) => {
    eventFirst = true;
    set(s);
  });
  invoke<UpdateStatus>('update_status')
    .then((s) => {
      if (!eventFirst) set(s);
    })
    .catch(() => {});
}

export function useUpdateStatus(): UpdateStatus | null {
  return useSyncExternalStore(
    (cb) => {
      start();
      subscribers.add(cb);
      return () => subscribers.delete(cb);
    },
    () => status,
  );
}

/** Download percentage, or null when the size is not known. */
export function downloadPercent(s: Pick<UpdateStatus, 'downloaded' | 'total'>): number | null {
  if (typeof s.total !== 'number' || s.total <= 0) return null;
  return Math.min(100, Math.round((s.downloaded / s.total) * 100));
}

/** The short id of an uploaded log bundle: the last "/" part, its second "-" piece, at most 8 characters. */
export function uploadId(objectName: string): string | null {
  const last = objectName.split('/').pop() ?? '';
  const pieces = last.split('-');
  if (pieces.length < 2 || !pieces[1]) return null;
  return pieces[1].slice(0, 8);
}

export const UNREACHABLE = /release JSON|error sending request|connect|timed out|dns/i;
