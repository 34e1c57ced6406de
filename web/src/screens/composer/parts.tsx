// What the composer's two editors share: the resend values, the send
// shortcut, the footer's host, the common editor props, the send state with
// its request and error row, and the uploaded files with their checks.

import { Paperclip, X } from 'lucide-react';
import { ReactNode, useCallback, useRef, useState } from 'react';
import { PRODUCT_SITE } from '../Login';
import { requestJson } from '../reader/answer';
import type { EmailDetail } from '../reader/detail';
import type { CT } from './model';

/** Values a failed message is resent with. */
export type Initial =
  | { mode: 'reply' | 'reply_all'; text: string; cc: string; bcc: string }
  | { mode: 'forward'; to: string[]; cc: string[]; bcc: string[]; note: string; originalIds: string[]; uploadNames: string[] };

export const isMac = () => /mac/i.test(navigator.platform || navigator.userAgent);

/** Whether a key press is the send shortcut. */
export function sendKey(e: { key: string; metaKey: boolean; ctrlKey: boolean }, mac: boolean): boolean {
  return e.key === 'Enter' && (mac ? e.metaKey || e.ctrlKey : e.ctrlKey);
}

/** A key handler that sends on the send shortcut. */
export function onSendKey(send: () => void, mac: boolean) {
  return (e: React.KeyboardEvent) => {
    if (!sendKey(e, mac)) return;
    e.preventDefault();
    send();
  };
}

export function siteHost(): string {
  return PRODUCT_SITE.replace(/^https?:\/\//, '');
}

export interface EditorCommon {
  t: CT;
  detail: EmailDetail;
  sigOn: boolean;
  signature: ReactNode;
  footer: ReactNode;
  hint: string;
  mac: boolean;
  onDirty(d: boolean): void;
  onSent(notice: string): void;
}

export function FileList({ files, t, onRemove }: { files: File[]; t: CT; onRemove(i: number): void }) {
  if (!files.length) return null;
  return (
    <ul className="composer-files">
      {files.map((f, i) => (
        <li key={`${f.name}-${i}`}>
          <Paperclip size={13} /> {f.name}
          <button type="button" className="icon-button" aria-label={t('removeFile', { e: f.name })} title={t('removeFile', { e: f.name })} onClick={() => onRemove(i)}>
            <X size={13} />
          </button>
        </li>
      ))}
    </ul>
  );
}

export type Posted = { sent: true; body: Record<string, unknown> } | { sent: false; error: string };

/** Posts the message form of `kind` for the e-mail; a refusal names the server's text, else `failed(status)`. */
export async function postMessage(emailId: string, kind: 'reply' | 'forward', form: FormData, t: CT, failed: (status: number) => string): Promise<Posted> {
  const a = await requestJson(() => fetch(`/api/emails/${encodeURIComponent(emailId)}/${kind}`, { method: 'POST', body: form }), t, '');
  if (a.ok && a.body.success === true) return { sent: true, body: a.body };
  const said = a.ok ? (typeof a.body.error === 'string' ? a.body.error : '') : a.error;
  return { sent: false, error: said || failed(a.status) };
}

/** One send at a time: whether one runs, and the text of the last refusal or failure. */
export function useSending() {
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const busy = useRef(false);
  /** Runs `post` unless a send runs already; `post` answers the error text, or null when the message went. */
  const run = useCallback(async (post: () => Promise<string | null>) => {
    if (busy.current) return;
    busy.current = true;
    setSending(true);
    setError(null);
    const failed = await post();
    busy.current = false;
    setSending(false);
    if (failed) setError(failed);
  }, []);
  return { sending, error, setError, run, busy: () => busy.current };
}

/** The files added to a message, each batch checked by `refusal` before it is taken. */
export function useFiles(refusal: (files: File[], added: File[], t: CT) => string | null, t: CT) {
  const [files, setFiles] = useState<File[]>([]);
  const [error, setError] = useState<string | null>(null);
  const add = (list: FileList | null) => {
    const added = Array.from(list ?? []);
    if (!added.length) return;
    const refused = refusal(files, added, t);
    setError(refused);
    if (!refused) setFiles((f) => [...f, ...added]);
  };
  const remove = (i: number) => setFiles((f) => f.filter((_, j) => j !== i));
  return { files, error, add, remove };
}

/** The file list, the add button (`label`) and the refusal of the last batch. */
export function Files({ f, label, t }: { f: ReturnType<typeof useFiles>; label: string; t: CT }) {
  return (
    <>
      <FileList files={f.files} t={t} onRemove={f.remove} />
      <label className="button small composer-attach">
        <Paperclip size={14} /> {label}
        <input
          type="file"
          multiple
          hidden
          onChange={(e) => {
            f.add(e.target.files);
            e.target.value = '';
          }}
        />
      </label>
      {f.error && <p className="form-error">{f.error}</p>}
    </>
  );
}

/** The error of the last send (with `retry` under it when given) and the send row. */
export function SendRow({ error, retry, hint, sending, disabled, onSend, t }: { error: string | null; retry?: string; hint: string; sending: boolean; disabled: boolean; onSend(): void; t: CT }) {
  return (
    <>
      {error && (
        <div className="form-error composer-error" role="alert">
          <p>{error}</p>
          {retry && <p>{retry}</p>}
        </div>
      )}
      <div className="composer-actions">
        <span className="muted">{hint}</span>
        <button type="button" className="button primary" disabled={disabled} onClick={onSend}>
          {sending ? t('sending') : t('send')}
        </button>
      </div>
    </>
  );
}
