// The desktop's update status as the page shows it: read once, then replaced
// by every "tidepost:update-status" event (an event that arrives before the
// first read's answer wins over it).

import { useSyncExternalStore } from 'react';
import { invoke, listen, onEventsReopened } from '../frame/bridge';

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

/** Whether a status is the desktop's placeholder from before its updater is set up. */
function placeholder(s: unknown): boolean {
  return !!s && typeof s === 'object' && (s as UpdateStatus).state === '';
}

let readNo = 0;

/**
 * Reads the status; an event that arrives meanwhile wins. A program that is
 * still starting answers its placeholder: read again a little later.
 */
function read(tries: number) {
  const no = ++readNo;
  invoke<UpdateStatus>('update_status')
    .then((s) => {
      if (no !== readNo) return;
      if (placeholder(s) && tries > 1) setTimeout(() => no === readNo && read(tries - 1), 500);
      else if (!placeholder(s) || !status) set(s);
    })
    .catch(() => {});
}

function start() {
  if (started) return;
  started = true;
  listen('tidepost:update-status', (s) => {
    readNo++; // a read on its way is older than this
    set(s);
  });
  read(1);
  // the headless program came back (a restart into a new version): what it
  // runs now is read again
  onEventsReopened(() => read(60));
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

/** Follows the status outside React: calls `fn` with it now and on every change; answers the function that stops. */
export function watchUpdateStatus(fn: (s: UpdateStatus | null) => void): () => void {
  start();
  const cb = () => fn(status);
  subscribers.add(cb);
  cb();
  return () => subscribers.delete(cb);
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
