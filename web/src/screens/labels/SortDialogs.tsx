// The dialogs that sort stored mail again: all analysed mail (batches by
// offset through three workers, failed batches retried on request) and only
// untagged mail (cursor batches, then waiting for AI analysis). The
// classification test dialog sits here too: all three try the catalogue on
// mail without changing it.

import { X } from 'lucide-react';
import { ReactNode, useEffect, useRef, useState } from 'react';
import { useT } from '../../frame/i18n';
import type { Answer } from '../../frame/json';
import { labelDesignTexts } from '../../texts/labelDesign';
import { Modal } from '../../widgets/modal';
import { Spinner } from '../../widgets/views';
import { labelsApi } from './api';
import { Label } from './model';
import { RelabelProgress, retryRelabel, runRelabel, runUntagged, summaryParts, UntaggedSum } from './relabel';

function Frame({ title, busy, onClose, children, actions }: { title: string; busy: boolean; onClose: () => void; children: ReactNode; actions?: ReactNode }) {
  const t = useT(labelDesignTexts);
  return (
    <Modal onClose={onClose} closable={!busy} labelledBy="sort-dialog-title" size="small">
      <div className="dialog-head">
        <h2 id="sort-dialog-title">{title}</h2>
        <button type="button" className="icon-button" aria-label={t('close')} onClick={onClose} disabled={busy}>
          <X size={16} />
        </button>
      </div>
      <div className="dialog-body sort-dialog">{children}</div>
      <div className="dialog-actions">
        {actions}
        <button type="button" className="button" onClick={onClose} disabled={busy}>
          {t('close')}
        </button>
      </div>
    </Modal>
  );
}

function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

function failText(r: Answer, network: string, fallback: string): string {
  return r.ok ? fallback : (r.error ?? (r.status === 0 ? network : fallback));
}

type Phase = 'loading' | 'confirm' | 'blocked' | 'none' | 'running' | 'done';

/** Re-sorting analysed mail; `onRunning` tells the screen to hold its other AI actions. */
export function RelabelDialog({ onClose, onRunning }: { onClose: () => void; onRunning: (running: boolean) => void }) {
  const t = useT(labelDesignTexts);
  const alive = useAlive();
  const [phase, setPhase] = useState<Phase>('loading');
  const [total, setTotal] = useState(0);
  const [progress, setProgress] = useState<RelabelProgress | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    void labelsApi.sortingOverview().then((r) => {
      if (!alive.current) return;
      if (!r.ok) {
        setError(failText(r, t('network'), t('relabelLoadFailed')));
        setPhase('confirm');
        return;
      }
      const n = typeof r.data.relabelTotal === 'number' ? r.data.relabelTotal : 0;
      setTotal(n);
      setPhase(r.data.sortingEnabled !== true ? 'blocked' : n === 0 ? 'none' : 'confirm');
    });
  }, [alive, t]);

  const deps = { post: labelsApi.relabel, alive: () => alive.current, onProgress: setProgress };
  const finish = (p: RelabelProgress) => {
    onRunning(false);
    if (!alive.current) return;
    setProgress(p);
    setPhase('done');
  };
  const start = async () => {
    setPhase('running');
    setError(null);
    onRunning(true);
    const r = await runRelabel(deps);
    if ('error' in r) {
      onRunning(false);
      if (!alive.current) return;
      setError(failText(r.error, t('network'), t('relabelLoadFailed')));
      setPhase('confirm');
      return;
    }
    finish(r);
  };
  const retry = async () => {
    if (!progress) return;
    setPhase('running');
    onRunning(true);
    finish(await retryRelabel(deps, progress));
  };

  const running = phase === 'running';
  return (
    <Frame
      title={t('relabelTitle')}
      busy={running}
      onClose={onClose}
      actions={
        phase === 'confirm' ? (
          <button type="button" className="button primary" onClick={() => void start()}>
            {t('relabelStart')}
          </button>
        ) : phase === 'done' && progress && progress.failed.length > 0 ? (
          <button type="button" className="button primary" onClick={() => void retry()}>
            {t('relabelRetry')}
          </button>
        ) : null
      }
    >
      {phase === 'loading' && <Spinner />}
      {phase === 'blocked' && <p>{t('relabelBlocked')}</p>}
      {phase === 'none' && <p>{t('relabelNone')}</p>}
      {phase === 'confirm' && <p>{t('relabelIntro', { count: total })}</p>}
      {running && (
        <p role="status">
          <Spinner size={14} /> {t('relabelRunning', { done: progress?.processed ?? 0, total: progress?.total ?? total })}
        </p>
      )}
      {phase === 'done' && progress && (
        <p role="status" className="sort-result">
          {progress.failed.length > 0 ? t('relabelFailedBatches', { count: progress.failed.length }) : t('relabelDone', { count: progress.processed })}
        </p>
      )}
      {error && <p className="form-error">{error}</p>}
    </Frame>
  );
}

