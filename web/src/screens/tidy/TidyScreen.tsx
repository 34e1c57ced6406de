// The mail tidy-up screen: a team manager chooses a range and steps, sees
// the estimate and how much mail is still only on the mail servers, starts
// a job (confirming the AI cost), then follows it: the running card with
// pause, resume and cancel, the grouping card while its background work
// settles, and the finished card with the counts, their inbox links and
// the retry of the failed ones.

import { useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { onPage } from '../../frame/events';
import { fill, useT } from '../../frame/i18n';
import { useShellContext } from '../../layout/context';
import { tidyTexts } from '../../texts/tidy';
import { ConfirmDialog, ErrorBanner, LoadingView, Spinner } from '../../widgets/views';
import { tidyApi } from './api';
import {
  aiStopped,
  canStart,
  counter,
  DEFAULT_OPTIONS,
  DISMISSED_KEY,
  Estimate,
  groupPercent,
  inboxLink,
  Job,
  keepPolling,
  OPTIONS_DELAY_MS,
  Options,
  POLL_MS,
  readEstimate,
  readJob,
  readRemote,
  remainingMinutes,
  RemoteState,
  shownNote,
  Step,
  STEPS,
  toggleStep,
  unfinished,
  unsettled,
  usesAi,
} from './model';
import './tidy.css';

type Tx = ReturnType<typeof useT<typeof tidyTexts.zh>>;
type Load = 'loading' | 'denied' | 'failed' | 'ready';
interface MailboxChoice {
  id: string;
  email: string;
}

const readDismissed = () => {
  try {
    return localStorage.getItem(DISMISSED_KEY);
  } catch {
    return null;
  }
};
const writeDismissed = (id: string | null) => {
  try {
    if (id) localStorage.setItem(DISMISSED_KEY, id);
    else localStorage.removeItem(DISMISSED_KEY);
  } catch {
    /* storage unavailable: the card simply shows again */
  }
};

const day = (iso: string) => iso.slice(0, 10);
const when = (iso: string | null) => (iso ? new Date(iso).toLocaleString() : '');

export function TidyScreen() {
  const t = useT(tidyTexts);
  const [load, setLoad] = useState<Load>('loading');
  const [job, setJob] = useState<Job | null>(null);
  const [sorting, setSorting] = useState(true);
  const [mailboxes, setMailboxes] = useState<MailboxChoice[]>([]);
  const [dismissed, setDismissed] = useState<string | null>(readDismissed);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const loaded = useRef(false);

  const readCurrent = useCallback(async () => {
    const r = await tidyApi.current();
    if (r.ok) {
      const j = readJob(r.data.job);
      setJob(j);
      setSorting(r.data.sortingEnabled !== false);
      // a running or unsettled job makes a closed card of an earlier job irrelevant
      if (unfinished(j) || (j && unsettled(j))) {
        writeDismissed(null);
        setDismissed(null);
      }
      loaded.current = true;
      setLoad('ready');
    } else if (!loaded.current) {
      setLoad(r.status === 403 ? 'denied' : 'failed');
    }
  }, []);

  const first = useCallback(async () => {
    setLoad('loading');
    const [, m] = await Promise.all([readCurrent(), tidyApi.mailboxes()]);
    if (m.ok && Array.isArray(m.data.mailboxes))
      setMailboxes(
        (m.data.mailboxes as Record<string, unknown>[])
          .filter((x) => x && typeof x.id === 'string')
          .map((x) => ({ id: x.id as string, email: typeof x.email === 'string' ? x.email : (x.id as string) })),
      );
  }, [readCurrent]);

  useEffect(() => {
    void first();
    return onPage('tidepost:tidy-changed', () => void readCurrent());
  }, [first, readCurrent]);

  const polling = keepPolling(job);
  useEffect(() => {
    if (!polling) return;
    const timer = setInterval(() => void readCurrent(), POLL_MS);
    return () => clearInterval(timer);
  }, [polling, readCurrent]);

  const act = async (name: 'pause' | 'resume' | 'cancel' | 'retry-failed') => {
    setBusy(true);
    setError(null);
    const r = await tidyApi.action(name);
    setBusy(false);
    if (r.ok) setJob(readJob(r.data.job));
    else setError(r.error ?? t('failed'));
  };

  if (load === 'loading') return <LoadingView />;
  if (load === 'denied')
    return (
      <Page t={t}>
        <div className="banner banner-info">{t('noAccess')}</div>
      </Page>
    );
  if (load === 'failed')
    return (
      <Page t={t}>
        <ErrorBanner message={t('loadFailed')} onRetry={() => void first()} />
      </Page>
    );

  const showForm = !unfinished(job) && !unsettled(job);
  const finishedShown = job && !unfinished(job) && job.id !== dismissed;
  return (
    <Page t={t}>
      {!sorting && <div className="banner banner-info">{t('sortingOff')}</div>}
      {error && (
        <div className="banner banner-error" role="alert">
          {error}
        </div>
      )}
      {job && unfinished(job) && <RunningCard t={t} job={job} busy={busy} act={act} />}
      {job?.groupProgress && <GroupCard t={t} job={job} />}
      {finishedShown && (
        <FinishedCard
          t={t}
          job={job}
          busy={busy}
          act={act}
          close={() => {
            writeDismissed(job.id);
            setDismissed(job.id);
          }}
        />
      )}
      {showForm && sorting && (
        <TidyForm
          t={t}
          mailboxes={mailboxes}
          onStarted={(j) => {
            writeDismissed(null);
            setDismissed(null);
            setJob(j);
          }}
        />
      )}
    </Page>
  );
}

function Page({ t, children }: { t: Tx; children: React.ReactNode }) {
  return (
    <div className="page tidy-page">
      <h1 className="page-title">{t('title')}</h1>
      {children}
    </div>
  );
}

function TidyForm({ t, mailboxes, onStarted }: { t: Tx; mailboxes: MailboxChoice[]; onStarted: (job: Job | null) => void }) {
  const ctx = useShellContext();
  const [options, setOptions] = useState<Options>(DEFAULT_OPTIONS);
  const [estimate, setEstimate] = useState<Estimate | null>(null);
  const [estimating, setEstimating] = useState(false);
  const [remote, setRemote] = useState<RemoteState>({ kind: 'idle' });
  const [confirming, setConfirming] = useState(false);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const asked = useRef(0);

  // estimate and remote count 300 ms after the last change; a newer request wins
  useEffect(() => {
    const ask = ++asked.current;
    setEstimate(null);
    if (!options.steps.length) {
      setEstimating(false);
      setRemote({ kind: 'idle' });
      return;
    }
    setEstimating(true);
    setRemote({ kind: 'loading' });
    const timer = setTimeout(() => {
      void tidyApi.estimate(options).then((r) => {
        if (ask !== asked.current) return;
        setEstimating(false);
        if (r.ok) setEstimate(readEstimate(r.data));
        else setError(r.error ?? t('failed'));
      });
      void tidyApi.remoteCount(options).then((r) => {
        if (ask !== asked.current) return;
        setRemote(r.ok ? { kind: 'ready', count: readRemote(r.data) } : { kind: 'failed' });
      });
    }, OPTIONS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [options, t]);

  const change = (patch: Partial<Options>) => {
    setError(null);
    setOptions((o) => ({ ...o, ...patch }));
  };
  const startable = canStart(options.steps, estimate, remote) && !estimating;
  const ai = usesAi(options.steps, estimate, remote);

  const start = async (confirmCost: boolean) => {
    setStarting(true);
    setError(null);
    const r = await tidyApi.start(options, confirmCost);
    setStarting(false);
    setConfirming(false);
    if (r.ok) onStarted(readJob(r.data.job));
    else setError(r.error ?? t('failed'));
  };

  const fetchesForAi = options.steps.includes('analyze') || options.steps.includes('group');
  const stepText: Record<Step, [string, string]> = {
    relabel: [t('stepRelabel'), t('stepRelabelNote')],
    analyze: [t('stepAnalyze'), t('stepAnalyzeNote')],
    group: [t('stepGroup'), t('stepGroupNote')],
  };
  return (
    <section className="tidy-card tidy-form" aria-label={t('title')}>
      <p className="muted">{t('intro')}</p>
      <fieldset>
        <legend>{t('rangeLabel')}</legend>
        <div className="tidy-choices">
          {([30, 90, 'all'] as const).map((d) => (
            <label key={String(d)}>
              <input type="radio" name="tidy-days" checked={options.days === d} onChange={() => change({ days: d })} />
              {d === 30 ? t('days30') : d === 90 ? t('days90') : t('daysAll')}
            </label>
          ))}
        </div>
        {options.days === 30 && <p className="muted tidy-note">{t('rangeNote')}</p>}
      </fieldset>
      <fieldset>
        <legend>{t('mailboxesLabel')}</legend>
        <div className="tidy-choices">
          <label>
            <input type="checkbox" checked={!options.mailboxIds.length} onChange={() => change({ mailboxIds: [] })} />
            {t('allMailboxes')}
          </label>
          {mailboxes.map((m) => (
            <label key={m.id}>
              <input
                type="checkbox"
                checked={options.mailboxIds.includes(m.id)}
                onChange={() =>
                  change({
                    mailboxIds: options.mailboxIds.includes(m.id) ? options.mailboxIds.filter((x) => x !== m.id) : [...options.mailboxIds, m.id],
                  })
                }
              />
              {m.email}
            </label>
          ))}
        </div>
        <label className="tidy-untagged">
          <input type="checkbox" checked={options.untaggedOnly} onChange={() => change({ untaggedOnly: !options.untaggedOnly })} />
          {t('untaggedOnly')}
        </label>
      </fieldset>
      <fieldset>
        <legend>{t('stepsLabel')}</legend>
        {STEPS.map((s) => (
          <label key={s} className="tidy-step">
            <input type="checkbox" checked={options.steps.includes(s)} onChange={() => change({ steps: toggleStep(options.steps, s) })} />
            <span>{stepText[s][0]}</span>
            <span className="muted tidy-note">{stepText[s][1]}</span>
          </label>
        ))}
      </fieldset>
      {options.steps.length > 0 && (
        <div className="tidy-estimate" aria-live="polite">
          {estimating || !estimate ? (
            <p className="muted">{estimating ? t('estimating') : null}</p>
          ) : estimate.total === 0 ? (
            <p>{t('nothing')}</p>
          ) : (
            <>
              <p className="tidy-big">{fill(t('willProcess'), { e: estimate.emails })}</p>
              <p className="muted">{fill(t('scopeLine'), { e: estimate.inRange, a: estimate.manual })}</p>
              {estimate.waiting > 0 && <p className="muted">{fill(t('waiting'), { e: estimate.waiting })}</p>}
              {estimate.unavailable > 0 && <p className="muted">{fill(t('unavailable'), { e: estimate.unavailable })}</p>}
              {estimate.long && <p className="muted">{t('long')}</p>}
            </>
          )}
          <RemoteLine t={t} remote={remote} fetchesForAi={fetchesForAi} />
        </div>
      )}
      {error && (
        <div className="banner banner-error" role="alert">
          {error}
        </div>
      )}
      <div className="tidy-actions">
        <button type="button" className="button primary" disabled={!startable || starting} onClick={() => (ai ? setConfirming(true) : void start(false))}>
          {starting && <Spinner size={14} />}
          {t('start')}
        </button>
      </div>
      <ConfirmDialog
        open={confirming}
        title={t('confirmTitle')}
        loading={starting}
        confirmLabel={t('confirmCost')}
        cancelLabel={t('cancel')}
        onCancel={() => setConfirming(false)}
        onConfirm={() => void start(true)}
        description={
          <ul className="tidy-confirm">
            {fetchesForAi &&
              (remote.kind === 'ready' && remote.count.timedOut === 0 ? (
                remote.count.missing > 0 && <li>{fill(t('confirmFetch'), { e: remote.count.missing })}</li>
              ) : (
                <li>{t('confirmFetchUnknown')}</li>
              ))}
            {estimate && estimate.aiEmails > 0 && <li>{fill(t('confirmAi'), { e: estimate.aiEmails })}</li>}
            <li>{ctx.spaceKind === 'personal' ? t('confirmWorkPersonal') : t('confirmWorkTeam')}</li>
          </ul>
        }
      />
    </section>
  );
}

function RemoteLine({ t, remote, fetchesForAi }: { t: Tx; remote: RemoteState; fetchesForAi: boolean }) {
  if (remote.kind === 'idle') return null;
  if (remote.kind === 'loading') return <p className="muted">{t('remoteChecking')}</p>;
  if (remote.kind === 'failed') return <p className="muted">{t('remoteFailed')}</p>;
  const c = remote.count;
  return (
    <div className="tidy-remote">
      {c.missing > 0 && (
        <p>
          {c.earliest ? fill(t('remoteMissingSince'), { e: c.missing, a: day(c.earliest) }) : fill(t('remoteMissing'), { e: c.missing })}
          {!fetchesForAi && <span className="muted"> {t('remoteOnlyLabels')}</span>}
        </p>
      )}
      {c.unreachable - c.timedOut > 0 && <p className="muted">{fill(t('remoteUnreachable'), { e: c.unreachable - c.timedOut })}</p>}
      {c.timedOut > 0 && <p className="muted">{fill(t('remoteTimedOut'), { e: c.timedOut })}</p>}
    </div>
  );
}

type Act = (name: 'pause' | 'resume' | 'cancel' | 'retry-failed') => Promise<void>;

function RunningCard({ t, job, busy, act }: { t: Tx; job: Job; busy: boolean; act: Act }) {
  const running = job.state === 'running';
  let line: string;
  let done = job.processed;
  let of = job.total;
  if (job.phase === 'fetch') {
    done = counter(job, 'fetchTaken');
    of = counter(job, 'fetchPlanned');
    line = fill(t('fetchLine'), { e: done, a: of });
  } else if (job.phase === 'wait') {
    done = counter(job, 'fetched') - counter(job, 'analyzeWaiting');
    of = counter(job, 'fetched');
    line = fill(t('waitLine'), { e: Math.max(0, done), a: of });
  } else {
    line = fill(t('tidyLine'), { e: done, a: of });
  }
  const left = running ? remainingMinutes(job, Date.now()) : null;
  const note = running ? null : shownNote(job);
  return (
    <section className="tidy-card" aria-label={running ? t('running') : t('paused')}>
      <div className="tidy-head">
        <strong className="tidy-state">{running ? t('running') : t('paused')}</strong>
        {note && <span className="muted">{note}</span>}
      </div>
      <p>{line}</p>
      <progress max={Math.max(1, of)} value={Math.min(Math.max(0, done), Math.max(1, of))} />
      {left !== null && (
        <p className="muted">
          {t('remainingLabel')} {left === 0 ? t('remainingShort') : fill(t('remaining'), { e: left })}
        </p>
      )}
      <div className="tidy-actions">
        {running ? (
          <button type="button" className="button" disabled={busy} onClick={() => void act('pause')}>
            {t('pause')}
          </button>
        ) : (
          <button type="button" className="button primary" disabled={busy} onClick={() => void act('resume')}>
            {t('resume')}
          </button>
        )}
        <button type="button" className="button danger" disabled={busy} onClick={() => void act('cancel')}>
          {t('cancelJob')}
        </button>
      </div>
      <p className="muted tidy-note">{t('stopNote')}</p>
    </section>
  );
}

function GroupCard({ t, job }: { t: Tx; job: Job }) {
  const g = job.groupProgress!;
  const percent = groupPercent(g);
  return (
    <section className="tidy-card" aria-label={t('groupTitle')}>
      <strong>{t('groupTitle')}</strong>
      <p>
        {fill(t('groupLine'), { e: g.total, a: g.completed, s: g.pending })}
        {g.failed > 0 && fill(t('groupFailedPart'), { i: g.failed })}
      </p>
      <progress max={100} value={percent} aria-label={`${percent}%`} />
      {!g.settled && <p className="muted">{t('groupBusy')}</p>}
      {g.settled && g.failed > 0 && <p>{t('groupFailedEnd')}</p>}
      {g.cancelled > 0 && <p className="muted">{fill(t('groupCancelled'), { e: g.cancelled })}</p>}
      {g.failed > 0 && <Link to={inboxLink(g.failedIds)}>{fill(t('groupFailedLink'), { e: g.failed })}</Link>}
      {!g.refreshed && <p className="muted tidy-note">{t('groupStale')}</p>}
      {!g.backgroundEnabled && !g.settled && <div className="banner banner-info">{t('groupOff')}</div>}
    </section>
  );
}

function FinishedCard({ t, job, busy, act, close }: { t: Tx; job: Job; busy: boolean; act: Act; close: () => void }) {
  const cancelled = job.state === 'cancelled';
  const failed = job.failedCount;
  const retryable = failed > 0 || (job.groupProgress?.failed ?? 0) > 0;
  const grouping = unsettled(job);
  const numberLink = (n: number, ids?: string[]) => (
    <Link className="tidy-count" to={inboxLink(ids)}>
      {n}
    </Link>
  );
  return (
    <section className="tidy-card" aria-label={cancelled ? t('cancelled') : t('done')}>
      <div className="tidy-head">
        <strong className="tidy-state">{cancelled ? t('cancelled') : t('done')}</strong>
        {job.finishedAt && <span className="muted">{fill(t('endedAt'), { e: when(job.finishedAt) })}</span>}
      </div>
      <p className="tidy-counts">
        {t('countsA')}
        {numberLink(counter(job, 'emails'))}
        {t('countsB', { n: counter(job, 'emails') })}
        {numberLink(counter(job, 'changed'), job.changedIds)}
        {t('countsC')}
        {numberLink(failed, job.failedIds)}
        {t('countsD')}
      </p>
      <ul className="tidy-details muted">
        {counter(job, 'unmatched') > 0 && <li>{fill(t('detailUnsure'), { e: counter(job, 'unmatched') })}</li>}
        {counter(job, 'skippedManual') > 0 && <li>{fill(t('detailManual'), { e: counter(job, 'skippedManual') })}</li>}
        {counter(job, 'unavailable') > 0 && <li>{fill(t('detailUnavailable'), { e: counter(job, 'unavailable') })}</li>}
        {counter(job, 'fetched') > 0 && <li>{fill(t('fetchedLine'), { e: counter(job, 'fetched') })}</li>}
        {counter(job, 'fetchFailed') > 0 && <li>{fill(t('fetchFailedLine'), { e: counter(job, 'fetchFailed') })}</li>}
        {counter(job, 'queuedAnalysis') > 0 && <li>{fill(t('aiQueued'), { e: counter(job, 'queuedAnalysis') })}</li>}
        {aiStopped(job) && <li>{t('aiStopped')}</li>}
      </ul>
      <div className="tidy-actions">
        {retryable && (
          <button type="button" className="button" disabled={busy || grouping} onClick={() => void act('retry-failed')}>
            {t('retryFailed')}
          </button>
        )}
        <Link className="button" to={inboxLink()}>
          {t('openInbox')}
        </Link>
        {!grouping && (
          <button type="button" className="button" onClick={close}>
            {t('close')}
          </button>
        )}
      </div>
    </section>
  );
}
