// The bars above the list: the AI suggestions bar with its confirm button,
// and the two helper bars of a selected label (the no-rule hint, the
// untagged bar with its sorting run). The program answers no grouping by
// sender (its answer is always empty), so the bar offers none.

import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { query, requestParams } from './address';
import { errorOf, postJson } from './api';
import { BATCH_LIMIT, dismissHint, readDismissedHints } from './batch';
import { isSuggestion } from './model';
import type { IT } from './rows';
import type { ScreenState } from './state';
import { emptyTally, Progress, runUntagged, Tally } from './untagged';

export const PROGRESS_DONE_MS = 400;
export const SUMMARY_MS = 8_000;

/** An estimate that rises quickly and then slows, never reaching the end before the request does. */
export function estimate(elapsedMs: number, count: number): number {
  const scale = Math.max(800, count * 60);
  return Math.min(0.95, 1 - Math.exp(-elapsedMs / scale));
}

function listQuery(s: ScreenState): string {
  return query([...requestParams(s.filters, s.tab, s.sort, s.personal), ['tab', s.tab]]);
}

export function SuggestionsBar({ s }: { s: ScreenState }) {
  const { t, answer, tab } = s;
  const [running, setRunning] = useState<{ m: number; started: number; done: boolean } | null>(null);
  const [, tick] = useState(0);
  useEffect(() => {
    if (!running) return;
    const timer = window.setInterval(() => tick((x) => x + 1), 100);
    return () => window.clearInterval(timer);
  }, [running]);
  if (!s.canAct || !answer) return null;
  const ids = s.items.filter(isSuggestion).map((i) => i.id).slice(0, BATCH_LIMIT);
  const m = ids.length;
  const searching = s.filters.q.trim() !== '';
  const onTriage = tab === 'triaging' && !searching;
  if (!onTriage && m === 0) return null;
  if (onTriage && m === 0 && answer.suggestedTotal === 0) return null;
  const confirmPage = async () => {
    setRunning({ m, started: Date.now(), done: false });
    await s.actions.batch(ids, 'no_action');
    setRunning((r) => (r ? { ...r, done: true } : r));
    window.setTimeout(() => setRunning(null), PROGRESS_DONE_MS);
  };
  const ratio = running ? (running.done ? 1 : estimate(Date.now() - running.started, running.m)) : 0;
  return (
    <div className="inbox-bar inbox-suggestions">
      <div className="inbox-bar-line">
        <span className="inbox-bar-text">{onTriage ? t('sugg.triaging', { total: answer.suggestedTotal, m }) : t('sugg.other', { m })}</span>
        <span className="inbox-bar-spacer" />
        {m > 0 && (
          <button type="button" className="button small primary inbox-confirm-page" disabled={!!running} onClick={() => void confirmPage()}>
            {running ? t('sugg.running', { m: running.m }) : t('sugg.confirm', { m })}
          </button>
        )}
      </div>
      {running && (
        <div className="progress-bar" role="progressbar" aria-valuenow={Math.round(ratio * 100)} aria-valuemin={0} aria-valuemax={100}>
          <div style={{ width: `${ratio * 100}%` }} />
        </div>
      )}
    </div>
  );
}

function summaryText(tally: Tally, t: IT): string {
  const parts = [t('untagged.labeled', { n: tally.updated })];
  if (tally.aiLabeled) parts.push(t('untagged.aiLabeled', { n: tally.aiLabeled }));
  if (tally.unmatched + tally.aiUnmatched) parts.push(t('untagged.unmatched', { n: tally.unmatched + tally.aiUnmatched }));
  if (tally.failed) parts.push(t('untagged.failed', { n: tally.failed }));
  if (tally.pending) parts.push(t('untagged.pending', { n: tally.pending }));
  if (tally.skipped) parts.push(t('untagged.skipped', { n: tally.skipped }));
  return parts.join(t('untagged.join'));
}

function UntaggedBar({ s }: { s: ScreenState }) {
  const { t, answer } = s;
  const [progress, setProgress] = useState<Progress | null>(null);
  const [summary, setSummary] = useState<string | null>(null);
  const [stopped, setStopped] = useState<{ cursor: string | null; tally: Tally; error: string | null } | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  const total = answer?.total ?? 0;
  const run = async (cursor: string | null, tally: Tally) => {
    setStopped(null);
    setSummary(null);
    setProgress({ phase: 'sorting', done: tally.processed, total });
    const r = await runUntagged({
      inbox: listQuery(s),
      total,
      cursor,
      tally,
      post: async (path, body) => {
        const a = await postJson(path, body);
        return { ok: a.ok, body: a.body, error: errorOf(a, t('untagged.stopped')) };
      },
      sleep: (ms) => new Promise((res) => window.setTimeout(res, ms)),
      now: () => Date.now(),
      progress: (p) => live.current && setProgress(p),
    });
    if (!live.current) return;
    setProgress(null);
    if (r.resumeAt !== undefined) return setStopped({ cursor: r.resumeAt, tally: r.tally, error: r.error });
    setSummary(summaryText(r.tally, t));
    window.setTimeout(() => live.current && setSummary(null), SUMMARY_MS);
    s.reload();
  };
  return (
    <div className="inbox-bar inbox-untagged">
      <div className="inbox-bar-line">
        <span className="inbox-bar-text">
          {t('untagged', { n: total })}
          <span className="muted small">{t('untagged.note')}</span>
        </span>
        <span className="inbox-bar-spacer" />
        {!progress && total > 0 && (
          <button type="button" className="button small" onClick={() => void run(null, emptyTally())}>
            {t('untagged.run', { n: total })}
          </button>
        )}
      </div>
      {progress && (
        <div className="small muted">
          {progress.phase === 'sorting' ? t('untagged.running', { done: progress.done, total: progress.total }) : t('untagged.waiting', { done: progress.done, total: progress.total })}
        </div>
      )}
      {summary && <div className="small form-success">{summary}</div>}
      {stopped && (
        <div className="small form-error">
          {stopped.error && <div>{stopped.error}</div>}
          {t('untagged.stopped')}{' '}
          <button type="button" className="link-button" onClick={() => void run(stopped.cursor, stopped.tally)}>
            {t('untagged.resume')}
          </button>
        </div>
      )}
    </div>
  );
}

export function LabelBars({ s }: { s: ScreenState }) {
  const { t, answer, filters } = s;
  const [dismissed, setDismissed] = useState(() => readDismissedHints());
  const meta = answer?.meta;
  if (!meta || !filters.label) return null;
  if (filters.label === meta.untaggedKey) return s.canAct ? <UntaggedBar s={s} /> : null;
  const label = meta.labels.find((l) => l.key === filters.label);
  if (!label || s.personal || !s.canManage || dismissed.includes(label.key)) return null;
  const used = (key: string | null) => !!key && meta.flows.some((f) => f.enabled && f.labelKeys.includes(key));
  if (used(label.key) || used(label.parentKey)) return null;
  return (
    <div className="inbox-bar inbox-norule">
      <span className="inbox-bar-text">{t('noRule', { label: label.name })}</span>
      <span className="inbox-bar-spacer" />
      <Link className="button small" to={`/mail-workflow?labelKey=${encodeURIComponent(label.key)}&new=1`}>
        {t('noRule.create')}
      </Link>
      <button type="button" className="link-button muted" onClick={() => setDismissed(dismissHint(label.key))}>
        <X size={13} /> {t('noRule.dismiss')}
      </button>
    </div>
  );
}
