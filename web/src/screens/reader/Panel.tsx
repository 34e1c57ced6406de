// The mail reader: the panel beside the inbox list (the whole screen on a
// narrow window) that shows the selected e-mail with its header, body,
// related e-mails, handling cards and activity, and offers the actions on
// it. The inbox screen owns the selection and the detail request; what the
// panel shows of an e-mail is tagged with that e-mail's id, so an answer for
// an e-mail no longer selected is never shown.

import { ArrowLeft, ChevronLeft, ChevronRight, Forward, Mail, MailOpen, PanelRightClose, PanelRightOpen, Paperclip, Reply, ReplyAll, Trash2 } from 'lucide-react';
import { ReactNode, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useT } from '../../frame/i18n';
import type { Lang } from '../../frame/lang';
import { readerTexts } from '../../texts/reader';
import { showToast } from '../../widgets/toast';
import { ConfirmDialog, Spinner } from '../../widgets/views';
import type { HandlingAction } from '../inbox/api';
import type { Item } from '../inbox/model';
import { dateTimeText } from '../inbox/rows';
import { sendJson, textOr } from '../../frame/json';
import { requestJson } from './answer';
import { BodyView, useBody } from './Body';
import { ReaderCards } from './Cards';
import type { EmailDetail } from './detail';
import { Activity, Related } from './Extras';
import { headerLines, personText } from './header';
import { useAsideOpen, useWide } from './layout';
import { MoreMenu, MoveItems, MoveMenu } from './Menus';
import { closableHere, moveTargets, RT, runOf } from './move';
import { useComposer } from '../composer/useComposer';
import { originalsRead } from '../composer/Forward';
import { AttachmentsPanel } from '../attachments/AttachmentsPanel';
import { useAttachments } from '../attachments/useAttachments';
import { attachmentsTexts } from '../../texts/attachments';
import type { Mode } from '../composer/model';
import './reader.css';

export interface ReaderPanelProps {
  id: string | null;
  /** The list row of the selected e-mail, shown while its detail loads. */
  preview: Item | null;
  detail: EmailDetail | null;
  loading: boolean;
  error: string | null;
  narrow: boolean;
  lang: Lang;
  /** Where the e-mail stands in the list (1-based), with the neighbours. */
  position: { index: number; total: number; prev?: () => void; next?: () => void } | null;
  onBack(): void;
  onRead(id: string, isRead: boolean): void;
  /** A handling action went through; `notice` is the text to show. */
  onActed(id: string, action: HandlingAction, notice: string): void;
  onDeleted(id: string, notice: string): void;
  onSelect(id: string): void;
  onChanged(next?: Partial<EmailDetail>): void;
  onMoved(id: string): void;
  /** An editor to open once the e-mail is shown (the inbox list's reply and forward links). */
  compose?: Mode | null;
  /** The `compose` request was taken (opened, or refused for lack of rights). */
  onComposeTaken?(): void;
  /** The space's members (for a new assignment rule in the correction chat). */
  members?: { id: string; name: string; assignable: boolean }[];
}

function useActions(p: ReaderPanelProps, t: RT) {
  const [busy, setBusy] = useState(false);
  const [deleting, setDeleting] = useState<'ask' | 'running' | null>(null);
  const act = useCallback(
    async (id: string, action: HandlingAction) => {
      setBusy(true);
      const a = await requestJson(() => sendJson(`/api/emails/${encodeURIComponent(id)}/state`, { action }), t, t('actionFailed'));
      setBusy(false);
      if (!a.ok) return void showToast({ message: a.error, tone: 'error' });
      p.onActed(id, action, textOr(a.body.notice, t('updated')));
    },
    [p, t],
  );
  const remove = useCallback(
    async (id: string) => {
      setDeleting('running');
      const a = await requestJson(() => fetch(`/api/emails/${encodeURIComponent(id)}`, { method: 'DELETE' }), t, t('delete.failed'));
      setDeleting(null);
      if (!a.ok) return void showToast({ message: a.error, tone: 'error' });
      p.onDeleted(id, textOr(a.body.notice, t('delete.done')));
    },
    [p, t],
  );
  return { busy, act, deleting, setDeleting, remove };
}

