// What the works lists share around their rows: the clock that moves the due
// texts every minute, and the list keys (j/k and the arrows move the cursor or,
// with a drawer open, open the neighbour; Enter opens the cursor row; Escape
// clears the selection, else closes the drawer; x selects the current row; e
// closes the current work), ignored while typing, with modifier keys, or
// while a menu or dialog is open.

import { useEffect, useState } from 'react';
import { DUE_CLOCK_MS } from './due';

export function useClock(): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const t = window.setInterval(() => setNow(new Date()), DUE_CLOCK_MS);
    return () => window.clearInterval(t);
  }, []);
  return now;
}

/** Whether a key press comes from a field the user types in (a check box is not one). */
export function typing(ev: KeyboardEvent): boolean {
  const el = ev.target as HTMLElement | null;
  if (!el) return false;
  if (el.tagName === 'INPUT') return !['checkbox', 'radio', 'button'].includes((el as HTMLInputElement).type);
  return el.isContentEditable || ['TEXTAREA', 'SELECT'].includes(el.tagName);
}

export interface ListKeys {
  openId: string | null;
  cursor: string | null;
  /** Moves by one row: the cursor, or the open work when a drawer is open. */
  step: (by: 1 | -1) => void;
  open: (id: string | null) => void;
  /** Closes the current work when the viewer may. */
  close?: () => void;
  /** Toggles the selection of the current row (the todo list). */
  toggle?: () => void;
  /** Clears the selection; answers false when nothing was selected. */
  clearSelection?: () => boolean;
}

export function useListKeys({ openId, cursor, step, open, close, toggle, clearSelection }: ListKeys): void {
  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      if (typing(ev) || ev.ctrlKey || ev.metaKey || ev.altKey) return;
      if (document.querySelector('[role="dialog"], [role="alertdialog"], [role="menu"]')) return;
      if (ev.key === 'Escape' && clearSelection?.()) return void ev.preventDefault();
      if (ev.key === 'Escape' && openId) open(null);
      else if (ev.key === 'x' && toggle) toggle();
      else if (ev.key === 'ArrowDown' || ev.key === 'j') step(1);
      else if (ev.key === 'ArrowUp' || ev.key === 'k') step(-1);
      else if (ev.key === 'e' && close) close();
      else if (ev.key === 'Enter' && cursor && !openId && !(ev.target as Element | null)?.closest?.('button, a')) open(cursor);
      else return;
      ev.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [openId, cursor, step, open, close, toggle, clearSelection]);
}
