// The composer over the reader: a modal frame holding the reply editor (rich
// text, Cc and Bcc, files) or the forward editor (address chips, note, the
// original's summary, extra files), each with the mailbox's signature, the AI
// drafting aid and the send rules. The frame locks page scrolling, asks
// before a dirty draft is dropped, and sends on Ctrl+Enter (⌘Enter on macOS).

import { Maximize2, Minimize2, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useT } from '../../frame/i18n';
import { composerTexts } from '../../texts/composer';
import { confirm } from '../../widgets/confirm';
import { Modal } from '../../widgets/modal';
import type { EmailDetail } from '../reader/detail';
import type { BodyState } from '../reader/Body';
import { DraftAid } from './DraftAid';
import { ForwardEditor } from './Forward';
import {
  CT,
  Mode,
  OriginalsRead,
  replyDirty,
  replyRecipients,
  replyFileRefusal,
  replySendable,
} from './model';
import { RichBody, RichBodyHandle } from './RichBody';
import { SignatureBlock, useSignature } from './SignatureBlock';
import { EditorCommon, Files, Initial, isMac, onSendKey, postMessage, SendRow, siteHost, useFiles, useSending } from './parts';
import './composer.css';

export interface ComposerProps {
  mode: Mode;
  detail: EmailDetail;
  body: BodyState | null;
  /** The original's attachments, read by the reader, and a way to read them again. */
  originals: OriginalsRead;
  onReloadOriginals(): void;
  initial: Initial | null;
  onClose(): void;
  /** The message went; `notice` is the text to show. */
  onSent(notice: string, mode: Mode): void;
  onDirty(dirty: boolean): void;
}

/** The frame's own hooks: scroll lock, the send shortcut, the discard question. */
function useFrame(dirty: () => boolean, onClose: () => void, t: CT) {
  const asking = useRef(false);
  useEffect(() => {
    const before = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => {
      document.body.style.overflow = before;
    };
  }, []);
  const askClose = useCallback(async () => {
    if (asking.current || document.querySelector('[role="menu"]')) return;
    if (!dirty()) return onClose();
    asking.current = true;
    const ok = await confirm({ message: t('discard'), action: t('continue'), danger: true });
    asking.current = false;
    if (ok) onClose();
  }, [dirty, onClose, t]);
  return askClose;
}

export function Composer(p: ComposerProps) {
  const t = useT(composerTexts) as CT;
  const navigate = useNavigate();
  const dirtyRef = useRef(false);
  const setDirty = useCallback(
    (d: boolean) => {
      if (dirtyRef.current === d) return;
      dirtyRef.current = d;
      p.onDirty(d);
    },
    [p],
  );
  const askClose = useFrame(() => dirtyRef.current, p.onClose, t);
  const sig = useSignature(p.detail.item.mailboxId, t);
  const [sigOn, setSigOn] = useState(true);
  const [large, setLarge] = useState(false);
  const mac = isMac();

  const editSignature = async () => {
    if (dirtyRef.current && !(await confirm({ message: t('discard'), action: t('continue'), danger: true }))) return;
    p.onClose();
    navigate(`/mailboxes/${encodeURIComponent(p.detail.item.mailboxId ?? '')}/signature`);
  };
  const signature = <SignatureBlock sig={sig} on={sigOn} onToggle={() => setSigOn((s) => !s)} onEdit={() => void editSignature()} t={t} />;
  const footer = (
    <div className="composer-footer muted">
      <span>Sent by {siteHost()}</span> · <span>{t('footerHint')}</span>
    </div>
  );
  const title = p.mode === 'reply' ? t('reply') : p.mode === 'reply_all' ? t('replyAll') : t('forward');

  return (
    <Modal onClose={() => void askClose()} labelledBy="composer-title" size="large">
      <div className={`composer${large ? ' composer-large' : ''}`}>
        <div className="composer-head">
          <h2 id="composer-title">{title}</h2>
          {p.mode !== 'forward' && (
            <button type="button" className="icon-button" title={large ? t('shrink') : t('enlarge')} aria-label={large ? t('shrink') : t('enlarge')} onClick={() => setLarge((l) => !l)}>
              {large ? <Minimize2 size={16} /> : <Maximize2 size={16} />}
            </button>
          )}
          <button type="button" className="icon-button" title={t('close')} aria-label={t('close')} onClick={() => void askClose()}>
            <X size={16} />
          </button>
        </div>
        {p.mode === 'forward' ? (
          <ForwardEditor
            t={t}
            detail={p.detail}
            body={p.body}
            originals={p.originals}
            onReloadOriginals={p.onReloadOriginals}
            initial={p.initial?.mode === 'forward' ? p.initial : null}
            sigOn={sigOn}
            signature={signature}
            footer={footer}
            hint={mac ? t('hintMac') : t('hintOther')}
            mac={mac}
            onDirty={setDirty}
            onSent={(n) => p.onSent(n, 'forward')}
          />
        ) : (
          <ReplyEditor
            t={t}
            mode={p.mode}
            detail={p.detail}
            initial={p.initial && p.initial.mode !== 'forward' ? p.initial : null}
            sigOn={sigOn}
            signature={signature}
            footer={footer}
            hint={mac ? t('hintMac') : t('hintOther')}
            mac={mac}
            onDirty={setDirty}
            onSent={(n) => p.onSent(n, p.mode)}
          />
        )}
      </div>
    </Modal>
  );
}

