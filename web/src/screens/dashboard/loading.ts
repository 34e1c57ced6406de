// One load of the dashboard: the five requests sent together, then one
// request for the short summaries of every listed work; the answers of an
// older load are dropped. Reloads when the page becomes visible again and on
// "tidepost:works-changed".

import { useCallback, useEffect, useRef, useState } from 'react';
import { onPage } from '../../frame/events';
import { errorOf, getJson } from '../inbox/api';
import { readItems, readSummary, Summary, Work } from '../works/model';
import { Chip, listPath, Section } from './model';

export interface SceneSummary {
  appId: string | null;
  appName: string;
  text: string;
}

export interface Board {
  lists: Record<Section | 'done', Work[]>;
  summary: Summary;
  triagingEmails: number;
  sceneSummaries: SceneSummary[];
}

function scenes(v: unknown): SceneSummary[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((x) => {
    const o = (x && typeof x === 'object' ? x : {}) as Record<string, unknown>;
    const text = typeof o.text === 'string' ? o.text : '';
    if (!text) return [];
    return [{ appId: typeof o.appId === 'string' ? o.appId : null, appName: typeof o.appName === 'string' ? o.appName : '', text }];
  });
}

export function useBoard(app: string, scope: string | null, chip: Chip, failedText: string) {
  const [board, setBoard] = useState<Board | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const loadNo = useRef(0);

  const load = useCallback(async () => {
    const n = ++loadNo.current;
    setLoading(true);
    const kinds = ['focus', 'upcoming', 'anytime', 'done'] as const;
    const answers = await Promise.all([
      ...kinds.map((k) => getJson(listPath(k, app, scope, chip))),
      getJson('/api/works/summary' + (scope ? '?owner=' + encodeURIComponent(scope) : '')),
    ]);
    if (n !== loadNo.current) return;
    setLoading(false);
    const failed = answers.find((a) => !a.ok);
    if (failed) {
      setError(errorOf(failed, failedText));
      return;
    }
    setError(null);
    const lists = Object.fromEntries(kinds.map((k, i) => [k, readItems(answers[i].body).items])) as Board['lists'];
    const body = answers[4].body;
    const next: Board = {
      lists,
      summary: readSummary(body),
      triagingEmails: typeof body.triagingEmails === 'number' ? body.triagingEmails : 0,
      sceneSummaries: scenes(body.sceneSummaries),
    };
    setBoard(next);
    const ids = kinds.flatMap((k) => lists[k].map((w) => w.id));
    if (!ids.length) return;
    const s = await getJson('/api/works/summaries?ids=' + ids.map(encodeURIComponent).join(','));
    if (n !== loadNo.current || !s.ok) return;
    const map = (s.body.summaries ?? {}) as Record<string, unknown>;
    const fill = (w: Work): Work => (typeof map[w.id] === 'string' ? { ...w, summary: map[w.id] as string } : w);
    setBoard({ ...next, lists: Object.fromEntries(kinds.map((k) => [k, lists[k].map(fill)])) as Board['lists'] });
  }, [app, scope, chip, failedText]);

  useEffect(() => {
    void load();
  }, [load]);

  const latest = useRef(load);
  latest.current = load;
  useEffect(() => {
    const onVisible = () => document.visibilityState === 'visible' && void latest.current();
    document.addEventListener('visibilitychange', onVisible);
    const off = onPage('tidepost:works-changed', () => void latest.current());
    return () => {
      document.removeEventListener('visibilitychange', onVisible);
      off();
    };
  }, []);

  return { board, error, loading, reload: load };
}
