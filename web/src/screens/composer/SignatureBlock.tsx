// The receiving mailbox's signature under the composer's text: the shared
// signature (shown through the inert filter, its images from the answer) with
// the switch for this one message, or the hint that none is set.

import { useEffect, useState } from 'react';
import { requestJson } from '../reader/answer';
import { inertHtml, signatureProfile } from './inert';
import type { CT } from './model';

export const HINT_KEY = 'tidepost.signature-hint-dismissed';

export interface SignatureView {
  isSet: boolean;
  canEdit: boolean;
  html: string;
}

/** The answer's HTML as the page may show it: signature elements only, images from the answer's data URLs. */
export function shownSignature(body: Record<string, unknown>): SignatureView {
  const images = new Map<string, string>();
  for (const i of Array.isArray(body.images) ? body.images : []) {
    const o = i && typeof i === 'object' ? (i as Record<string, unknown>) : {};
    if (typeof o.id === 'string' && typeof o.dataUrl === 'string' && /^data:image\/(png|jpeg|gif|webp);base64,/i.test(o.dataUrl)) images.set(o.id.toLowerCase(), o.dataUrl);
  }
  return {
    isSet: body.isSet === true,
    canEdit: body.canEdit === true,
    html: typeof body.html === 'string' ? inertHtml(body.html, signatureProfile(images)) : '',
  };
}

export function useSignature(mailboxId: string | null, t: CT): SignatureView | null {
  const [sig, setSig] = useState<SignatureView | null>(null);
  useEffect(() => {
    if (!mailboxId) return;
    const ctl = new AbortController();
    void (async () => {
      const a = await requestJson(() => fetch(`/api/mailboxes/${encodeURIComponent(mailboxId)}/signature`, { signal: ctl.signal, cache: 'no-store' }), t, '');
      if (!ctl.signal.aborted && a.ok) setSig(shownSignature(a.body));
    })();
    return () => ctl.abort();
  }, [mailboxId]); // eslint-disable-line react-hooks/exhaustive-deps
  return sig;
}

export function SignatureBlock({ sig, on, onToggle, onEdit, t }: { sig: SignatureView | null; on: boolean; onToggle(): void; onEdit(): void; t: CT }) {
  const [dismissed, setDismissed] = useState(() => localStorage.getItem(HINT_KEY) === '1');
  if (!sig) return null;
  if (!sig.isSet) {
    if (dismissed) return null;
    return (
      <div className="composer-signature muted">
        {t('sig.none')}{' '}
        {sig.canEdit && (
          <button type="button" className="link-button" onClick={onEdit}>
            {t('sig.setUp')}
          </button>
        )}{' '}
        <button
          type="button"
          className="link-button"
          onClick={() => {
            localStorage.setItem(HINT_KEY, '1');
            setDismissed(true);
          }}
        >
          {t('sig.dismiss')}
        </button>
      </div>
    );
  }
  return (
    <div className="composer-signature">
      {on ? <div className="composer-signature-html" dangerouslySetInnerHTML={{ __html: sig.html }} /> : <div className="muted">{t('sig.offNote')}</div>}
      <div className="composer-signature-line muted">
        {t('sig.shared')}
        {sig.canEdit && (
          <button type="button" className="link-button" onClick={onEdit}>
            {t('sig.edit')}
          </button>
        )}
        <button type="button" className="link-button" onClick={onToggle}>
          {on ? t('sig.off') : t('sig.on')}
        </button>
      </div>
    </div>
  );
}
