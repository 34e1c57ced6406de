// The confirm dialog every screen asks through `confirm(...)`, answered with
// true or false. One request is shown at a time: a newer request answers the
// shown (or still queued) one with false.

import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useT } from '../frame/i18n';
import { frameTexts } from '../texts/frame';
import { Modal } from './modal';

export interface ConfirmRequest {
  message: string;
  action?: string;
  subject?: string;
  danger?: boolean;
}

interface Pending {
  req: ConfirmRequest;
  resolve: (ok: boolean) => void;
}

let current: Pending | null = null;
let show: ((p: Pending | null) => void) | null = null;

export function confirm(req: ConfirmRequest): Promise<boolean> {
  return new Promise((resolve) => {
    current?.resolve(false);
    current = { req, resolve };
    show?.(current);
  });
}

function answer(ok: boolean) {
  const p = current;
  current = null;
  show?.(null);
  p?.resolve(ok);
}

export function ConfirmHost() {
  const [pending, setPending] = useState<Pending | null>(null);
  const t = useT(frameTexts);
  const confirmRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    show = setPending;
    if (current) setPending(current);
    return () => {
      show = null;
    };
  }, []);

  useEffect(() => {
    if (pending) confirmRef.current?.focus();
  }, [pending]);

  if (!pending) return null;
  const { message, action, subject, danger } = pending.req;
  const title = action ? t('confirmTitle', { action }) : message;
  return (
    <Modal onClose={() => answer(false)} labelledBy="confirm-title" role="alertdialog" size="small">
      <div className="dialog-head">
        <h2 id="confirm-title">{title}</h2>
        <button type="button" className="icon-button" aria-label={t('closeConfirm')} onClick={() => answer(false)}>
          <X size={16} />
        </button>
      </div>
      {action && (
        <p className="dialog-body">
          {subject && t('confirmSubject', { subject })}
          {message}
        </p>
      )}
      <div className="dialog-actions">
        <button type="button" className="button" onClick={() => answer(false)}>
          {t('cancel')}
        </button>
        <button
          type="button"
          ref={confirmRef}
          className={danger ? 'button danger' : 'button primary'}
          onClick={() => answer(true)}
        >
          {action ?? t('confirm')}
        </button>
      </div>
    </Modal>
  );
}
