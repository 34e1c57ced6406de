// A dialog box over a dimmed page: closes on Escape and on a click on the
// backdrop unless the caller says it may not be closed right now.

import { ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useKeyLayer } from './keyLayers';

export function Modal({
  children,
  onClose,
  labelledBy,
  role = 'dialog',
  size = 'medium',
  closable = true,
}: {
  children: ReactNode;
  onClose: () => void;
  labelledBy?: string;
  role?: 'dialog' | 'alertdialog';
  size?: 'small' | 'medium' | 'large';
  closable?: boolean;
}) {
  useKeyLayer('dialog', (e) => {
    if (e.key !== 'Escape' || !closable) return false;
    onClose();
    return true;
  });

  return createPortal(
    <div
      className="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && closable) onClose();
      }}
    >
      <div className={`dialog dialog-${size}`} role={role} aria-modal="true" aria-labelledby={labelledBy}>
        {children}
      </div>
    </div>,
    document.body,
  );
}
