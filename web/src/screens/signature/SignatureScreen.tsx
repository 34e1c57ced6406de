// Route "mailboxes/:id/signature": the mailbox's shared signature. Admins edit
// it as simple rich text with links and small images, saved automatically
// (one save or upload at a time); everyone else sees it read-only. A live
// preview shows a reply as the recipient gets it.

import { Bold, Eraser, ImagePlus, Italic, Link2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Link, useParams } from 'react-router';
import { useT } from '../../frame/i18n';
import { signatureTexts } from '../../texts/signature';
import { siteHost } from '../composer/parts';
import { requestJson } from '../reader/answer';
import { Spinner } from '../../widgets/views';
import { editingForm, readImages, SigImage, storedForm, usedIds } from './forms';
import { displaySize, Encode, MAX_IMAGES, MAX_IMAGES_TOTAL, MAX_SOURCE, normaliseLink, SAVE_DELAY_MS, SaveQueue, shrinkImage, SOURCE_TYPES } from './model';
import '../composer/composer.css';

type ST = ReturnType<typeof useT<typeof signatureTexts.zh>>;
type Loaded = { html: string; images: SigImage[]; canEdit: boolean; mailbox: string };
type Status = 'idle' | 'pending' | 'saving' | 'saved' | { error: string };

function useSignatureAnswer(id: string, t: ST) {
  const [state, setState] = useState<{ loaded: Loaded } | { error: string } | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    const ctl = new AbortController();
    setState(null);
    void (async () => {
      const a = await requestJson(() => fetch(`/api/mailboxes/${encodeURIComponent(id)}/signature`, { cache: 'no-store', signal: ctl.signal }), t, t('loadFailed'));
      if (ctl.signal.aborted) return;
      if (!a.ok) return setState({ error: a.error });
      const images = readImages(a.body.images);
      const mailbox = typeof a.body.email === 'string' ? a.body.email : typeof a.body.mailboxEmail === 'string' ? a.body.mailboxEmail : '';
      setState({ loaded: { html: editingForm(typeof a.body.html === 'string' ? a.body.html : '', images), images, canEdit: a.body.canEdit === true, mailbox } });
    })();
    return () => ctl.abort();
  }, [id, round]); // eslint-disable-line react-hooks/exhaustive-deps
  return { state, reload: () => setRound((r) => r + 1) };
}

/** The page's encoder: draws on a canvas over white (for JPEG) and encodes. */
function canvasEncoder(img: HTMLImageElement): Encode {
  return (size, type, quality) =>
    new Promise((resolve) => {
      const c = document.createElement('canvas');
      c.width = size.width;
      c.height = size.height;
      const g = c.getContext('2d');
      if (!g) return resolve(null);
      if (type === 'image/jpeg') {
        g.fillStyle = '#fff';
        g.fillRect(0, 0, c.width, c.height);
      }
      g.drawImage(img, 0, 0, c.width, c.height);
      c.toBlob((b) => resolve(b), type, quality);
    });
}

function loadImage(file: File): Promise<HTMLImageElement | null> {
  return new Promise((resolve) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = url;
  });
}

function Preview({ html, t }: { html: string; t: ST }) {
  return (
    <section className="signature-preview">
      <h2>
        {t('previewTitle')} <span className="muted">{t('previewLive')}</span>
      </h2>
      <div className="signature-preview-mail">
        <p>{t('sample')}</p>
        {html.trim() ? <div dangerouslySetInnerHTML={{ __html: html }} /> : <p className="muted">{t('previewEmpty')}</p>}
        <p className="muted signature-sentby">Sent by {siteHost()}</p>
      </div>
    </section>
  );
}

