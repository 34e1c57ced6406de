// The reader's attachments panel: every received attachment of the e-mail
// with its kind, size, preview and download link, how its text was read, and
// below it the password entry of a locked PDF, the AI analysis result, or
// the status sentence with the recognition retry.

import { File, FileArchive, FileImage, FileSpreadsheet, FileText, FileType, Lock, Presentation, RotateCcw } from 'lucide-react';
import { forwardRef, useState } from 'react';
import { useT } from '../../frame/i18n';
import type { Lang } from '../../frame/lang';
import { sendJson, shownText, textOr } from '../../frame/json';
import { attachmentsTexts } from '../../texts/attachments';
import { showToast } from '../../widgets/toast';
import { Spinner } from '../../widgets/views';
import { requestJson } from '../reader/answer';
import {
  afterRetry,
  afterUnlock,
  Attachment,
  AT,
  blockOf,
  Kind,
  KEYWORD_MAX,
  kindOf,
  marksOf,
  previewOf,
  readingOf,
  rememberNotice,
  riskOf,
  senderDomain,
  sizeText,
  statusText,
  unlockBody,
} from './model';
import { PreviewDialog, PreviewTarget } from './Preview';
import type { AttachmentList } from './useAttachments';
import './attachments.css';

const ICONS: Record<Kind, typeof File> = {
  pdf: FileType,
  image: FileImage,
  word: FileText,
  excel: FileSpreadsheet,
  slides: Presentation,
  archive: FileArchive,
  text: FileText,
  other: File,
};

export function fileAddress(emailId: string, attachmentId: string): string {
  return `/api/emails/${encodeURIComponent(emailId)}/attachments/${encodeURIComponent(attachmentId)}`;
}

