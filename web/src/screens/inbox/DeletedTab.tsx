// The deleted tab of team managers: the deleted mail of the retention
// period, one e-mail's detail, restore (also into a chosen state) and purge
// after a dangerous confirm; the next e-mail is selected after either.

import { useCallback, useEffect, useRef, useState } from 'react';
import { ConfirmDialog, Spinner } from '../../widgets/views';
import { toast } from './actions';
import { errorOf, getJson, HandlingAction, MOVE_TARGETS, purgeEmail, restoreEmail } from './api';
import { dateTimeText, receivedText } from './rows';
import { nextAfterRemoval } from './selection';
import type { ScreenState } from './state';
import { textOr } from '../../frame/json';

export interface DeletedMail {
  id: string;
  subject: string;
  senderName: string;
  senderAddress: string;
  receivedAt: string | null;
  preview: string;
  deletedAt: string | null;
  deletedBy: string;
  purgeAt: string | null;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function readDeleted(raw: Record<string, unknown>): { emails: DeletedMail[]; retentionDays: number } {
  const emails = (Array.isArray(raw.emails) ? raw.emails : [])
    .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object' && typeof (e as Record<string, unknown>).id === 'string')
    .map((e) => ({
      id: e.id as string,
      subject: str(e.subject),
      senderName: str(e.senderName),
      senderAddress: str(e.senderAddress),
      receivedAt: str(e.receivedAt) || null,
      preview: str(e.preview),
      deletedAt: str(e.deletedAt) || null,
      deletedBy: str(e.deletedBy),
      purgeAt: str(e.purgeAt) || null,
    }));
  return { emails, retentionDays: typeof raw.retentionDays === 'number' && raw.retentionDays > 0 ? raw.retentionDays : 30 };
}

export function DeletedTab({ s }: { s: ScreenState }) {
  const { t, lang } = s;
  const [list, setList] = useState<DeletedMail[] | null>(null);
  const [days, setDays] = useState(30);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [detail, setDetail] = useState<Record<string, unknown> | null>(null);
  const [moveTo, setMoveTo] = useState<HandlingAction>('reopen');
  const no = useRef(0);
  const [purging, setPurging] = useState<DeletedMail | null>(null);
  const [purgeBusy, setPurgeBusy] = useState(false);

  const load = useCallback(async () => {
    setError(null);
    const a = await getJson('/api/emails/deleted');
    if (!a.ok) {
      setError(a.status && !a.json ? t('deleted.unavailable', { status: a.status }) : errorOf(a, t('deleted.loadFailed')));
      return;
    }
    const r = readDeleted(a.body);
    setList(r.emails);
    setDays(r.retentionDays);
  }, [t]);

  useEffect(() => void load(), [load]);

  useEffect(() => {
    const n = ++no.current;
    setDetail(null);
    if (!selected) return;
    void getJson('/api/emails/deleted/' + encodeURIComponent(selected)).then((a) => {
      if (n !== no.current) return;
      const e = a.body.email;
      if (a.ok && e && typeof e === 'object') setDetail(e as Record<string, unknown>);
      else toast(errorOf(a, t('detailFailed')), 'error');
    });
  }, [selected, t]);

  const leave = (id: string) => {
    if (!list) return;
    const order = list.map((m) => m.id);
    const rest = list.filter((m) => m.id !== id);
    setList(rest);
    setSelected(nextAfterRemoval(order, id, new Set(rest.map((m) => m.id))));
  };

  const restore = async (id: string, target?: HandlingAction) => {
    const a = await restoreEmail(id, target);
    if (!a.ok) return toast(errorOf(a, t('deleted.restoreFailed')), 'error');
    toast(textOr(a.body.notice, t('deleted.restored')), 'success');
    leave(id);
  };

  const purge = async (m: DeletedMail) => {
    setPurging(m);
  };
  const purgeNow = async (m: DeletedMail) => {
    setPurgeBusy(true);
    const a = await purgeEmail(m.id);
    setPurgeBusy(false);
    setPurging(null);
    if (!a.ok) return toast(errorOf(a, t('deleted.purgeFailed')), 'error');
    toast(textOr(a.body.notice, t('deleted.purged')), 'success');
    leave(m.id);
  };

  const current = list?.find((m) => m.id === selected) ?? null;
  return (
    <>
      <section className="inbox-list-column">
        <div className="inbox-list" role="listbox">
          {error && <div className="inbox-empty form-error">{error}</div>}
          {!error && !list && (
            <div className="inbox-empty muted">
              <Spinner /> {t('loading')}
            </div>
          )}
          {list && list.length === 0 && (
            <div className="inbox-empty">
              <p>{t('deleted.empty')}</p>
              <p className="muted small">{t('deleted.keep', { n: days })}</p>
            </div>
          )}
          {list?.map((m) => (
            <div
              key={m.id}
              data-id={m.id}
              role="option"
              aria-selected={m.id === selected}
              className={`inbox-row read${m.id === selected ? ' selected' : ''}`}
              onClick={() => setSelected(m.id)}
            >
              <div className="inbox-row-main">
                <div className="inbox-row-top">
                  <span className="inbox-subject ellipsis">{m.subject || t('noSubject')}</span>
                  <span className="inbox-time muted small">{receivedText(m.receivedAt, new Date(), lang)}</span>
                </div>
                <div className="inbox-preview">{m.preview || m.senderName || m.senderAddress}</div>
                <div className="inbox-row-meta small muted">
                  {m.deletedAt && <span>{t('deleted.at', { time: dateTimeText(m.deletedAt, lang) })}</span>}
                  {m.deletedBy && <span>{t('deleted.by', { name: m.deletedBy })}</span>}
                </div>
              </div>
            </div>
          ))}
        </div>
      </section>
      <section className="inbox-detail">
        {!current && <div className="inbox-empty muted">{t('deleted.pick')}</div>}
        {current && (
          <article className="mail-detail">
            <header className="mail-detail-head">
              <h1 className="mail-detail-subject">{current.subject || t('noSubject')}</h1>
            </header>
            <dl className="mail-detail-meta">
              <dt>{t('detail.from')}</dt>
              <dd>{current.senderName ? `${current.senderName} <${current.senderAddress}>` : current.senderAddress}</dd>
              <dt>{t('detail.received')}</dt>
              <dd>{dateTimeText(current.receivedAt, lang)}</dd>
              {current.purgeAt && (
                <>
                  <dt>{t('deleted.purge')}</dt>
                  <dd>{t('deleted.purgeAt', { time: dateTimeText(current.purgeAt, lang) })}</dd>
                </>
              )}
            </dl>
            <div className="inbox-deleted-actions">
              <button type="button" className="button small primary" onClick={() => void restore(current.id)}>
                {t('deleted.restore')}
              </button>
              <span className="inbox-restore-into">
                <select aria-label={t('deleted.restoreInto')} value={moveTo} onChange={(e) => setMoveTo(e.target.value as HandlingAction)}>
                  {MOVE_TARGETS.map((a) => (
                    <option key={a} value={a}>
                      {t(`move.${a}`)}
                    </option>
                  ))}
                </select>
                <button type="button" className="button small" onClick={() => void restore(current.id, moveTo)}>
                  {t('deleted.restoreInto')}
                </button>
              </span>
              <button type="button" className="button small danger" onClick={() => void purge(current)}>
                {t('deleted.purge')}
              </button>
            </div>
            {typeof detail?.summary === 'string' && detail.summary && (
              <div className="mail-detail-summary">
                <div className="eyebrow">{t('detail.summary')}</div>
                <p>{detail.summary as string}</p>
              </div>
            )}
            <div className="mail-detail-text">{typeof detail?.body === 'string' ? (detail.body as string) : current.preview}</div>
          </article>
        )}
      </section>
      <ConfirmDialog
        open={!!purging}
        title={t('deleted.purgeTitle')}
        description={purging ? t('deleted.purgeBody', { subject: purging.subject || t('noSubject') }) : null}
        confirmLabel={t('deleted.purge')}
        danger
        loading={purgeBusy}
        onConfirm={() => purging && void purgeNow(purging)}
        onCancel={() => setPurging(null)}
      />
    </>
  );
}
