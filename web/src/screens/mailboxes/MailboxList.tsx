// The mailboxes of the active space with their live state and last sync,
// the connect dialog and removal. The full screen and the compact form in
// team management both use it; the compact one also opens the connect
// dialog on the page event "tidepost:connect-mailbox".

import { Mail, Plus, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Link } from 'react-router';
import { listen } from '../../frame/bridge';
import { emitPage, onPage } from '../../frame/events';
import { useLang, useT } from '../../frame/i18n';
import { LANG_INFO } from '../../frame/lang';
import { useShellContext } from '../../layout/context';
import { readOnboarding } from '../../onboarding/reader';
import { mailboxesTexts } from '../../texts/mailboxes';
import { showToast } from '../../widgets/toast';
import { ConfirmDialog, ErrorBanner, Spinner } from '../../widgets/views';
import { Mailbox, MailboxList as ListAnswer, mailboxesApi, readList } from './api';
import { ConnectDialog, ConnectOpen } from './ConnectDialog';
import { EMPTY_FORM, formFor } from './form';
import { POLL_MS, stillWaiting, throttle, THROTTLE_MS, Watched } from './watch';

const CHANGED = 'tidepost:mailboxes-changed';

export function MailboxList({ compact = false, onList }: { compact?: boolean; onList?: (l: ListAnswer) => void }) {
  const t = useT(mailboxesTexts);
  const { lang } = useLang();
  const ctx = useShellContext();
  const [list, setList] = useState<ListAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [connect, setConnect] = useState<ConnectOpen | null>(null);
  const [removing, setRemoving] = useState<{ mailbox: Mailbox; labels: number } | null>(null);
  const [removeBusy, setRemoveBusy] = useState(false);
  const watched = useRef<Watched>(new Map());
  const [waiting, setWaiting] = useState<string[]>([]);
  const connectOpen = useRef(false);
  connectOpen.current = connect !== null;

  const load = useCallback(
    async (fresh: boolean, quiet = false) => {
      if (!quiet) setError(null);
      const r = await mailboxesApi.list(fresh);
      if (!r.ok) {
        if (!quiet) setError(r.error ?? (r.status === 0 ? t('network') : t('loadFailed')));
        return;
      }
      const l = readList(r.data);
      setList(l);
      setError(null);
      onList?.(l);
      setWaiting(stillWaiting(watched.current, l.mailboxes, Date.now()));
    },
    [t, onList],
  );

  useEffect(() => {
    void load(false);
    const reload = throttle(() => void load(true, true), THROTTLE_MS);
    const offPage = onPage(CHANGED, reload);
    const offDesktop = listen(CHANGED, reload);
    return () => {
      offPage();
      offDesktop();
    };
  }, [load]);

  // Re-read every 10 seconds while a mailbox connected here waits for its first sync.
  useEffect(() => {
    if (waiting.length === 0) return;
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') void load(true, true);
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [waiting.length, load]);

  const openNew = useCallback(() => setConnect({ form: EMPTY_FORM, reuseSaved: false, title: 'dialogNew' }), []);
  useEffect(() => (compact ? onPage('tidepost:connect-mailbox', openNew) : undefined), [compact, openNew]);

  const openFor = (m: Mailbox) => {
    const pending = m.status === 'pending';
    setConnect({ form: formFor(m.email, m.settings, pending), reuseSaved: !pending, title: 'dialogExisting' });
  };

  const askRemove = async (m: Mailbox) => {
    setRemoving({ mailbox: m, labels: 0 });
    const rest = (list?.mailboxes ?? []).filter((x) => x.status !== 'pending' && x.id !== m.id);
    if (ctx.spaceKind !== 'personal' || m.status === 'pending' || rest.length > 0) return;
    const answer = await readOnboarding();
    const labels = answer?.status?.facts?.labels;
    if (typeof labels === 'number' && labels > 0) setRemoving((r) => (r && r.mailbox.id === m.id ? { ...r, labels } : r));
  };

  const afterChange = () => {
    void load(true, true);
    void readOnboarding();
    emitPage('tidepost:teams-changed');
  };

  const remove = async () => {
    if (!removing) return;
    setRemoveBusy(true);
    const r = await mailboxesApi.remove(removing.mailbox.id);
    setRemoveBusy(false);
    if (r.ok && r.data.success !== false) {
      setRemoving(null);
      afterChange();
      return;
    }
    setRemoving(null);
    showToast({ tone: 'error', message: (!r.ok && r.error) || (!r.ok && r.status === 0 ? t('network') : t('removeFailed')) });
  };

  const fmt = useMemo(
    () => new Intl.DateTimeFormat(LANG_INFO[lang].locale, { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
    [lang],
  );

  if (!list) {
    return error ? (
      <div className="mailbox-load-error">
        <ErrorBanner message={error} onRetry={() => void load(false)} />
      </div>
    ) : (
      <div className="loading-line muted">
        <Spinner size={14} /> {t('loading')}
      </div>
    );
  }

  const manage = list.canManageTeam;
  const rows = list.mailboxes;
  const failing = rows.filter((m) => m.status === 'error').length;
  const healthy = rows.filter((m) => m.status !== 'error' && m.status !== 'pending').length;

  const syncText = (m: Mailbox) => {
    if (m.last_synced_at) {
      const d = new Date(m.last_synced_at);
      if (!Number.isNaN(d.getTime())) return t('lastSync', { time: fmt.format(d) });
    }
    return waiting.includes(m.id) && m.status !== 'error' ? t('firstSync') : t('neverSynced');
  };
  const providerName = (p: string) => t(p === 'microsoft' ? 'providerMicrosoft' : p === 'google' ? 'providerGoogle' : 'providerImap');

  return (
    <div className={`mailbox-list${compact ? ' compact' : ''}`}>
      {error && <ErrorBanner message={error} onRetry={() => void load(true)} />}
      {!compact && (
        <>
          <div className="mailbox-figures">
            <div>
              <span className="muted">{t('connected')}</span>
              <strong data-figure="connected">{rows.length}</strong>
            </div>
            <div>
              <span className="muted">{t('healthy')}</span>
              <strong data-figure="healthy">{healthy}</strong>
            </div>
            <div>
              <span className="muted">{t('failing')}</span>
              <strong data-figure="failing">{failing}</strong>
            </div>
          </div>
          <p className="muted mailbox-intro">{t('intro')}</p>
        </>
      )}
      {rows.length === 0 && <p className="mailbox-empty muted">{t('empty')}</p>}
      <ul className="mailbox-rows">
        {rows.map((m) => (
          <li key={m.id} className="mailbox-row" data-mailbox-id={m.id} data-status={m.status}>
            <span className="mailbox-icon">
              <Mail size={18} />
            </span>
            <div className="mailbox-main">
              <div className="mailbox-address ellipsis">
                <span className="mailbox-provider">{providerName(m.provider)}</span> {m.email}
              </div>
              <div className="mailbox-meta muted">
                <span className={`mailbox-state state-${m.status === 'error' ? 'error' : m.status === 'pending' ? 'pending' : 'ok'}`}>
                  {t(m.status === 'error' ? 'stateError' : m.status === 'pending' ? 'statePending' : 'stateOk')}
                </span>
                <span className="mailbox-sync">{syncText(m)}</span>
                {typeof m.settings?.smtpHost === 'string' && m.settings.smtpHost && <span>{t('sendingSet')}</span>}
                <Link to={`/mailboxes/${encodeURIComponent(m.id)}/signature`}>{m.has_signature ? t('signatureSet') : t('signatureNone')}</Link>
              </div>
            </div>
            {manage && (
              <div className="mailbox-actions">
                {m.status === 'pending' && (
                  <button type="button" className="button small primary" onClick={() => openFor(m)}>
                    {t('finishSetup')}
                  </button>
                )}
                {m.status === 'error' && (
                  <button type="button" className="button small primary" onClick={() => openFor(m)}>
                    {t('reauthorize')}
                  </button>
                )}
                {m.status !== 'pending' && (
                  <button type="button" className="button small" onClick={() => openFor(m)}>
                    {t('mailSettings')}
                  </button>
                )}
                <button type="button" className="icon-button mailbox-remove" aria-label={t('remove')} title={t('remove')} onClick={() => void askRemove(m)}>
                  <Trash2 size={16} />
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
      {manage && (
        <button type="button" className="button primary mailbox-connect" onClick={openNew}>
          <Plus size={16} />
          {rows.length === 0 ? t('connectFirst') : t('connect')}
        </button>
      )}
      {!compact && <p className="muted mailbox-footer">{t('footer')}</p>}

      {connect && (
        <ConnectDialog
          open={connect}
          teamId={list.teamId}
          isOpen={() => connectOpen.current}
          onClose={() => setConnect(null)}
          onConnected={(id) => {
            setConnect(null);
            if (id) watched.current.set(id, Date.now());
            setWaiting([...watched.current.keys()]);
            showToast({ tone: 'success', message: t('added') });
            afterChange();
          }}
        />
      )}
      <ConfirmDialog
        open={removing !== null}
        title={t('removeTitle')}
        description={
          removing && (
            <>
              <p>
                {t('removeBodyBefore')} {removing.mailbox.email} {t('removeBodyAfter')}
              </p>
              {removing.labels > 0 && <p className="remove-last-warning">{t('removeLast', { count: removing.labels })}</p>}
            </>
          )
        }
        confirmLabel={t('removeConfirm')}
        danger
        loading={removeBusy}
        onCancel={() => setRemoving(null)}
        onConfirm={() => void remove()}
      />
    </div>
  );
}
