// The try-out side panel of one draft rule: pick at most "testLimit"
// received e-mails by subject, run them one after another as one run, compare
// the current judgment with the judgment under the rule, and publish it,
// with the looser e-mails confirmed first.

import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../frame/i18n';
import { codeText, codeTexts } from '../../texts/codes';
import { guidanceTexts } from '../../texts/guidance';
import { FailTexts, guidanceApi, requestJson } from './api';
import { ListRule, LooserEntry, readLooser, RowState, toggleCapped } from './model';

interface Email {
  id: string;
  subject: string;
  sender: string;
}

interface Row {
  state: RowState;
  before?: Record<string, unknown> | null;
  after?: Record<string, unknown> | null;
  looser?: string[];
}

const SEARCH_DELAY_MS = 300;

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

export function TryPanel({
  rule,
  testLimit,
  fail,
  dialogOpen,
  onClose,
  onPublish,
}: {
  rule: ListRule;
  testLimit: number;
  fail: FailTexts;
  dialogOpen: boolean;
  onClose: () => void;
  onPublish: (confirmLooser: boolean) => Promise<LooserEntry[] | null>;
}) {
  const t = useT(guidanceTexts);
  const tc = useT(codeTexts);
  const [query, setQuery] = useState('');
  const [emails, setEmails] = useState<Email[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [rows, setRows] = useState<Record<string, Row>>({});
  const [running, setRunning] = useState(false);
  const [runError, setRunError] = useState<string | null>(null);
  const [looser, setLooser] = useState<LooserEntry[]>([]);
  const [confirmed, setConfirmed] = useState(false);
  const [publishing, setPublishing] = useState(false);
  const searchSeq = useRef(0);

  useEffect(() => {
    const seq = ++searchSeq.current;
    const timer = setTimeout(async () => {
      const r = await requestJson(guidanceApi.testEmails(query.trim()), fail);
      if (seq !== searchSeq.current) return;
      if (!r.ok) {
        setListError(r.error);
        return;
      }
      setListError(null);
      const list = Array.isArray(r.data.emails) ? r.data.emails.map(obj) : [];
      setEmails(list.map((e) => ({ id: String(e.id ?? ''), subject: String(e.subject ?? ''), sender: String(e.senderName || e.senderAddress || '') })));
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, fail]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !dialogOpen) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [dialogOpen, onClose]);

  const subjects = new Map((emails ?? []).map((e) => [e.id, e.subject]));

  const run = async () => {
    setRunning(true);
    setRunError(null);
    setLooser([]);
    setConfirmed(false);
    const fresh: Record<string, Row> = Object.fromEntries(selected.map((id) => [id, { state: 'waiting' as RowState }]));
    setRows(fresh);
    let runId: string | null = null;
    const found: LooserEntry[] = [];
    for (const id of selected) {
      setRows((r) => ({ ...r, [id]: { state: 'running' } }));
      const body: Record<string, unknown> = { emailId: id, itemKey: rule.key };
      if (runId) body.runId = runId;
      const r = await requestJson(guidanceApi.testRun(body), fail);
      if (!r.ok) {
        setRows((rs) => ({ ...rs, [id]: { state: 'error' } }));
        if (r.status === 409) {
          setRunError(t('runEnded', { text: r.error.replace(/[。.]$/, '') }));
          break;
        }
        continue;
      }
      runId ??= typeof r.data.runId === 'string' ? r.data.runId : null;
      const result = obj(r.data.result);
      const details = obj(result.details);
      const reasons = readLooser([{ ...result, subject: result.subject ?? subjects.get(id) }]);
      found.push(...reasons);
      const failed = typeof result.error === 'string' && result.error;
      setRows((rs) => ({
        ...rs,
        [id]: failed ? { state: 'error' } : { state: 'done', before: obj(details.before).screening as Record<string, unknown> | null, after: obj(details.after).screening as Record<string, unknown> | null, looser: reasons[0]?.reasons },
      }));
    }
    setLooser(found);
    setRunning(false);
  };

  const publish = async () => {
    setPublishing(true);
    const refused = await onPublish(looser.length > 0 && confirmed);
    setPublishing(false);
    if (refused && refused.length) setLooser(refused);
  };

  const cell = (side: Record<string, unknown> | null | undefined) => {
    if (!side) return '—';
    const parts = [
      codeText(tc, 'actionType', side.actionType) ?? side.actionType,
      codeText(tc, 'importance', side.importance) ?? side.importance,
      ...(Array.isArray(side.labels) ? side.labels : []),
      side.summary,
    ].filter((p) => typeof p === 'string' && p);
    return parts.join(' · ') || '—';
  };

  return (
    <aside className="guidance-panel" role="dialog" aria-labelledby="guidance-panel-title">
      <div className="guidance-panel-head">
        <h2 id="guidance-panel-title">{t('panelTitle')}</h2>
        <button type="button" className="icon-button" aria-label={t('close')} onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      <p className="muted guidance-panel-rule">{rule.rule.expected.note}</p>
      <input className="input" type="search" value={query} placeholder={t('searchPlaceholder')} aria-label={t('searchPlaceholder')} onChange={(e) => setQuery(e.target.value)} />
      {listError && <p className="danger-text" role="alert">{listError}</p>}
      <p className="muted">{t('picked', { n: selected.length, max: testLimit })}</p>
      <ul className="guidance-emails">
        {emails?.length === 0 && <li className="muted">{t('noEmails')}</li>}
        {emails?.map((e) => {
          const row = rows[e.id];
          return (
            <li key={e.id} className="guidance-email" data-id={e.id}>
              <label>
                <input type="checkbox" checked={selected.includes(e.id)} disabled={running} onChange={() => setSelected((s) => toggleCapped(s, e.id, testLimit))} />
                <span className="guidance-email-subject">{e.subject}</span>
                <span className="muted">{e.sender}</span>
              </label>
              {row && (
                <div className={`guidance-row guidance-row-${row.state}`} data-state={row.state}>
                  <span>{t(row.state === 'waiting' ? 'rowWaiting' : row.state === 'running' ? 'rowRunning' : row.state === 'done' ? 'rowDone' : 'rowError')}</span>
                  {row.state === 'done' && (
                    <dl>
                      <dt>{t('current')}</dt>
                      <dd>{cell(row.before)}</dd>
                      <dt>{t('withRule')}</dt>
                      <dd>{cell(row.after)}</dd>
                    </dl>
                  )}
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {runError && <p className="danger-text" role="alert">{runError}</p>}
      <div className="guidance-panel-actions">
        <button type="button" className="button" disabled={!selected.length || running} onClick={run}>
          {t('runButton', { e: selected.length })}
        </button>
      </div>
      {looser.length > 0 && (
        <div className="guidance-looser" role="status">
          <p>{t('looserIntro', { e: looser.length })}</p>
          <ul>
            {looser.map((l) => (
              <li key={l.emailId}>
                {l.subject} — {l.reasons.join('，')}
              </li>
            ))}
          </ul>
          <label>
            <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} />
            {t('looserConfirm')}
          </label>
        </div>
      )}
      <div className="guidance-panel-actions">
        <button type="button" className="button primary" disabled={running || publishing || (looser.length > 0 && !confirmed)} onClick={publish}>
          {t('publish')}
        </button>
      </div>
    </aside>
  );
}
