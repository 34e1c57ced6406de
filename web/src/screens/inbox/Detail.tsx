// The detail of the selected e-mail to the right of the list (over the whole
// screen on narrow windows): its header, AI summary and text, with the read
// toggle. A 404 drops the selection.

import { ArrowLeft, Mail, MailOpen } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Lang } from '../../frame/lang';
import { Spinner } from '../../widgets/views';
import { toast } from './actions';
import { getJson, errorOf } from './api';
import { Item, readItem } from './model';
import { dateTimeText, IT } from './rows';
import { ReaderCards } from '../reader/Cards';
import { EmailDetail, readDetail } from '../reader/detail';

export interface DetailState {
  id: string | null;
  item: Item | null;
  email: Record<string, unknown> | null;
  full: EmailDetail | null;
  loading: boolean;
  error: string | null;
  reload(quiet?: boolean): void;
  patchItem(id: string, patch: Partial<Item>): void;
}

export function useDetail(id: string | null, off: boolean, t: IT, onGone: () => void): DetailState {
  const [item, setItem] = useState<Item | null>(null);
  const [email, setEmail] = useState<Record<string, unknown> | null>(null);
  const [full, setFull] = useState<EmailDetail | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const no = useRef(0);
  const idRef = useRef(id);
  idRef.current = off ? null : id;
  const gone = useRef(onGone);
  gone.current = onGone;

  const reload = useCallback(
    async (quiet = false) => {
      const want = idRef.current;
      const n = ++no.current;
      if (!want) {
        setItem(null);
        setEmail(null);
        setError(null);
        return;
      }
      if (!quiet) {
        setLoading(true);
        setError(null);
      }
      // a quiet reload follows a change or a refresh: never an older cached answer
      const a = await getJson('/api/inbox/' + encodeURIComponent(want) + (quiet ? '?fresh=1' : ''));
      if (n !== no.current) return;
      setLoading(false);
      if (a.status === 404) {
        setItem(null);
        setEmail(null);
        toast(t('detailGone'), 'error');
        gone.current();
        return;
      }
      if (!a.ok) {
        if (!quiet) setError(errorOf(a, t('detailFailed')));
        return;
      }
      setItem(readItem(a.body.item));
      setFull(readDetail(a.body));
      const e = a.body.email;
      setEmail(e && typeof e === 'object' && !Array.isArray(e) ? (e as Record<string, unknown>) : null);
      setError(null);
    },
    [t],
  );

  useEffect(() => {
    setItem(null);
    setEmail(null);
    void reload();
  }, [id, off]); // eslint-disable-line react-hooks/exhaustive-deps

  const patchItem = useCallback((pid: string, patch: Partial<Item>) => {
    setItem((it) => (it && it.id === pid ? { ...it, ...patch } : it));
  }, []);

  return { id: off ? null : id, item, email, full: full && full.item.id === (off ? null : id) ? full : null, loading, error, reload: (q) => void reload(q), patchItem };
}

export function Detail({
  d,
  t,
  lang,
  narrow,
  onBack,
  canAct,
  onRead,
}: {
  d: DetailState;
  t: IT;
  lang: Lang;
  narrow: boolean;
  onBack: () => void;
  canAct: boolean;
  onRead: (id: string, isRead: boolean) => void;
}) {
  const it = d.item;
  const text = typeof d.email?.body_text === 'string' ? (d.email.body_text as string) : it?.bodyPreview;
  return (
    <section className="inbox-detail" aria-live="polite">
      {narrow && (
        <div className="inbox-detail-bar">
          <button type="button" className="link-button" onClick={onBack}>
            <ArrowLeft size={16} />
            {t('detail.back')}
          </button>
        </div>
      )}
      {!d.id && <div className="inbox-empty muted">{t('detail.pick')}</div>}
      {d.id && d.loading && !it && (
        <div className="inbox-empty muted">
          <Spinner /> {t('detail.loading')}
        </div>
      )}
      {d.id && d.error && <div className="inbox-empty form-error">{d.error}</div>}
      {it && (
        <article className="mail-detail">
          <header className="mail-detail-head">
            <h1 className="mail-detail-subject">{it.subject || t('noSubject')}</h1>
            {canAct && (
              <button
                type="button"
                className="icon-button"
                title={it.isRead ? t('markUnread') : t('markRead')}
                aria-label={it.isRead ? t('markUnread') : t('markRead')}
                onClick={() => onRead(it.id, !it.isRead)}
              >
                {it.isRead ? <Mail size={16} /> : <MailOpen size={16} />}
              </button>
            )}
          </header>
          <dl className="mail-detail-meta">
            <dt>{t('detail.from')}</dt>
            <dd>
              {it.senderName ? `${it.senderName} <${it.senderAddress ?? ''}>` : it.senderAddress}
            </dd>
            <dt>{t('detail.received')}</dt>
            <dd>{dateTimeText(it.receivedAt, lang)}</dd>
          </dl>
          {it.ai.summary && (
            <div className="mail-detail-summary">
              <div className="eyebrow">{t('detail.summary')}</div>
              <p>{it.ai.summary}</p>
            </div>
          )}
          {text && <div className="mail-detail-text">{text}</div>}
          {d.full && (
            <ReaderCards detail={d.full} canManage={d.full.permissions.canManageTeam} onChanged={() => d.reload(true)} onMoved={() => d.reload(true)} />
          )}
        </article>
      )}
    </section>
  );
}
