// The context menu of a work row (right click, or the menu key on the row):
// "查看详情", and for an open work the viewer may close, the closing the
// done button sends ("确认完成" where closing is suggested) and "不处理".
// Its changes run through the row actions, with their notice and undo.

import { useCallback, useEffect, useRef } from 'react';
import { useDismiss } from '../../widgets/dismiss';
import { Action, closeAction, closeLabel, closeNote, mayChange, Viewer } from './actions';
import { Work } from './model';
import type { WT } from './wt';

export interface MenuAt {
  x: number;
  y: number;
}

/** Where a menu opened from the keyboard goes: under the row's start. */
export function menuAtElement(el: Element): MenuAt {
  const r = el.getBoundingClientRect();
  return { x: r.left + 16, y: r.bottom };
}

/** Whether a key press asks for the context menu: the menu key or Shift+F10. */
export function isMenuKey(e: { key: string; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean }): boolean {
  if (e.ctrlKey || e.altKey || e.metaKey) return false;
  return e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10');
}

export function WorkRowMenu(props: {
  work: Work;
  at: MenuAt;
  viewer: Viewer;
  busy: boolean;
  onOpen: () => void;
  onChange: (id: string, action: Action, note?: string) => void;
  onClose: () => void;
  t: WT;
}) {
  const { work, t, onClose } = props;
  const box = useRef<HTMLDivElement>(null);
  useDismiss(true, box, onClose);
  // The first item takes the focus, so the keyboard goes on from where the menu opened.
  useEffect(() => box.current?.querySelector<HTMLButtonElement>('button')?.focus(), []);
  const canClose = work.status === 'todo' && mayChange(work, props.viewer);
  const run = (f: () => void) => () => {
    onClose();
    f();
  };
  const onKey = useCallback((e: React.KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    e.stopPropagation();
    const items = [...(box.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    items[(at + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length]?.focus();
  }, []);
  return (
    <div
      ref={box}
      className="popover menu work-row-menu"
      role="menu"
      aria-label={work.title || t('title')}
      style={{ position: 'fixed', left: props.at.x, top: props.at.y }}
      onKeyDown={onKey}
      onContextMenu={(e) => e.preventDefault()}
    >
      <button type="button" className="menu-item" role="menuitem" onClick={run(props.onOpen)}>
        {t('viewDetail')}
      </button>
      {canClose && (
        <>
          <button type="button" className="menu-item" role="menuitem" disabled={props.busy} onClick={run(() => props.onChange(work.id, closeAction(work), closeNote(work)))}>
            {closeLabel(work, t)}
          </button>
          <button type="button" className="menu-item" role="menuitem" disabled={props.busy} onClick={run(() => props.onChange(work.id, 'dismiss'))}>
            {t('skip')}
          </button>
        </>
      )}
    </div>
  );
}
