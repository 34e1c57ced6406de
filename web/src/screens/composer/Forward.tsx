// The forward editor: To, Cc and Bcc as address chips, the note, a summary of
// the original, the original's attachments with their include boxes, extra
// files with the encoded-size totals, and the send refusals in their order.

import { ChevronDown, ChevronRight, Paperclip, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import type { BodyState } from '../reader/Body';
import { personText } from '../reader/header';
import { dateTimeText } from '../inbox/rows';
import { useLang } from '../../frame/i18n';
import { EditorCommon, Files, Initial, onSendKey, postMessage, SendRow, useFiles, useSending } from './parts';
import { DraftAid } from './DraftAid';
import type { ListState } from '../attachments/useAttachments';
import {
  addChips,
  BodyRead,
  choiceChanged,
  CT,
  encodedSize,
  endsWithSeparator,
  forwardDirty,
  forwardFields,
  forwardFileRefusal,
  forwardRefusal,
  includable,
  included,
  NOTE_CHARS,
  Original,
  OriginalsRead,
  sizeText,
  validAddress,
} from './model';

function Chips({ label, chips, setChips, pending, setPending, t, placeholder, onKey }: {
  label: string;
  chips: string[];
  setChips(c: string[]): void;
  pending: string;
  setPending(s: string): void;
  t: CT;
  placeholder?: string;
  onKey(e: React.KeyboardEvent): void;
}) {
  const commit = (text: string) => {
    setChips(addChips(chips, text));
    setPending('');
  };
  return (
    <div className="composer-field composer-chips">
      <span>{label}</span>
      <div className="chip-box">
        {chips.map((c) => (
          <span key={c.toLowerCase()} className={`chip${validAddress(c) ? '' : ' chip-invalid'}`}>
            {c}
            {!validAddress(c) && t('invalidMark')}
            <button type="button" className="icon-button" aria-label={t('removeChip', { e: c })} onClick={() => setChips(chips.filter((x) => x !== c))}>
              <X size={12} />
            </button>
          </span>
        ))}
        <input
          className="chip-input"
          aria-label={label}
          value={pending}
          placeholder={chips.length ? undefined : placeholder}
          onChange={(e) => {
            const v = e.target.value;
            if (endsWithSeparator(v)) commit(v);
            else setPending(v);
          }}
          onKeyDown={(e) => {
            onKey(e);
            if (e.defaultPrevented || e.nativeEvent.isComposing) return;
            if (e.key === 'Enter' || e.key === ',' || e.key === ';' || e.key === '，' || e.key === '；') {
              e.preventDefault();
              commit(pending);
            } else if (e.key === 'Backspace' && pending === '' && chips.length) {
              e.preventDefault();
              setChips(chips.slice(0, -1));
            }
          }}
          onBlur={() => pending && commit(pending)}
        />
      </div>
    </div>
  );
}

export function bodyRead(body: BodyState | null): BodyRead {
  if (!body) return { state: 'loading' };
  if ('error' in body) return { state: 'failed', error: body.error };
  return { state: 'ready' };
}

/** The original's attachments as the reader lists them: none to read when it has none. */
export function originalsRead(hasAttachments: boolean, state: ListState | null): OriginalsRead {
  if (!hasAttachments) return { state: 'ready', list: [] };
  if (!state) return { state: 'loading' };
  if ('error' in state) return { state: 'failed', error: state.error };
  return { state: 'ready', list: state.list.map((a) => ({ id: a.id, filename: a.filename, size: a.size_bytes })) };
}

function sameRead(a: OriginalsRead, b: OriginalsRead): boolean {
  return a.state === b.state && (a.state !== 'failed' || (b.state === 'failed' && a.error === b.error));
}

/** The list's later reads (every 15 s) may rename an attachment once its server row is linked; the editor keeps the list it first read. */
function useOriginals(read: OriginalsRead): OriginalsRead {
  const [kept, setKept] = useState(read);
  useEffect(() => setKept((k) => (k.state === 'ready' || sameRead(k, read) ? k : read)), [read]);
  return kept;
}

function Originals({ read, choice, resent, onChoice, onReload, t }: {
  read: OriginalsRead;
  choice: Record<string, boolean>;
  resent: string[] | null;
  onChoice(id: string, on: boolean): void;
  onReload(): void;
  t: CT;
}) {
  if (read.state === 'ready' && read.list.length === 0) return null;
  return (
    <div className="composer-originals">
      <span className="composer-originals-title">{t('originals.title')}</span>
      {read.state === 'loading' && <p className="muted">{t('originals.loading')}</p>}
      {read.state === 'failed' && (
        <p className="form-error">
          {t('originals.failed', { e: read.error })}{' '}
          <button type="button" className="link-button" onClick={onReload}>
            {t('originals.retry')}
          </button>
        </p>
      )}
      {read.state === 'ready' && (
        <ul className="composer-files">
          {read.list.map((a) => {
            const on = included(a, choice, resent);
            return (
              <li key={a.id} className={on ? undefined : 'composer-original-left'}>
                <label>
                  <input type="checkbox" checked={on} disabled={!includable(a)} onChange={(e) => onChoice(a.id, e.target.checked)} /> <Paperclip size={13} /> {a.filename}
                </label>
                <span className="muted">{sizeText(a.size)}</span>
                {!includable(a) ? <span className="muted">{t('originals.tooBig')}</span> : !on && <span className="muted">{t('originals.left')}</span>}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

export function ForwardEditor(p: EditorCommon & { body: BodyState | null; originals: OriginalsRead; onReloadOriginals(): void; initial: Extract<Initial, { mode: 'forward' }> | null }) {
  const { t } = p;
  const { lang } = useLang();
  const [to, setTo] = useState<string[]>(p.initial?.to ?? []);
  const [cc, setCc] = useState<string[]>(p.initial?.cc ?? []);
  const [bcc, setBcc] = useState<string[]>(p.initial?.bcc ?? []);
  const [pending, setPending] = useState({ to: '', cc: '', bcc: '' });
  const [showCc, setShowCc] = useState(!!p.initial?.cc.length);
  const [showBcc, setShowBcc] = useState(!!p.initial?.bcc.length);
  const [note, setNote] = useState(p.initial?.note ?? '');
  const f = useFiles(forwardFileRefusal, t);
  const files = f.files;
  const [summaryOpen, setSummaryOpen] = useState(false);
  const originals = useOriginals(p.originals);
  const list: Original[] = originals.state === 'ready' ? originals.list : [];
  const resent = p.initial ? p.initial.originalIds : null;
  const [choice, setChoice] = useState<Record<string, boolean>>({});
  const changed = choiceChanged(list, choice, resent);
  const s = useSending();
  const noteRef = useRef(note);
  noteRef.current = note;
  const { onDirty } = p;
  const pendingText = pending.to + pending.cc + pending.bcc;
  useEffect(() => onDirty(forwardDirty({ to, cc, bcc, pending: pendingText, note, files, excludedChanged: changed })), [to, cc, bcc, pendingText, note, files, changed, onDirty]);

  const total = [...list.filter((a) => included(a, choice, resent)), ...files].reduce((n, x) => n + x.size, 0);
  const send = () => {
    if (s.busy()) return;
    // pending text becomes chips first
    const all = { to: addChips(to, pending.to), cc: addChips(cc, pending.cc), bcc: addChips(bcc, pending.bcc) };
    setTo(all.to);
    setCc(all.cc);
    setBcc(all.bcc);
    setPending({ to: '', cc: '', bcc: '' });
    const refused = forwardRefusal({ body: bodyRead(p.body), originals, ...all, total }, t);
    if (refused) return s.setError(refused);
    void s.run(async () => {
      const form = new FormData();
      for (const [k, v] of forwardFields({ ...all, note, signature: p.sigOn, originals: list, choice, resent })) form.set(k, v);
      for (const x of files) form.append('attachments', x, x.name);
      const a = await postMessage(p.detail.item.id, 'forward', form, t, (status) => t('forwardFailed', { e: status }));
      if (!a.sent) return a.error;
      const summary = typeof a.body.summary === 'string' && a.body.summary.trim() ? a.body.summary.trim() : null;
      p.onSent(summary ? t('forwardedSummary', { e: summary }) : t('forwardedTo', { e: [...all.to, ...all.cc].join(t('listSeparator')) }));
      return null;
    });
  };
  const onKey = onSendKey(send, p.mac);
  const chipField = (key: 'to' | 'cc' | 'bcc', label: string, chips: string[], set: (c: string[]) => void, placeholder?: string) => (
    <Chips label={label} chips={chips} setChips={set} pending={pending[key]} setPending={(s) => setPending((x) => ({ ...x, [key]: s }))} t={t} placeholder={placeholder} onKey={onKey} />
  );
  const e = p.detail.email;
  const item = p.detail.item;
  const people = (list: { name: string | null; address: string }[]) => list.map((r) => personText(r.name, r.address)).join(t('listSeparator'));

  return (
    <div className="composer-editor" onKeyDown={(ev) => (ev.target as HTMLElement).classList.contains('chip-input') || onKey(ev)}>
      {chipField('to', t('to'), to, setTo, t('toPlaceholder'))}
      {showCc && chipField('cc', t('cc'), cc, setCc)}
      {showBcc && chipField('bcc', t('bcc'), bcc, setBcc)}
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
      <textarea
        className="input composer-note"
        rows={5}
        maxLength={NOTE_CHARS}
        aria-label={t('notePlaceholder')}
        placeholder={t('notePlaceholder')}
        value={note}
        onChange={(ev) => setNote(ev.target.value.slice(0, NOTE_CHARS))}
      />
      <DraftAid emailId={item.id} mode="forward" t={t} current={() => noteRef.current} onDraft={setNote} />
      <div className="composer-original">
        <button type="button" className="link-button" aria-expanded={summaryOpen} onClick={() => setSummaryOpen((o) => !o)}>
          {summaryOpen ? <ChevronDown size={14} /> : <ChevronRight size={14} />} {t('original')}
        </button>
        {summaryOpen && (
          <dl className="composer-original-list">
            <dt>{t('original.from')}</dt>
            <dd>{personText(e?.senderName ?? item.senderName, e?.senderAddress ?? item.senderAddress)}</dd>
            <dt>{t('original.time')}</dt>
            <dd>{dateTimeText(item.receivedAt, lang)}</dd>
            <dt>{t('original.subject')}</dt>
            <dd>{item.subject}</dd>
            {e && e.to.length > 0 && (
              <>
                <dt>{t('original.to')}</dt>
                <dd>{people(e.to)}</dd>
              </>
            )}
            {e && e.cc.length > 0 && (
              <>
                <dt>{t('original.cc')}</dt>
                <dd>{people(e.cc)}</dd>
              </>
            )}
          </dl>
        )}
      </div>
      <Originals read={originals} choice={choice} resent={resent} onChoice={(id, on) => setChoice((c) => ({ ...c, [id]: on }))} onReload={p.onReloadOriginals} t={t} />
      {p.initial && list.length > 0 && <p className="muted">{t('resendChecked')}</p>}
      {p.initial && p.initial.uploadNames.length > 0 && <p className="muted">{t('resendLost', { e: p.initial.uploadNames.join(t('listSeparator')) })}</p>}
      <Files f={f} label={files.length ? t('attachMore') : t('attach')} t={t} />
      {total > 0 && <p className="muted">{t('totals', { e: sizeText(total), a: sizeText(encodedSize(total)) })}</p>}
      {p.signature}
      {p.footer}
      <SendRow error={s.error} hint={p.hint} sending={s.sending} disabled={s.sending} onSend={send} t={t} />
    </div>
  );
}
