// The drawer of one work: title, close state, next step and due, the AI's
// suggestion to close, details, related e-mails, attachments and timeline;
// previous and next step through the list. While the page cache's
// provisional answer (made from the list row) is shown, the sections that
// only the real answer fills wait for it.

import { ChevronDown, ChevronUp, Lock, Paperclip, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Link } from 'react-router';
import { useLang } from '../../frame/i18n';
import { LANG_INFO } from '../../frame/lang';
import { ErrorBanner, Spinner } from '../../widgets/views';
import { Action, closeAction, closeLabel, closeNote, mayChange, NOTE_MAX, noteLength, Viewer } from './actions';
import { Detail, shownFacts, Work } from './model';
import { Level, Member } from './team';
import { eventNote, eventText } from './timeline';
import { DueBadge, LevelTag, OwnerActions, OwnerText, WT } from './WorkRow';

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
  viewer: Viewer;
  members: Member[];
  levels: Record<string, Level>;
  busy: boolean;
  onChange: (id: string, action: Action, note?: string) => Promise<boolean>;
  onOwner: (id: string, ownerId: string, claim: boolean) => void;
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
            {props.team && <LevelTag level={work.level} levels={props.levels} />}
            {props.team && (
              <OwnerActions work={work} viewer={props.viewer} members={props.members} busy={props.busy} onOwner={(o, c) => props.onOwner(work.id, o, c)} t={t} />
            )}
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
          {mayChange(work, props.viewer) && (
            <CloseForm key={work.id} work={work} busy={props.busy} onChange={(a, note) => props.onChange(work.id, a, note)} t={t} />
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

/** Open works: the note and done/skip; closed works: reopen. */
function CloseForm(props: { work: Work; busy: boolean; onChange: (a: Action, note: string) => Promise<boolean>; t: WT }) {
  const { work, t } = props;
  const [note, setNote] = useState('');
  useEffect(() => setNote(''), [work.id, work.status]);
  if (work.status !== 'todo') {
    return (
      <div className="work-close-form">
        <button type="button" className="button" disabled={props.busy} onClick={() => void props.onChange('reopen', '')}>
          {t('reopen')}
        </button>
      </div>
    );
  }
  const tooLong = noteLength(note.trim()) > NOTE_MAX;
  const close = closeAction(work);
  const send = async (a: Action) => {
    if (await props.onChange(a, a === close ? closeNote(work, note) : note)) setNote('');
  };
  return (
    <form className="work-close-form" onSubmit={(e) => e.preventDefault()}>
      <label className="work-note">
        <span className="small muted">{t('noteLabel')}</span>
        <textarea rows={2} value={note} placeholder={t('notePlaceholder')} onChange={(e) => setNote(e.target.value)} aria-invalid={tooLong} />
      </label>
      {tooLong && <p className="error small">{t('noteTooLong', { n: NOTE_MAX })}</p>}
      <div className="work-close-buttons">
        <button type="button" className="button primary" disabled={props.busy || tooLong} onClick={() => void send(close)}>
          {closeLabel(work, t)}
        </button>
        <button type="button" className="button" disabled={props.busy || tooLong} onClick={() => void send('dismiss')}>
          {t('skip')}
        </button>
      </div>
    </form>
  );
}
