// The e-mail's text in the reader: HTML mail in its isolated frame (sized by
// the frame's own height messages, links opened outside through the desktop),
// plain text as wrapped text, and a full-screen reading dialog.

import { Maximize2, Minimize2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { emitPage } from '../../frame/events';
import { failureText, inWebkitWindow, invoke } from '../../frame/bridge';
import { useKeyLayer } from '../../widgets/keyLayers';
import { Spinner } from '../../widgets/views';
import { requestJson } from './answer';
import { FIRST_HEIGHT, FRAME_SANDBOX, frameDocument, makeNonce, readFrameMessage } from './frame';
import type { RT } from './move';
import { textOr } from '../../frame/json';

export type BodyState = { id: string; text: string; html: string } | { id: string; error: string };

/** Reads the body of the selected e-mail; a new selection aborts the previous read. */
export function useBody(id: string | null, t: RT): { body: BodyState | null; reload(): void } {
  const [body, setBody] = useState<BodyState | null>(null);
  const [round, setRound] = useState(0);
  const tr = useRef(t);
  tr.current = t;
  useEffect(() => {
    if (!id) return;
    const ctl = new AbortController();
    setBody(null);
    void (async () => {
      const a = await requestJson(
        () => fetch(`/api/emails/${encodeURIComponent(id)}/body`, { method: 'POST', signal: ctl.signal }),
        tr.current,
        tr.current('body.failed'),
      );
      if (ctl.signal.aborted || (!a.ok && a.aborted)) return;
      if (!a.ok) return setBody({ id, error: a.error });
      if (typeof a.body.body !== 'string') return setBody({ id, error: textOr(a.body.error, tr.current('body.failed')) });
      setBody({ id, text: a.body.body, html: typeof a.body.html === 'string' ? a.body.html : '' });
    })();
    return () => ctl.abort();
  }, [id, round]);
  return { body: body && body.id === id ? body : null, reload: () => setRound((r) => r + 1) };
}

/** Opens a link of the mail outside; when that fails the address goes to the clipboard. */
async function openLink(url: string, t: RT) {
  try {
    await invoke('open_external', { url });
  } catch (e) {
    const s = failureText(e);
    try {
      await navigator.clipboard.writeText(url);
      emitPage('tidepost:notice', t('link.copied', { s }));
    } catch {
      emitPage('tidepost:notice', t('link.failed', { s }));
    }
  }
}

/** Where the mail's proxied images load from: the window answers the proxy's scheme, the headless program its own route. */
function imageBase(): string {
  return inWebkitWindow() ? '' : `${window.location.origin}/tidepost-img/`;
}

function MailFrame({ html, title, t, fullScreen }: { html: string; title: string; t: RT; fullScreen: boolean }) {
  const nonce = useMemo(() => makeNonce(), []);
  const doc = useMemo(() => frameDocument(html, nonce, fullScreen, imageBase()), [html, nonce, fullScreen]);
  const ref = useRef<HTMLIFrameElement>(null);
  const [height, setHeight] = useState(FIRST_HEIGHT);
  const tr = useRef(t);
  tr.current = t;
  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const m = readFrameMessage(e, ref.current?.contentWindow ?? null, nonce);
      if (!m) return;
      if (m.kind === 'height') setHeight(m.height);
      else void openLink(m.url, tr.current);
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [nonce]);
  return (
    <iframe
      ref={ref}
      className="reader-frame"
      srcDoc={doc}
      sandbox={FRAME_SANDBOX}
      referrerPolicy="no-referrer"
      title={t('body.title', { e: title })}
      style={{ height: fullScreen ? 'calc(100vh - 64px)' : height }}
    />
  );
}

function FullScreen({ html, subject, t, onClose }: { html: string; subject: string; t: RT; onClose(): void }) {
  useKeyLayer('dialog', (e) => {
    if (e.key !== 'Escape') return false;
    onClose();
    return true;
  });
  useEffect(() => {
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => {
      document.body.style.overflow = overflow;
    };
  }, []);
  return createPortal(
    <div className="reader-fullscreen" role="dialog" aria-modal="true" aria-label={subject}>
      <div className="reader-fullscreen-bar">
        <strong className="reader-fullscreen-title">{subject}</strong>
        <button type="button" className="button small" onClick={onClose} autoFocus>
          <Minimize2 size={14} />
          {t('exitFullScreen')}
        </button>
      </div>
      <MailFrame html={html} title={subject} t={t} fullScreen />
    </div>,
    document.body,
  );
}

export function BodyView({ body, subject, t, onReload }: { body: BodyState | null; subject: string; t: RT; onReload(): void }) {
  const [full, setFull] = useState(false);
  const close = useCallback(() => setFull(false), []);
  useEffect(() => setFull(false), [body?.id]);
  if (!body)
    return (
      <div className="reader-body reader-body-note muted">
        <Spinner size={14} /> {t('body.loading')}
      </div>
    );
  if ('error' in body)
    return (
      <div className="reader-body reader-body-note">
        <span className="form-error">{body.error || t('body.failed')}</span>
        <button type="button" className="button small" onClick={onReload}>
          {t('body.reload')}
        </button>
      </div>
    );
  if (body.html)
    return (
      <div className="reader-body reader-body-html">
        <button type="button" className="icon-button reader-fullscreen-open" title={t('fullScreen')} aria-label={t('fullScreen')} onClick={() => setFull(true)}>
          <Maximize2 size={14} />
        </button>
        <MailFrame key={body.id} html={body.html} title={subject} t={t} fullScreen={false} />
        {full && <FullScreen html={body.html} subject={subject} t={t} onClose={close} />}
      </div>
    );
  return <div className="reader-body reader-body-text">{body.text ? body.text : <span className="muted">{t('body.empty')}</span>}</div>;
}
