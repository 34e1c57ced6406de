// What the works screen may do to one work and what it sends: who may close
// or take a work in a team space, the closing action of the "e" key and the
// done button, the PATCH body with its trimmed note (counted in code points,
// as the route counts them) and the notice each change leaves.

import { Work } from './model';
import type { WT } from './wt';

export const NOTE_MAX = 500;
export const UNDO_MS = 10_000;

export type Action = 'done' | 'dismiss' | 'confirm_close' | 'reopen';

/** Who is looking: the space kind, the caller's member id and rights. */
export interface Viewer {
  team: boolean;
  myId: string | null;
  manager: boolean;
  canAct: boolean;
}

/** The number of characters of a text as the route counts them (an emoji is one). */
export function noteLength(note: string): number {
  return [...note].length;
}

/**
 * The PATCH body: the note trimmed and sent only when not empty; null when
 * the note is too long. Confirming the AI's closing closes with its reason,
 * so a note typed above it closes as "done" with the person's own words.
 */
export function changeBody(action: Action, note = ''): { action: Action; note?: string } | null {
  const kept = note.trim();
  if (action === 'reopen' || !kept) return { action };
  if (noteLength(kept) > NOTE_MAX) return null;
  return { action: action === 'confirm_close' ? 'done' : action, note: kept };
}

/** The closing that the done button and "e" send: the AI's suggestion when the server made one. */
export function closeAction(work: Work): Action {
  return work.suggestClose && !work.closeByApp ? 'confirm_close' : 'done';
}

/** The note of that closing when none is typed: the presenter's reason when the offer is its own. */
export function closeNote(work: Work, typed = ''): string {
  return typed.trim() || !work.closeByApp ? typed : work.suggestCloseReason;
}


/** The close button's text: "确认完成" where closing is suggested, else the kind's or the plain done. */
export function closeLabel(work: Work, t: WT): string {
  return work.suggestClose ? t('confirmDone') : work.doneLabel || t('done');
}

/** Whether the viewer may close or reopen the work: in a team, its owner or a manager. */
export function mayChange(work: Work, v: Viewer): boolean {
  if (!v.team) return true;
  if (!v.canAct || !work.ownerId) return false;
  return v.manager || (v.myId !== null && work.ownerId === v.myId);
}

/** Whether the viewer may claim the work: an open team work nobody owns. */
export function mayClaim(work: Work, v: Viewer): boolean {
  return v.team && v.canAct && v.myId !== null && work.status === 'todo' && !work.ownerId;
}

/** Whether the viewer may assign the work to a member (managers, open works). */
export function mayAssign(work: Work, v: Viewer): boolean {
  return v.team && v.canAct && v.manager && work.status === 'todo';
}

/** The text key of the notice after a change. */
export function noticeKey(action: Action): 'noticeDone' | 'noticeSkipped' | 'noticeReopened' {
  return action === 'reopen' ? 'noticeReopened' : action === 'dismiss' ? 'noticeSkipped' : 'noticeDone';
}