export function summaryText(sum: UntaggedSum, t: ReturnType<typeof useT<typeof labelDesignTexts.zh>>): string {
  const parts = summaryParts(sum).map((k) => t(`sum.${k}`, { count: sum[k] }));
  return t('untaggedSummary', { parts: parts.length ? parts.join('，') : t('sum.nothing') });
}

export function UntaggedDialog({ onClose, onRunning }: { onClose: () => void; onRunning: (running: boolean) => void }) {
  const t = useT(labelDesignTexts);
  const alive = useAlive();
  const [phase, setPhase] = useState<Phase>('loading');
  const [counts, setCounts] = useState({ total: 0, analyze: 0 });
  const [status, setStatus] = useState({ processed: 0, waiting: 0 });
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    void labelsApi.sortingOverview().then((r) => {
      if (!alive.current) return;
      if (!r.ok) {
        setError(failText(r, t('network'), t('relabelLoadFailed')));
        setPhase('none');
        return;
      }
      const total = typeof r.data.untaggedTotal === 'number' ? r.data.untaggedTotal : 0;
      const analyze = typeof r.data.untaggedAnalyzeTotal === 'number' ? r.data.untaggedAnalyzeTotal : 0;
      setCounts({ total, analyze });
      setPhase(r.data.sortingEnabled !== true ? 'blocked' : total === 0 ? 'none' : 'confirm');
    });
  }, [alive, t]);

  const start = async () => {
    setPhase('running');
    setError(null);
    onRunning(true);
    const end = await runUntagged({
      post: labelsApi.relabelUntagged,
      status: labelsApi.relabelStatus,
      alive: () => alive.current,
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
      now: () => Date.now(),
      onProgress: (processed, waiting) => setStatus({ processed, waiting }),
    });
    onRunning(false);
    if (end.kind === 'left') return;
    if (end.kind === 'error') setError(failText(end.answer, t('network'), t('untaggedStuck')));
    else setResult(end.kind === 'stuck' ? t('untaggedStuck') : summaryText(end.sum, t));
    setPhase('done');
  };

  const running = phase === 'running';
  return (
    <Frame
      title={t('untaggedTitle')}
      busy={running}
      onClose={onClose}
      actions={
        phase === 'confirm' && (
          <button type="button" className="button primary" onClick={() => void start()}>
            {t('relabelStart')}
          </button>
        )
      }
    >
      {phase === 'loading' && <Spinner />}
      {phase === 'blocked' && <p>{t('relabelBlocked')}</p>}
      {phase === 'none' && !error && <p>{t('untaggedNone')}</p>}
      {phase === 'confirm' && <p>{t('untaggedIntro', { count: counts.total, analyze: counts.analyze })}</p>}
      {running && (
        <p role="status">
          <Spinner size={14} /> {status.waiting > 0 ? t('untaggedWaiting', { count: status.waiting }) : t('untaggedRunning', { count: status.processed })}
        </p>
      )}
      {result && (
        <p role="status" className="sort-result">
          {result}
        </p>
      )}
      {error && <p className="form-error">{error}</p>}
    </Frame>
  );
}

export function TestDialog({ labels, onClose }: { labels: Label[]; onClose: () => void }) {
  const t = useT(labelDesignTexts);
  const alive = useAlive();
  const [subject, setSubject] = useState('');
  const [body, setBody] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<{ names: string[]; note: string } | null>(null);

  const run = async () => {
    if (!body.trim()) {
      setError(t('testBodyMissing'));
      return;
    }
    setBusy(true);
    setError(null);
    setResult(null);
    const r = await labelsApi.test(subject, body);
    if (!alive.current) return;
    setBusy(false);
    if (!r.ok) {
      setError(failText(r, t('network'), t('testFailed')));
      return;
    }
    const keys = Array.isArray(r.data.labels) ? r.data.labels : [];
    const names = keys
      .map((k) => (typeof k === 'string' ? k : k && typeof k === 'object' ? (k as { key?: unknown }).key : null))
      .filter((k): k is string => typeof k === 'string')
      .map((k) => labels.find((l) => l.key === k)?.name ?? k);
    setResult({ names, note: typeof r.data.note === 'string' ? r.data.note : '' });
  };

  return (
    <Frame
      title={t('testTitle')}
      busy={busy}
      onClose={onClose}
      actions={
        <button type="button" className="button primary" disabled={busy} onClick={() => void run()}>
          {busy ? <Spinner size={14} /> : null}
          {t('testRun')}
        </button>
      }
    >
      <label className="field">
        <span className="field-label">{t('testSubject')}</span>
        <input className="input" value={subject} maxLength={300} onChange={(e) => setSubject(e.target.value)} />
      </label>
      <label className="field">
        <span className="field-label">{t('testBody')}</span>
        <textarea className="input" rows={6} value={body} maxLength={20000} onChange={(e) => setBody(e.target.value)} />
      </label>
      {error && <p className="form-error">{error}</p>}
      {result && (
        <div className="test-result" role="status">
          <strong>{t('testResult')}</strong>
          {result.names.length ? result.names.join(t('testSeparator')) : t('testNone')}
          {result.note && <p className="muted">{result.note}</p>}
        </div>
      )}
    </Frame>
  );
}