/** Watches whether the element is scrolled out of view. */
function useScrolledOut(): [(el: HTMLElement | null) => void, boolean] {
  const [out, setOut] = useState(false);
  const obs = useRef<IntersectionObserver | null>(null);
  const ref = useCallback((el: HTMLElement | null) => {
    obs.current?.disconnect();
    obs.current = null;
    if (!el) return setOut(false);
    obs.current = new IntersectionObserver(([e]) => setOut(!e.isIntersecting));
    obs.current.observe(el);
  }, []);
  useEffect(() => () => obs.current?.disconnect(), []);
  return [ref, out];
}

export function ReaderPanel(p: ReaderPanelProps) {
  const t = useT(readerTexts);
  const { body, reload: reloadBody } = useBody(p.id, t);
  const a = useActions(p, t);
  const wide = useWide() && !p.narrow;
  const [asideOpen, storeAside] = useAsideOpen();
  const [showHead, setShowHead] = useState(false);
  const [titleRef, titleOut] = useScrolledOut();
  const cards = useRef<HTMLDivElement>(null);
  const attachmentsRef = useRef<HTMLElement>(null);
  const onBack = p.onBack;

  // Escape leaves the narrow reader, unless a menu or dialog has it.
  useEffect(() => {
    if (!p.narrow) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      if (document.querySelector('.backdrop, .reader-fullscreen, [role="menu"]')) return;
      onBack();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [p.narrow, onBack]);
  useEffect(() => setShowHead(false), [p.id]);

  const d = p.detail && p.detail.item.id === p.id ? p.detail : null;
  const attachments = useAttachments(d?.item.hasAttachments ? d.item.id : null, useT(attachmentsTexts));
  const onChanged = p.onChanged;
  const hasAttachments = !!d?.item.hasAttachments;
  const originals = useMemo(() => ({ read: originalsRead(hasAttachments, attachments.state), reload: attachments.reload }), [hasAttachments, attachments.state, attachments.reload]);
  const composer = useComposer(d, body && d && body.id === d.item.id ? body : null, originals, useCallback(() => onChanged(), [onChanged]));
  const { start: startCompose, close: closeCompose } = composer;
  // opening another e-mail discards the draft
  useEffect(() => closeCompose(), [p.id, closeCompose]);
  const want = p.compose ?? null;
  const taken = p.onComposeTaken;
  useEffect(() => {
    if (!want || !d) return;
    taken?.();
    if (d.permissions.canAct) void startCompose(want);
  }, [want, d, taken, startCompose]);
  const item = d?.item ?? (p.preview && p.preview.id === p.id ? p.preview : null);
  const subject = item?.subject || t('noSubject');

  const topBar = (extra: ReactNode) =>
    p.narrow && (
      <div className="reader-topbar">
        <button type="button" className="icon-button" aria-label={t('back')} title={t('back')} onClick={p.onBack}>
          <ArrowLeft size={16} />
        </button>
        <span className={`reader-topbar-subject${titleOut ? ' shown' : ''}`}>{item ? subject : ''}</span>
        {p.position && (
          <span className="reader-position">
            <button type="button" className="icon-button" aria-label={t('previous')} title={t('previous')} disabled={!p.position.prev} onClick={p.position.prev}>
              <ChevronLeft size={16} />
            </button>
            {p.position.index} / {p.position.total}
            <button type="button" className="icon-button" aria-label={t('next')} title={t('next')} disabled={!p.position.next} onClick={p.position.next}>
              <ChevronRight size={16} />
            </button>
          </span>
        )}
        {extra}
      </div>
    );

  if (!p.id || !item) {
    return (
      <section className="inbox-detail reader" aria-live="polite">
        {topBar(null)}
        <div className="inbox-empty muted">
          {p.id && p.loading ? (
            <>
              <Spinner /> {t('loading')}
            </>
          ) : p.id && p.error ? (
            <span className="form-error">{p.error}</span>
          ) : (
            t('pick')
          )}
        </div>
      </section>
    );
  }

  const id = item.id;
  const bodyView = <BodyView body={body} subject={subject} t={t} onReload={reloadBody} />;

  if (!d) {
    // the list row stands in while the detail loads; the body is already on its way
    return (
      <section className="inbox-detail reader" aria-live="polite">
        {topBar(null)}
        <article className="reader-main">
          <header className="reader-head">
            <h1 className="reader-subject">{subject}</h1>
            <div className="reader-preview-line muted">
              {personText(item.senderName, item.senderAddress)} → {item.mailboxEmail ?? ''} · {dateTimeText(item.receivedAt, p.lang)}
            </div>
          </header>
          {bodyView}
        </article>
      </section>
    );
  }

  const perm = d.permissions;
  const targets = moveTargets(d, t);
  const run = runOf(d);
  const readLabel = d.item.isRead ? t('markUnread') : t('markRead');
  const askDelete = () => a.setDeleting('ask');
  const state = d.item.handlingState;
  const active = state === 'triaging' || state === 'open' || state === 'snoozed';

  const header = (
    <header className="reader-head">
      <h1 className="reader-subject" ref={titleRef}>
        {subject}
      </h1>
      <div className="reader-head-line">
        <span className="reader-sender">{d.item.senderName || d.item.senderAddress || ''}</span>
        <span className="muted">{dateTimeText(d.item.receivedAt, p.lang)}</span>
        {d.email && (
          <button type="button" className="link-button" aria-expanded={showHead} onClick={() => setShowHead((s) => !s)}>
            {t('details')}
          </button>
        )}
        {d.item.hasAttachments && (
          <button
            type="button"
            className="link-button reader-attachments"
            onClick={() => attachmentsRef.current?.scrollIntoView({ behavior: 'smooth', block: 'start' })}
          >
            <Paperclip size={13} />{' '}
            {attachments.state && 'list' in attachments.state ? t('attachmentsCount', { e: attachments.state.list.length }) : t('attachmentsWaiting')}
          </button>
        )}
      </div>
      {showHead && d.email && (
        <dl className="reader-head-list">
          {headerLines(d.email, t, p.lang).map(([k, v]) => (
            <div key={k} className="reader-head-row">
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
        </dl>
      )}
    </header>
  );

  const composeItems = (close: () => void) =>
    perm.canAct &&
    (['reply', 'reply_all', 'forward'] as const).map((m) => (
      <button
        key={m}
        type="button"
        role="menuitem"
        className="menu-item"
        onClick={() => {
          close();
          void composer.start(m);
        }}
      >
        {m === 'reply' ? t('reply') : m === 'reply_all' ? t('replyAll') : t('forward')}
      </button>
    ));
  const toolbar = !p.narrow && (
    <div className="reader-toolbar" role="toolbar">
      {perm.canAct && (
        <>
          <button type="button" className="button small" onClick={() => void composer.start('reply')}>
            <Reply size={14} />
            {t('reply')}
          </button>
          <button type="button" className="button small" onClick={() => void composer.start('reply_all')}>
            <ReplyAll size={14} />
            {t('replyAll')}
          </button>
          <button type="button" className="button small" onClick={() => void composer.start('forward')}>
            <Forward size={14} />
            {t('forward')}
          </button>
        </>
      )}
      <button type="button" className="button small" onClick={() => p.onRead(id, !d.item.isRead)}>
        {d.item.isRead ? <Mail size={14} /> : <MailOpen size={14} />}
        {readLabel}
      </button>
      {perm.canAct && <MoveMenu targets={targets} t={t} disabled={a.busy} onMove={(m) => void a.act(id, m)} onDelete={perm.canManageTeam ? askDelete : undefined} />}
      {perm.canManageTeam && (
        <button type="button" className="button small danger" onClick={askDelete}>
          <Trash2 size={14} />
          {t('delete')}
        </button>
      )}
      {run?.alertNo && <span className="reader-alert-no muted">{t('alertNo', { e: run.alertNo })}</span>}
    </div>
  );

  const more = (
    <MoreMenu t={t}>
      {(close) => (
        <>
          {composeItems(close)}
          <button
            type="button"
            role="menuitem"
            className="menu-item"
            onClick={() => {
              close();
              p.onRead(id, !d.item.isRead);
            }}
          >
            {readLabel}
          </button>
          {perm.canAct && <MoveItems targets={targets} t={t} onMove={(m) => void a.act(id, m)} close={close} />}
          {perm.canManageTeam && (
            <button
              type="button"
              role="menuitem"
              className="menu-item danger"
              onClick={() => {
                close();
                askDelete();
              }}
            >
              {t('delete')}
            </button>
          )}
        </>
      )}
    </MoreMenu>
  );

  const handling = (
    <div className="reader-cards" ref={cards}>
      <ReaderCards detail={d} canManage={perm.canManageTeam} members={p.members} onChanged={p.onChanged} onMoved={() => p.onMoved(id)} onActed={(action, notice) => p.onActed(id, action, notice)} />
    </div>
  );
  const activity = <Activity d={d} t={t} lang={p.lang} />;
  const attachmentsPanel = d.item.hasAttachments && (
    <AttachmentsPanel
      key={id}
      ref={attachmentsRef}
      emailId={id}
      attachments={attachments}
      canAct={perm.canAct}
      senderAddress={d.email?.senderAddress ?? d.item.senderAddress ?? null}
      lang={p.lang}
    />
  );
  const related = <Related d={d} t={t} lang={p.lang} onSelect={p.onSelect} />;

  const bottomBar = p.narrow && perm.canAct && (
    <div className="reader-bottombar">
      <button type="button" className="button" onClick={() => void composer.start('reply')}>
        <Reply size={14} />
        {t('reply')}
      </button>
      {closableHere(d) ? (
        <>
          <button type="button" className="button primary" disabled={a.busy} onClick={() => void a.act(id, 'done')}>
            {t('bar.done')}
          </button>
          {active && (
            <button type="button" className="button" disabled={a.busy} onClick={() => void a.act(id, 'no_action')}>
              {t('bar.noAction')}
            </button>
          )}
        </>
      ) : state === 'done' || state === 'no_action' ? (
        <button type="button" className="button" disabled={a.busy || !!run} onClick={() => void a.act(id, 'reopen')}>
          {t('bar.reopen')}
        </button>
      ) : active ? (
        <button type="button" className="button" onClick={() => cards.current?.scrollIntoView({ behavior: 'smooth', block: 'start' })}>
          {t('bar.handle')}
        </button>
      ) : null}
    </div>
  );

  const dialog = (
    <ConfirmDialog
      open={a.deleting !== null}
      title={t('delete.title')}
      description={
        <>
          <p>{t('delete.body')}</p>
          <p className="muted">{t('delete.local')}</p>
        </>
      }
      confirmLabel={t('delete.confirm')}
      danger
      loading={a.deleting === 'running'}
      onConfirm={() => void a.remove(id)}
      onCancel={() => a.deleting !== 'running' && a.setDeleting(null)}
    />
  );

  if (wide) {
    return (
      <section className={`inbox-detail reader reader-wide${asideOpen ? '' : ' aside-collapsed'}`} aria-live="polite">
        <article className="reader-main">
          {header}
          {toolbar}
          {bodyView}
          {attachmentsPanel}
          {composer.history}
          {related}
        </article>
        {composer.element}
        {asideOpen ? (
          <aside className="reader-aside" aria-label={t('aside')}>
            <div className="reader-aside-head">
              <span className="eyebrow">{t('aside')}</span>
              <button type="button" className="icon-button" aria-label={t('collapseAside')} title={t('collapseAside')} onClick={() => storeAside(false)}>
                <PanelRightClose size={16} />
              </button>
            </div>
            {handling}
            {activity}
          </aside>
        ) : (
          <aside className="reader-aside-strip">
            <button type="button" className="icon-button" aria-label={t('expandAside')} title={t('expandAside')} onClick={() => storeAside(true)}>
              <PanelRightOpen size={16} />
            </button>
          </aside>
        )}
        {dialog}
      </section>
    );
  }

  return (
    <section className={`inbox-detail reader${p.narrow ? ' reader-narrow' : ''}`} aria-live="polite">
      {topBar(more)}
      <article className="reader-main">
        {header}
        {toolbar}
        {bodyView}
        {attachmentsPanel}
        {composer.history}
        {related}
        {handling}
        {activity}
      </article>
      {composer.element}
      {bottomBar}
      {dialog}
    </section>
  );
}