/** The header line of a reply: where it goes out from and to whom. */
export function replyHeader(mode: 'reply' | 'reply_all', d: EmailDetail, t: CT): string[] {
  const from = t('sentFrom', { e: d.item.mailboxEmail ?? '' });
  if (mode === 'reply_all') {
    const sep = t('listSeparator');
    const r = replyRecipients(mode, d.item.mailboxEmail ?? '', {
      senderAddress: d.email?.senderAddress ?? d.item.senderAddress ?? null,
      replyTo: d.email?.replyTo ?? [],
      to: d.email?.to ?? [],
      cc: d.email?.cc ?? [],
    });
    const lines = [from + t('allExcluded'), t('ccIncluded')];
    if (r.to.length) lines.push(t('replyAllTo', { e: r.to.join(sep) }));
    if (r.cc.length) lines.push(t('replyAllCc', { e: r.cc.join(sep) }));
    return lines;
  }
  const replyTo = d.email?.replyTo.map((r) => r.address).filter(Boolean) ?? [];
  const to = replyTo.length ? replyTo : [d.email?.senderAddress ?? d.item.senderAddress ?? ''];
  return [from + t('replyingTo', { e: to.join(t('listSeparator')) })];
}

function ReplyEditor(p: EditorCommon & { mode: 'reply' | 'reply_all'; initial: Extract<Initial, { mode: 'reply' | 'reply_all' }> | null }) {
  const { t } = p;
  const [html, setHtml] = useState('');
  const [text, setText] = useState(p.initial?.text ?? '');
  const [cc, setCc] = useState(p.initial?.cc ?? '');
  const [bcc, setBcc] = useState(p.initial?.bcc ?? '');
  const [showCc, setShowCc] = useState(!!p.initial?.cc);
  const [showBcc, setShowBcc] = useState(!!p.initial?.bcc);
  const f = useFiles(replyFileRefusal, t);
  const s = useSending();
  const rich = useRef<RichBodyHandle>(null);
  const textRef = useRef(text);
  textRef.current = text;
  const { onDirty } = p;
  const files = f.files;
  useEffect(() => onDirty(replyDirty({ text, cc, bcc, files })), [text, cc, bcc, files, onDirty]);

  const canSend = replySendable({ text, files }, s.sending);
  const send = () => {
    if (!canSend) return;
    void s.run(async () => {
      const form = new FormData();
      form.set('mode', p.mode);
      form.set('content', text);
      form.set('html', html);
      form.set('cc', cc);
      form.set('bcc', bcc);
      form.set('signature', p.sigOn ? 'on' : 'off');
      for (const x of files) form.append('attachments', x, x.name);
      const a = await postMessage(p.detail.item.id, 'reply', form, t, () => t('replyFailed'));
      if (!a.sent) return a.error;
      p.onSent(p.mode === 'reply_all' ? t('repliedAll') : t('replied'));
      return null;
    });
  };

  return (
    <div className="composer-editor" onKeyDown={onSendKey(send, p.mac)}>
      {replyHeader(p.mode, p.detail, t).map((l) => (
        <p key={l} className="composer-header-line muted">
          {l}
        </p>
      ))}
      {showCc && (
        <label className="composer-field">
          <span>{t('cc')}</span>
          <input className="input" value={cc} onChange={(e) => setCc(e.target.value)} />
        </label>
      )}
      {showBcc && (
        <label className="composer-field">
          <span>{t('bcc')}</span>
          <input className="input" value={bcc} onChange={(e) => setBcc(e.target.value)} />
        </label>
      )}
      <div className="composer-on-demand">
        {!showCc && (
          <button type="button" className="link-button" onClick={() => setShowCc(true)}>
            {t('addCc')}
          </button>
        )}
        {!showBcc && (
          <button type="button" className="link-button" onClick={() => setShowBcc(true)}>
            {t('addBcc')}
          </button>
        )}
      </div>
      <RichBody
        ref={rich}
        t={t}
        initial={p.initial?.text ?? ''}
        onChange={(h, x) => {
          setHtml(h);
          setText(x);
        }}
      />
      <DraftAid emailId={p.detail.item.id} mode={p.mode} t={t} current={() => textRef.current} onDraft={(d) => rich.current?.setText(d)} />
      <Files f={f} label={t('attach')} t={t} />
      {p.signature}
      {p.footer}
      <SendRow error={s.error} retry={t('retryLine')} hint={p.hint} sending={s.sending} disabled={!canSend} onSend={send} t={t} />
    </div>
  );
}
