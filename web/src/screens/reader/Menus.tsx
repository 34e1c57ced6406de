// The reader's menus: the move menu (the inbox tabs with their blocking
// reasons, and "deleted" for managers) and the narrow window's "more" menu.
// Both open with focus on their first item, move with the arrow keys
// (wrapping) and close on Escape or a click outside.

import { ChevronDown, MoreHorizontal } from 'lucide-react';
import { KeyboardEvent as ReactKeyboardEvent, ReactNode, useCallback, useEffect, useRef, useState } from 'react';
import { useDismiss } from '../../widgets/dismiss';
import type { HandlingAction } from '../inbox/api';
import type { MoveTarget, RT } from './move';

function useMenu() {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, box, close);
  useEffect(() => {
    if (open) box.current?.querySelector<HTMLElement>('[role="menuitem"]:not(:disabled)')?.focus();
  }, [open]);
  const onKey = (e: ReactKeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const items = Array.from(box.current?.querySelectorAll<HTMLElement>('[role="menuitem"]:not(:disabled)') ?? []);
    if (!items.length) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = e.key === 'ArrowDown' ? (at + 1) % items.length : (at - 1 + items.length) % items.length;
    items[next].focus();
  };
  return { open, setOpen, close, box, onKey };
}

export function MoveItems({ targets, t, onMove, onDelete, close }: { targets: MoveTarget[]; t: RT; onMove(a: HandlingAction): void; onDelete?: () => void; close(): void }) {
  return (
    <>
      {targets.map((m) => (
        <button
          key={m.action}
          type="button"
          role="menuitem"
          className="menu-item reader-move-item"
          data-action={m.action}
          disabled={m.current || !!m.blocked}
          title={m.blocked ?? undefined}
          onClick={() => {
            close();
            onMove(m.action);
          }}
        >
          <span className="reader-move-label">
            {m.label}
            {m.current && <span className="reader-move-current">{t('move.current')}</span>}
          </span>
          {(m.blocked || m.hint) && <span className="reader-move-note">{m.blocked ?? m.hint}</span>}
        </button>
      ))}
      {onDelete && (
        <button
          type="button"
          role="menuitem"
          className="menu-item reader-move-item danger"
          data-action="delete"
          onClick={() => {
            close();
            onDelete();
          }}
        >
          <span className="reader-move-label">{t('move.deleted')}</span>
          <span className="reader-move-note">{t('move.deletedHint')}</span>
        </button>
      )}
    </>
  );
}

export function MoveMenu(props: { targets: MoveTarget[]; t: RT; disabled: boolean; onMove(a: HandlingAction): void; onDelete?: () => void }) {
  const m = useMenu();
  const { t } = props;
  return (
    <div className="popover-anchor" ref={m.box}>
      <button type="button" className="button small" aria-haspopup="menu" aria-expanded={m.open} disabled={props.disabled} onClick={() => m.setOpen((v) => !v)}>
        {t('move.title')}
        <ChevronDown size={14} />
      </button>
      {m.open && (
        <div className="popover menu reader-menu" role="menu" aria-label={t('move.title')} onKeyDown={m.onKey}>
          <div className="menu-heading">{t('move.title')}</div>
          <MoveItems {...props} close={m.close} />
        </div>
      )}
    </div>
  );
}

/** The narrow top bar's "more" menu; `children` are its items (role menuitem). */
export function MoreMenu({ t, children }: { t: RT; children(close: () => void): ReactNode }) {
  const m = useMenu();
  return (
    <div className="popover-anchor" ref={m.box}>
      <button type="button" className="icon-button" aria-label={t('more')} title={t('more')} aria-haspopup="menu" aria-expanded={m.open} onClick={() => m.setOpen((v) => !v)}>
        <MoreHorizontal size={16} />
      </button>
      {m.open && (
        <div className="popover menu reader-menu reader-more" role="menu" aria-label={t('more')} onKeyDown={m.onKey}>
          {children(m.close)}
        </div>
      )}
    </div>
  );
}
