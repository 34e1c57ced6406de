// The draggable width of the list column on wide windows: at least 240
// pixels, leaving at least 360 to the detail; arrows move it by 16 pixels,
// double-click, Home or Escape reset it; kept in browser storage.

import { CSSProperties, ReactNode, useCallback, useEffect, useRef, useState } from 'react';

export const WIDTH_KEY = 'inbox:list-width';
export const MIN_LIST = 240;
export const MIN_DETAIL = 360;
export const STEP = 16;
export const RESIZABLE_FROM = 1024;
export const DEFAULT_WIDTH = 420;

/** A width kept within its bounds for a body of `room` pixels (list plus detail). */
export function clampWidth(w: number, room: number): number {
  return Math.max(MIN_LIST, Math.min(w, Math.max(MIN_LIST, room - MIN_DETAIL)));
}

function stored(): number | null {
  try {
    const v = Number(localStorage.getItem(WIDTH_KEY));
    return Number.isFinite(v) && v > 0 ? v : null;
  } catch {
    return null;
  }
}

function useWindowWidth(): number {
  const [w, setW] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => setW(window.innerWidth);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return w;
}

export function useColumns(narrow: boolean): { style: CSSProperties; handle: ReactNode } {
  const [width, setWidth] = useState<number | null>(stored);
  const winW = useWindowWidth();
  const drag = useRef<{ x: number; w: number } | null>(null);
  const resizable = !narrow && winW >= RESIZABLE_FROM;

  const room = () => (document.querySelector('.inbox-body') as HTMLElement | null)?.clientWidth ?? winW;
  const sidebarW = () => (document.querySelector('.inbox-sidebar') as HTMLElement | null)?.offsetWidth ?? 0;
  const save = useCallback((w: number | null) => {
    setWidth(w);
    try {
      if (w === null) localStorage.removeItem(WIDTH_KEY);
      else localStorage.setItem(WIDTH_KEY, String(Math.round(w)));
    } catch {
      /* kept for this visit */
    }
  }, []);

  const current = () => width ?? DEFAULT_WIDTH;
  const set = (w: number) => save(clampWidth(w, room() - sidebarW()));

  useEffect(() => {
    const move = (e: PointerEvent) => {
      if (!drag.current) return;
      set(drag.current.w + e.clientX - drag.current.x);
    };
    const up = () => (drag.current = null);
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
  });

  const style: CSSProperties = resizable ? ({ '--inbox-list-width': `${clampWidth(current(), winW - 300)}px` } as CSSProperties) : {};
  const handle = resizable ? (
    <div
      className="inbox-resize"
      role="separator"
      aria-orientation="vertical"
      aria-valuenow={Math.round(current())}
      tabIndex={0}
      onPointerDown={(e) => {
        drag.current = { x: e.clientX, w: current() };
        e.preventDefault();
      }}
      onDoubleClick={() => save(null)}
      onKeyDown={(e) => {
        if (e.key === 'ArrowLeft') set(current() - STEP);
        else if (e.key === 'ArrowRight') set(current() + STEP);
        else if (e.key === 'Home' || e.key === 'Escape') save(null);
        else return;
        e.preventDefault();
        e.stopPropagation();
      }}
    />
  ) : null;
  return { style, handle };
}
