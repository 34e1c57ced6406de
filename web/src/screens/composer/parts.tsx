// What the composer's two editors share: the resend values, the send
// shortcut, the footer's host, the common editor props and the file list.

import { Paperclip, X } from 'lucide-react';
import type { ReactNode } from 'react';
import { PRODUCT_SITE } from '../Login';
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
