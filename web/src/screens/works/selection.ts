// Selection and batch closing in the todo list, without markup: check boxes
// with Shift-click ranges from the last clicked row, the selection kept to
// the rows still shown, the works a batch may close, and the notice a batch
// leaves (with its partial failures).

import { Action, mayChange, Viewer } from './actions';
import { Work } from './model';

export interface Selection {
  ids: ReadonlySet<string>;
  /** The row last clicked, where a Shift-click range starts. */
  anchor: string | null;
}

export const NO_SELECTION: Selection = { ids: new Set(), anchor: null };

/**
 * A click on a row's check box (or "x" on the cursor row). With Shift and a
 * last clicked row still in the list, every row between the two takes the
 * clicked row's new state; otherwise the row alone toggles.
 */
export function clickRow(sel: Selection, order: readonly string[], id: string, shift: boolean): Selection {
  const on = !sel.ids.has(id);
  const next = new Set(sel.ids);
  const from = shift && sel.anchor !== null ? order.indexOf(sel.anchor) : -1;
  const to = order.indexOf(id);
  if (from >= 0 && to >= 0) {
    for (const x of order.slice(Math.min(from, to), Math.max(from, to) + 1)) (on ? next.add(x) : next.delete(x));
  } else if (on) next.add(id);
  else next.delete(id);
  return { ids: next, anchor: id };
}

/** The selection without the rows a reload no longer shows (the same object when nothing left). */
export function keepShown(sel: Selection, order: readonly string[]): Selection {
  const shown = new Set(order);
  if ([...sel.ids].every((id) => shown.has(id)) && (sel.anchor === null || shown.has(sel.anchor))) return sel;
  return { ids: new Set([...sel.ids].filter((id) => shown.has(id))), anchor: sel.anchor !== null && shown.has(sel.anchor) ? sel.anchor : null };
}

/** The selected open works the viewer may close, in list order. */
export function batchTargets(works: readonly Work[], sel: Selection, v: Viewer): Work[] {
  return works.filter((w) => sel.ids.has(w.id) && w.status === 'todo' && mayChange(w, v));
}

export type BatchNotice =
  | { key: 'batchNoneTeam' | 'actionFailed'; tone: 'error' }
  | { key: 'batchDone' | 'batchSkipped'; n: number; tone: 'success' }
  | { key: 'batchPartial'; e: number; a: number; tone: 'error' };

/** The notice of a batch: nothing closable, all closed, or how many did and did not. */
export function batchNotice(action: Extract<Action, 'done' | 'dismiss'>, targets: number, succeeded: number, team: boolean): BatchNotice {
  if (targets === 0) return { key: team ? 'batchNoneTeam' : 'actionFailed', tone: 'error' };
  if (succeeded === targets) return { key: action === 'done' ? 'batchDone' : 'batchSkipped', n: succeeded, tone: 'success' };
  if (succeeded === 0) return { key: 'actionFailed', tone: 'error' };
  return { key: 'batchPartial', e: succeeded, a: targets - succeeded, tone: 'error' };
}