function Editor({ id, loaded, t }: { id: string; loaded: Loaded; t: ST }) {
  const box = useRef<HTMLDivElement>(null);
  const [html, setHtml] = useState(loaded.html);
  const images = useRef(new Map(loaded.images.map((i) => [i.id, i])));
  const lastSaved = useRef(storedForm(loaded.html));
  const [status, setStatus] = useState<Status>('idle');
  const [notice, setNotice] = useState<string | null>(null);
  const [linkOpen, setLinkOpen] = useState(false);
  const [linkText, setLinkText] = useState('');
  const range = useRef<Range | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const url = `/api/mailboxes/${encodeURIComponent(id)}/signature`;

  const current = () => storedForm(box.current?.innerHTML ?? '');
  const changed = () => current() !== lastSaved.current;

  const saveNow = useCallback(async () => {
    const stored = current();
    if (stored === lastSaved.current) return;
    setStatus('saving');
    const a = await requestJson(() => fetch(url, { method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ html: stored }) }), t, t('saveFailed'));
    if (!a.ok) return setStatus({ error: a.error });
    lastSaved.current = stored;
    setStatus(changed() ? 'pending' : 'saved');
  }, [url, t]); // eslint-disable-line react-hooks/exhaustive-deps
  const queue = useRef<SaveQueue | null>(null);
  queue.current ??= new SaveQueue(() => saveNow());

  const saveSoon = () => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => void queue.current!.save(), SAVE_DELAY_MS);
  };
  const onChange = () => {
    setHtml(box.current?.innerHTML ?? '');
    setStatus('pending');
    saveSoon();
  };
  // leaving: pending changes go with keep-alive, after whatever is in flight
  // (the page outlives the route and a hidden window, so the queue still runs)
  useEffect(() => {
    const leave = () => {
      window.clearTimeout(timer.current);
      if (!box.current || !changed()) return;
      const stored = current();
      lastSaved.current = stored;
      void queue.current!.run(() => fetch(url, { method: 'PUT', keepalive: true, headers: { 'content-type': 'application/json' }, body: JSON.stringify({ html: stored }) })).catch(() => undefined);
    };
    const onHide = () => document.visibilityState === 'hidden' && leave();
    document.addEventListener('visibilitychange', onHide);
    window.addEventListener('pagehide', leave);
    return () => {
      document.removeEventListener('visibilitychange', onHide);
      window.removeEventListener('pagehide', leave);
      leave();
    };
  }, [url]); // eslint-disable-line react-hooks/exhaustive-deps

  const remember = () => {
    const sel = window.getSelection();
    if (sel && sel.rangeCount && box.current?.contains(sel.anchorNode)) range.current = sel.getRangeAt(0).cloneRange();
  };
  useEffect(() => {
    document.addEventListener('selectionchange', remember);
    return () => document.removeEventListener('selectionchange', remember);
  }, []);
  const restore = () => {
    box.current?.focus();
    const sel = window.getSelection();
    if (range.current && sel) {
      sel.removeAllRanges();
      sel.addRange(range.current);
    }
  };
  const command = (name: string) => (e: React.MouseEvent) => {
    e.preventDefault();
    box.current?.focus();
    document.execCommand(name);
    if (name === 'removeFormat') document.execCommand('unlink');
    onChange();
  };

  const applyLink = () => {
    const target = normaliseLink(linkText);
    if (!target) return setNotice(t('badLink'));
    restore();
    document.execCommand('createLink', false, target);
    setLinkOpen(false);
    setLinkText('');
    setNotice(null);
    onChange();
  };
  const openLink = (e: React.MouseEvent) => {
    e.preventDefault();
    const sel = window.getSelection();
    if (!sel || sel.isCollapsed || !box.current?.contains(sel.anchorNode)) return setNotice(t('selectFirst'));
    remember();
    setNotice(null);
    setLinkOpen(true);
  };

  const inUse = () => usedIds(box.current?.innerHTML ?? '').flatMap((i) => images.current.get(i) ?? []);
  const addImage = async (file: File) => {
    if (inUse().length >= MAX_IMAGES) return setNotice(t('tooManyImages', { e: MAX_IMAGES }));
    if (!SOURCE_TYPES.includes(file.type)) return setNotice(t('badType'));
    if (file.size > MAX_SOURCE) return setNotice(t('tooBig'));
    setNotice(t('processing'));
    const img = await loadImage(file);
    if (!img) return setNotice(t('unreadable'));
    const out = await shrinkImage(file.type, img.naturalWidth, img.naturalHeight, canvasEncoder(img));
    URL.revokeObjectURL(img.src);
    if (!out) return setNotice(t('stillTooBig'));
    if (inUse().reduce((s, i) => s + i.size, 0) + out.blob.size > MAX_IMAGES_TOTAL) return setNotice(t('totalTooBig', { e: MAX_IMAGES_TOTAL / 1024 }));
    const answer = await queue.current!.run(async () => {
      const form = new FormData();
      form.set('image', out.blob, out.type === 'image/png' ? 'signature.png' : 'signature.jpg');
      form.set('keep', JSON.stringify(inUse().map((i) => i.id)));
      return requestJson(() => fetch(`${url}/images`, { method: 'POST', body: form }), t, t('unreadable'));
    });
    if (!answer.ok) return setNotice(answer.error);
    const [image] = readImages([answer.body.image]);
    if (!image) return setNotice(t('unreadable'));
    images.current.set(image.id, image);
    setNotice(null);
    const d = displaySize(image.width || out.width, image.height || out.height);
    restore();
    document.execCommand('insertHTML', false, `<img src="${image.dataUrl}" data-signature-image="${image.id}" width="${d.width}" height="${d.height}">`);
    onChange();
  };

  const used = inUse();
  const statusText = status === 'pending' ? t('pending') : status === 'saving' ? t('saving') : status === 'saved' ? t('saved') : status === 'idle' ? '' : status.error || t('saveFailed');
  void html;
  return (
    <>
      <div className="composer-rich signature-editor">
        <div className="composer-tools" role="toolbar">
          <button type="button" className="icon-button" title={t('bold')} aria-label={t('bold')} onMouseDown={command('bold')}>
            <Bold size={14} />
          </button>
          <button type="button" className="icon-button" title={t('italic')} aria-label={t('italic')} onMouseDown={command('italic')}>
            <Italic size={14} />
          </button>
          <button type="button" className="icon-button" title={t('link')} aria-label={t('link')} onMouseDown={openLink}>
            <Link2 size={14} />
          </button>
          <label className="icon-button" title={t('image')} aria-label={t('image')} onMouseDown={remember}>
            <ImagePlus size={14} />
            <input
              type="file"
              accept="image/png,image/jpeg,image/gif"
              hidden
              onChange={(e) => {
                const f = e.target.files?.[0];
                e.target.value = '';
                if (f) void addImage(f);
              }}
            />
          </label>
          <button type="button" className="icon-button" title={t('clear')} aria-label={t('clear')} onMouseDown={command('removeFormat')}>
            <Eraser size={14} />
          </button>
        </div>
        {linkOpen && (
          <div className="signature-link">
            <input className="input" aria-label={t('linkTarget')} value={linkText} autoFocus onChange={(e) => setLinkText(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && (e.preventDefault(), applyLink())} />
            <button type="button" className="button small" onClick={applyLink}>
              {t('linkApply')}
            </button>
            <button type="button" className="button small" onClick={() => setLinkOpen(false)}>
              {t('cancel')}
            </button>
          </div>
        )}
        <div
          ref={box}
          className="composer-body"
          contentEditable
          role="textbox"
          aria-multiline="true"
          aria-label={t('title')}
          data-placeholder={t('placeholder')}
          suppressContentEditableWarning
          dangerouslySetInnerHTML={{ __html: loaded.html }}
          onInput={onChange}
          onBlur={() => {
            window.clearTimeout(timer.current);
            if (changed()) void queue.current!.save();
          }}
          onPaste={(e) => {
            e.preventDefault();
            document.execCommand('insertText', false, e.clipboardData.getData('text/plain'));
            onChange();
          }}
        />
      </div>
      {notice && <p className="form-error" role="alert">{notice}</p>}
      <p className="muted signature-totals">
        {t('totals', { e: used.length, a: MAX_IMAGES, s: Math.round(used.reduce((s, i) => s + i.size, 0) / 1024), i: MAX_IMAGES_TOTAL / 1024 })}
      </p>
      <p className="muted signature-status" role="status">
        {statusText}
      </p>
      <Preview html={box.current ? box.current.innerHTML : loaded.html} t={t} />
    </>
  );
}

export function SignatureScreen() {
  const { id = '' } = useParams();
  const t = useT(signatureTexts) as ST;
  const { state, reload } = useSignatureAnswer(id, t);
  const loaded = state && 'loaded' in state ? state.loaded : null;
  return (
    <div className="page signature-page">
      <nav className="muted">
        <Link to="/mailboxes">{t('back')}</Link>
      </nav>
      <h1>{t('title')}</h1>
      {loaded?.mailbox && <p className="muted">{t('usedFor', { e: loaded.mailbox })}</p>}
      <p className="muted">{t('shared')}</p>
      {!state ? (
        <p className="muted">
          <Spinner size={14} /> {t('loading')}
        </p>
      ) : 'error' in state ? (
        <p className="form-error">
          {state.error}{' '}
          <button type="button" className="link-button" onClick={reload}>
            {t('reload')}
          </button>
        </p>
      ) : loaded!.canEdit ? (
        <Editor key={id} id={id} loaded={loaded!} t={t} />
      ) : (
        <>
          <p className="muted">{t('readOnly')}</p>
          <div className="signature-readonly" dangerouslySetInnerHTML={{ __html: loaded!.html }} />
          <Preview html={loaded!.html} t={t} />
        </>
      )}
    </div>
  );
}
