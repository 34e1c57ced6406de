// The progress of one re-analysis: the phase, the seconds waited, a bar and,
// after a minute, the note that it is slower than usual. Redraws each second.

import { useEffect, useState, useSyncExternalStore } from 'react';
import { fill } from '../../../frame/i18n';
import type { Lang } from '../../../frame/lang';
import { inboxAppsTexts } from '../../../texts/inboxApps';
import { isSlow, progressPercent, TICK_MS, waitedSeconds, watcher, WatchEntry } from './watcher';

/** The watch entry of an e-mail, redrawn as the watcher changes. */
export function useWatch(emailId: string): WatchEntry | null {
  const all = useSyncExternalStore(watcher.subscribe, watcher.current);
  return all.get(emailId) ?? null;
}

export function Progress({ entry, lang }: { entry: WatchEntry; lang: Lang }) {
  const t = inboxAppsTexts[lang];
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, []);
  const percent = progressPercent(entry, now);
  return (
    <div className="app-progress small" role="status">
      <div className="app-progress-line">
        <span>{entry.phase === 'processing' ? t['progress.processing'] : t['progress.queued']}</span>
        <span className="muted">{fill(t['progress.waited'], { n: waitedSeconds(entry, now) })}</span>
      </div>
      <div className="app-progress-bar" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
        <span style={{ width: `${percent}%` }} />
      </div>
      {isSlow(entry, now) && <div className="muted">{t['progress.slow']}</div>}
    </div>
  );
}