function timeText(iso: string, lang: Lang): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString(lang === 'zh' ? 'zh-CN' : 'en-US', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export interface AttachmentsPanelProps {
  emailId: string;
  attachments: AttachmentList;
  canAct: boolean;
  senderAddress: string | null;
  lang: Lang;
}

export const AttachmentsPanel = forwardRef<HTMLElement, AttachmentsPanelProps>(function AttachmentsPanel(p, ref) {
  const t = useT(attachmentsTexts);
  const [preview, setPreview] = useState<PreviewTarget | null>(null);
  const s = p.attachments.state;
  const toggle = (a: Attachment) => {
    const how = previewOf(a.filename, a.content_type);
    if (!how) return;
    setPreview((cur) => (cur && cur.id === a.id ? null : { id: a.id, filename: a.filename, address: fileAddress(p.emailId, a.id), ...how }));
  };
  return (
    <section className="reader-attachments-panel" ref={ref} aria-label={t('title')}>
      <h2 className="reader-section-title">{t('title')}</h2>
      {!s ? (
        <div className="muted">
          <Spinner size={14} />
        </div>
      ) : 'error' in s ? (
        <p className="form-error">{s.error}</p>
      ) : s.list.length === 0 ? (
        <p className="muted">{t('downloading')}</p>
      ) : (
        <ul className="attachment-list">
          {s.list.map((a) => (
            <AttachmentRow key={a.id} a={a} p={p} t={t} previewing={preview?.id === a.id} onPreview={() => toggle(a)} />
          ))}
        </ul>
      )}
      {preview && <PreviewDialog key={preview.id} target={preview} t={t} onClose={() => setPreview(null)} />}
    </section>
  );
});

function AttachmentRow({ a, p, t, previewing, onPreview }: { a: Attachment; p: AttachmentsPanelProps; t: AT; previewing: boolean; onPreview: () => void }) {
  const kind = kindOf(a.filename, a.content_type);
  const Icon = ICONS[kind];
  const canPreview = !!previewOf(a.filename, a.content_type);
  const marks = marksOf(a, t, (iso) => timeText(iso, p.lang));
  const block = blockOf(a);
  const name = a.filename || t('kind.other');
  return (
    <li className="attachment" data-attachment={a.id}>
      <div className="attachment-line">
        <Icon size={18} className={`attachment-icon kind-${kind}`} aria-hidden />
        <div className="attachment-name-box">
          {canPreview ? (
            <button type="button" className="link-button attachment-name" aria-pressed={previewing} title={t('preview')} onClick={onPreview}>
              {name}
            </button>
          ) : (
            <span className="attachment-name">{name}</span>
          )}
          <span className="muted attachment-meta">
            {t(`kind.${kind}`)} · {sizeText(a.size_bytes)}
          </span>
          {marks.map((m) => (
            <span key={m.key} className={`attachment-mark mark-${m.key}`} title={m.title}>
              {m.label}
            </span>
          ))}
        </div>
        <a className="button small attachment-download" href={fileAddress(p.emailId, a.id)} download={a.filename || undefined}>
          {t('download')}
        </a>
      </div>
      {block === 'password' ? (
        <PasswordBlock a={a} p={p} t={t} />
      ) : block === 'analysis' ? (
        <AnalysisBlock a={a} t={t} />
      ) : (
        <StatusBlock a={a} p={p} t={t} />
      )}
    </li>
  );
}

function AnalysisBlock({ a, t }: { a: Attachment; t: AT }) {
  const risk = riskOf(a);
  return (
    <div className="attachment-block attachment-analysis">
      <div className="attachment-analysis-head">
        <span className={`risk-chip risk-${risk}${risk === 'critical' || risk === 'high' ? ' strong' : ''}`}>{t('risk', { e: t(`risk.${risk}`) })}</span>
        {a.analysis_labels.map((l) => (
          <span key={l} className="attachment-label">
            {l}
          </span>
        ))}
      </div>
      {a.analysis_summary && <p className="attachment-summary">{a.analysis_summary}</p>}
      {a.analysis_reason && <p className="muted attachment-reason">{a.analysis_reason}</p>}
    </div>
  );
}

function StatusBlock({ a, p, t }: { a: Attachment; p: AttachmentsPanelProps; t: AT }) {
  const [busy, setBusy] = useState(false);
  const offer = p.canAct && readingOf(a).visionNoText;
  const retry = async () => {
    setBusy(true);
    const r = await requestJson(
      () => fetch(`${fileAddress(p.emailId, a.id)}/vision`, { method: 'POST' }),
      t,
      t('retry.failed'),
    );
    setBusy(false);
    if (!r.ok || r.body.success !== true) {
      return void showToast({ message: r.ok ? textOr(r.body.error, t('retry.failed')) : r.error, tone: 'error' });
    }
    if (r.body.queued === true) p.attachments.patch(p.emailId, a.id, afterRetry);
    else p.attachments.reload();
    showToast({ message: textOr(r.body.message, t('retry.done')), tone: r.body.queued === true ? 'success' : 'warning' });
  };
  return (
    <div className="attachment-block attachment-status">
      <p className="muted">{statusText(a, t)}</p>
      {offer && (
        <button type="button" className="button small" title={t('retry.title')} disabled={busy} onClick={() => void retry()}>
          {busy ? <Spinner size={12} /> : <RotateCcw size={13} />}
          {t('retry')}
        </button>
      )}
    </div>
  );
}

function PasswordBlock({ a, p, t }: { a: Attachment; p: AttachmentsPanelProps; t: AT }) {
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [keyword, setKeyword] = useState('');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const domain = senderDomain(p.senderAddress);
  const submit = async () => {
    if (!password) return setError(t('password.empty'));
    setError(null);
    setSending(true);
    const r = await requestJson(
      () => sendJson(`/api/emails/${encodeURIComponent(p.emailId)}/attachments`, unlockBody(a.id, password, remember, keyword, p.canAct)),
      t,
      t('password.failed'),
    );
    setSending(false);
    // A wrong password is told apart by its code and said in the page's words.
    if (!r.ok && r.code === 'wrong_password') return setError(t('password.wrong'));
    if (!r.ok && r.status === 429 && typeof r.body?.retryAfter === 'number') return setError(t('password.wait', { s: r.body.retryAfter }));
    if (!r.ok || typeof r.body.queued !== 'boolean') return setError(r.ok ? textOr(r.body.error, t('password.failed')) : r.error);
    setPassword('');
    setRemember(false);
    setKeyword('');
    // a right password on a file without text is settled already: the next read shows how
    if (r.body.queued) p.attachments.patch(p.emailId, a.id, afterUnlock);
    else p.attachments.reload();
    if (r.body.remember === true) showToast({ message: rememberNotice(domain, t), tone: 'success' });
  };
  return (
    <div className="attachment-block attachment-password">
      <p className="attachment-locked">
        {/* beside the form's own message, the row's reason would say it twice */}
        <Lock size={13} aria-hidden /> {(!error && shownText(a.analysis_reason)) || t('password.default')}
      </p>
      {p.canAct ? (
        <form
          className="attachment-password-form"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <div className="attachment-password-row">
            <input
              type="password"
              autoComplete="off"
              aria-label={t('password.field')}
              placeholder={t('password.field')}
              value={password}
              disabled={sending}
              onChange={(e) => setPassword(e.target.value)}
            />
            <button type="submit" className="button small primary" disabled={sending}>
              {sending && <Spinner size={12} />}
              {sending ? t('password.submitting') : t('password.submit')}
            </button>
          </div>
          {domain && (
            <label className="check-row attachment-remember">
              <input type="checkbox" checked={remember} disabled={sending} onChange={(e) => setRemember(e.target.checked)} />
              <span>
                {t('password.save')}
                <span className="muted attachment-remember-note">{t('password.saveNote', { e: domain })}</span>
              </span>
            </label>
          )}
          {domain && remember && (
            <input
              type="text"
              className="attachment-keyword"
              maxLength={KEYWORD_MAX}
              aria-label={t('password.keyword')}
              placeholder={t('password.keyword')}
              value={keyword}
              disabled={sending}
              onChange={(e) => setKeyword(e.target.value.slice(0, KEYWORD_MAX))}
            />
          )}
          {error && (
            <p className="form-error" role="alert">
              {error}
            </p>
          )}
        </form>
      ) : (
        <p className="muted">{t('password.readOnly')}</p>
      )}
    </div>
  );
}
