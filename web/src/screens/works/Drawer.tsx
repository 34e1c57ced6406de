// The drawer of one work: title, close state, next step and due, the AI's
// suggestion to close, details, related e-mails, attachments and timeline;
// previous and next step through the list. While the page cache's
// provisional answer (made from the list row) is shown, the sections that
// only the real answer fills wait for it.

import { ChevronDown, ChevronUp, Lock, Paperclip, X } from 'lucide-react';
import { Link } from 'react-router';
import { useLang } from '../../frame/i18n';
import { LANG_INFO } from '../../frame/lang';
import { ErrorBanner, Spinner } from '../../widgets/views';
import { Detail, shownFacts } from './model';
import { eventNote, eventText } from './timeline';
import { DueBadge, OwnerText, WT } from './WorkRow';

export function timeText(at: string | null, locale: string): string {
  if (!at) return '';
  const ms = Date.parse(at);
  if (Number.isNaN(ms)) return at;
  return new Date(ms).toLocaleString(locale, { year: 'numeric', month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function Drawer(props: {
  detail: Detail | null;
  error: string | null;
  now: Date;
  team: boolean;
  myId: string | null;
  hasPrevious: boolean;
  hasNext: boolean;
  onPrevious: () => void;
  onNext: () => void;
  onClose: () => void;
  onRetry: () => void;
  t: WT;
}) {
  const { detail, t } = props;
  const { lang } = useLang();
  const locale = LANG_INFO[lang].locale;
  const listSep = lang === 'zh' ? '；' : '; ';
  const work = detail?.work;
  return (
    <aside className="work-drawer" aria-label={work?.title ?? t('title')} aria-busy={!detail || detail.provisional}>
      <div className="work-drawer-bar">
        <button type="button" className="icon-button" onClick={props.onPrevious} disabled={!props.hasPrevious} title={t('previous')} aria-label={t('previous')}>
          <ChevronUp size={16} />
        </button>
        <button type="button" className="icon-button" onClick={props.onNext} disabled={!props.hasNext} title={t('next')} aria-label={t('next')}>
          <ChevronDown size={16} />
        </button>
        <span className="flex-1" />
        <button type="button" className="icon-button" onClick={props.onClose} title={t('closeDrawer')} aria-label={t('closeDrawer')}>
          <X size={16} />
        </button>
      </div>
      {props.error && <ErrorBanner message={props.error} onRetry={props.onRetry} />}
      {!work && !props.error && (
        <div className="work-drawer-loading">
          <Spinner />
        </div>
      )}
      {work && detail && (
        <div className="work-drawer-body">
          <h2 className="work-drawer-title">{work.title}</h2>
          {work.status === 'done' && <p className="work-closed">{t('doneOn', { e: timeText(work.closedAt, locale) })}</p>}
          {work.status === 'dismissed' && <p className="work-closed">{t('skippedOn', { e: timeText(work.closedAt, locale) })}</p>}
          {work.status !== 'todo' && work.closeNote && <p className="muted">{t('closeNote', { e: work.closeNote })}</p>}
          <div className="work-drawer-meta">
            {work.status === 'todo' && <DueBadge work={work} now={props.now} t={t} />}
            {work.dueAt && <span className="muted small">{t('dueAt')} {timeText(work.dueAt, locale)}</span>}
            {work.appName && <span className="work-app">{work.appName}</span>}
            {props.team && <OwnerText work={work} myId={props.myId} t={t} />}
          </div>
          {work.nextStep && (
            <section className="work-section">
              <h3>{t('nextStep')}</h3>
              <p>{work.nextStep}</p>
            </section>
          )}
          {work.status === 'todo' && work.suggestClose && (
            <p className="work-suggest-box">{t('aiSuggests', { e: work.suggestCloseReason })}</p>
          )}
          {work.summary && <p className="work-summary muted">{work.summary}</p>}
          {shownFacts(work).length > 0 && (
            <section className="work-section">
              <h3>{t('details')}</h3>
              <dl className="work-facts">
                {shownFacts(work).map((f) => (
                  <div key={f.field + f.label} className={work.highlight.includes(f.field) ? 'highlight' : ''}>
                    <dt>{f.label}</dt>
                    <dd>{f.value}</dd>
                  </div>
                ))}
              </dl>
            </section>
          )}
          {detail.provisional ? (
            <div className="work-drawer-loading">
              <Spinner />
            </div>
          ) : (
            <>
              <section className="work-section">
                <h3>{t('relatedEmails')}</h3>
                {detail.emails.length === 0 ? (
                  <p className="muted">{t('noEmails')}</p>
                ) : (
                  <ul className="work-emails">
                    {detail.emails.map((e) => (
                      <li key={e.id}>
                        <Link to={'/inbox?focus=' + encodeURIComponent(e.id)}>{e.subject || '—'}</Link>
                        <span className="muted small">{timeText(e.receivedAt, locale)}</span>
                      </li>
                    ))}
                  </ul>
                )}
              </section>
              {detail.attachments.length > 0 && (
                <section className="work-section">
                  <h3>{t('attachments')}</h3>
                  <ul className="work-attachments">
                    {detail.attachments.map((a) => (
                      <li key={a.id}>
                        {a.passwordRequired ? (
                          <Link to={'/inbox?focus=' + encodeURIComponent(a.emailId)}>
                            <Lock size={13} aria-hidden="true" /> {a.filename} · {t('enterPassword')}
                          </Link>
                        ) : (
                          <a href={`/api/emails/${encodeURIComponent(a.emailId)}/attachments/${encodeURIComponent(a.id)}`}>
                            <Paperclip size={13} aria-hidden="true" /> {a.filename}
                          </a>
                        )}
                      </li>
                    ))}
                  </ul>
                </section>
              )}
              <section className="work-section">
                <h3>{t('timeline')}</h3>
                <ol className="work-timeline">
                  {detail.events.map((ev) => (
                    <li key={ev.id}>
                      <span>{eventText(ev, t, listSep)}</span>
                      <span className="muted small">{timeText(ev.createdAt, locale)}</span>
                      {eventNote(ev) && <span className="muted small work-event-note">{eventNote(ev)}</span>}
                    </li>
                  ))}
                </ol>
              </section>
            </>
          )}
        </div>
      )}
    </aside>
  );
}
