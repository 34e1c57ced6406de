// The preview dialog of one attachment: an image or an embedded document,
// shown from the file address with "?inline=1" when the declared type allows
// it, else fetched and wrapped as a local object of the type its extension
// names, released again when the dialog closes. The page does not scroll
// while it is open.

import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { apiBase } from '../../frame/boot';
import { Modal } from '../../widgets/modal';
import { Spinner } from '../../widgets/views';
import type { AT } from './model';

export interface PreviewTarget {
  id: string;
  filename: string;
  /** The file address on the local API. */
  address: string;
  mode: 'direct' | 'fetch';
  type: string;
}

type Shown = { src: string } | { error: string } | null;

function useSource(target: PreviewTarget, t: AT): Shown {
  const [shown, setShown] = useState<Shown>(target.mode === 'direct' ? { src: `${apiBase()}${target.address}?inline=1` } : null);
  const tr = useRef(t);
  tr.current = t;
  useEffect(() => {
    if (target.mode === 'direct') return;
    const ctl = new AbortController();
    let url: string | null = null;
    void (async () => {
      let blob: Blob;
      try {
        const res = await fetch(target.address, { cache: 'no-store', signal: ctl.signal });
        if (!res.ok) throw new Error(String(res.status));
        blob = await res.blob();
      } catch {
        if (!ctl.signal.aborted) setShown({ error: tr.current('preview.loadFailed') });
        return;
      }
      if (ctl.signal.aborted) return;
      try {
        url = URL.createObjectURL(new Blob([blob], { type: target.type }));
      } catch {
        return setShown({ error: tr.current('preview.failed') });
      }
      setShown({ src: url });
    })();
    return () => {
      ctl.abort();
      if (url) URL.revokeObjectURL(url);
    };
  }, [target]);
  return shown;
}

export function PreviewDialog({ target, t, onClose }: { target: PreviewTarget; t: AT; onClose: () => void }) {
  const shown = useSource(target, t);
  useEffect(() => {
    const before = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => {
      document.body.style.overflow = before;
    };
  }, []);
  const image = target.type.startsWith('image/');
  return (
    <Modal onClose={onClose} labelledBy="attachment-preview-title" size="large">
      <div className="dialog-head">
        <h2 id="attachment-preview-title" className="attachment-preview-title">
          {target.filename}
        </h2>
        <button type="button" className="button small" onClick={onClose}>
          <X size={14} />
          {t('preview.hide')}
        </button>
      </div>
      <div className="attachment-preview-body">
        {!shown ? (
          <Spinner />
        ) : 'error' in shown ? (
          <p className="form-error">{shown.error}</p>
        ) : image ? (
          <img className="attachment-preview-image" src={shown.src} alt={target.filename} />
        ) : (
          <iframe className="attachment-preview-document" src={shown.src} title={target.filename} />
        )}
      </div>
    </Modal>
  );
}
