// The works feedback chat: after a correction the user tells the AI what it
// should do with mail like this; the AI answers with a proposal (a handling
// rule or label rule texts), the page tries it on similar mail, and only
// "就按这个改" changes anything.

import { X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { useLang } from '../../frame/i18n';
import { fill } from '../../frame/i18n';
import { feedbackTexts } from '../../texts/feedback';
import { Modal } from '../../widgets/modal';
import { Spinner } from '../../widgets/views';
import { errorOf, getJson, postJson } from '../inbox/api';
import { ChatPanel } from '../labels/ChatPanel';
import { closeWorksFeedback, useWorksFeedbackRequest, WorksFeedbackRequest } from './open';
import {
  canApply,
  canTry,
  DESCRIPTION_LIMIT,
  fingerprint,
  isStale,
  issueOf,
  LABEL_LIMIT,
  Message,
  openingOf,
  Proposal,
  proposalBody,
  readProposal,
  readTrial,
  RULE_LIMIT,
  Trial,
} from './worksChat';
import { LabelPicker } from './LabelPicker';
import './feedback.css';

interface View {
  senderDomain: string;
  labels: { key: string; name: string }[];
  labelKeys: string[];
  labelsBefore: string[];
  rules: { id: number; senderDomain: string; handling: string; note: string }[];
}

const EMPTY_VIEW: View = { senderDomain: '', labels: [], labelKeys: [], labelsBefore: [], rules: [] };
type Obj = Record<string, unknown>;
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const strs = (v: unknown) => arr(v).filter((x): x is string => typeof x === 'string');

function readView(b: Obj): View {
  return {
    senderDomain: typeof b.senderDomain === 'string' ? b.senderDomain : '',
    labels: arr(b.labels).flatMap((l) => {
      const o = l as Obj;
      return o && typeof o.key === 'string' ? [{ key: o.key, name: typeof o.name === 'string' ? o.name : o.key }] : [];
    }),
    labelKeys: strs(b.labelKeys),
    labelsBefore: strs(b.labelsBefore),
    rules: arr(b.rules).flatMap((r) => {
      const o = r as Obj;
      return o && typeof o.id === 'number' ? [{ id: o.id, senderDomain: String(o.senderDomain ?? ''), handling: String(o.handling ?? ''), note: String(o.note ?? '') }] : [];
    }),
  };
}

/** The dialog for the request the page holds, when there is one. */
export function WorksFeedbackHost() {
  const request = useWorksFeedbackRequest();
  return request ? <WorksFeedbackDialog key={JSON.stringify([request.emailId, request.workId, request.intent])} request={request} /> : null;
}

async function emailOfWork(workId: string): Promise<string | null> {
  const a = await getJson('/api/works/' + encodeURIComponent(workId));
  const emails = arr(a.body.emails);
  const first = emails[0] as Obj | undefined;
  return a.ok && first && typeof first.id === 'string' ? first.id : null;
}

function WorksFeedbackDialog({ request }: { request: WorksFeedbackRequest }) {
  const { lang } = useLang();
  const t = feedbackTexts[lang];
  const [emailId, setEmailId] = useState<string | null>(request.emailId ?? null);
  const [messages, setMessages] = useState<Message[]>([]);
  const [replies, setReplies] = useState<string[]>([]);
  const [view, setView] = useState<View>(EMPTY_VIEW);
  const [proposal, setProposal] = useState<Proposal | null>(null);
  const [trial, setTrial] = useState<Trial | null>(null);
  const [trying, setTrying] = useState(false);
  const [trialError, setTrialError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [openFailed, setOpenFailed] = useState<string | null>(null);
  const [warnLooser, setWarnLooser] = useState(false);
  const [notices, setNotices] = useState<string[] | null>(null);
  const trialSeq = useRef(0);
  const issue = issueOf(request.intent);

  const clearForRules = useCallback(() => {
    trialSeq.current++;
    setProposal(null);
    setTrial(null);
    setTrying(false);
    setWarnLooser(false);
    setError(t.rulesChanged);
  }, [t]);

  const tryIt = useCallback(
    async (p: Proposal, id: string, labelsBefore: readonly string[]) => {
      const seq = ++trialSeq.current;
      const key = fingerprint(p);
      setTrying(true);
      setTrialError(null);
      const a = await postJson('/api/works/feedback-chat/preview', { emailId: id, proposal: proposalBody(p, labelsBefore) });
      if (seq !== trialSeq.current) return; // only the latest trial counts
      setTrying(false);
      if (a.body.code === 'rules_changed') return clearForRules();
      if (!a.ok) return setTrialError(errorOf(a, t.trialFailed));
      setTrial(readTrial(key, a.body));
    },
    [t, clearForRules],
  );

  const take = useCallback(
    (body: Obj, id: string) => {
      setReplies(strs(body.replies));
      const v = readView(body);
      setView(v);
      const p = readProposal(body.proposal);
      if (p) {
        trialSeq.current++;
        setProposal(p);
        setTrial(null);
        setTrying(false);
        setWarnLooser(false);
        if (canTry(p)) void tryIt(p, id, v.labelsBefore);
      }
    },
    [tryIt],
  );

  const chat = useCallback((id: string, msgs: Message[]) => postJson('/api/works/feedback-chat', { emailId: id, messages: msgs, issue }), [issue]);

  const open = useCallback(async () => {
    setOpenFailed(null);
    setError(null);
    let id = emailId;
    if (!id && request.workId) {
      id = await emailOfWork(request.workId);
      if (!id) return setOpenFailed(t['open.failed']);
      setEmailId(id);
    }
    if (!id) return setOpenFailed(t['open.failed']);
    const opening = openingOf(request.intent, lang);
    setBusy(true);
    const a = await chat(id, opening);
    setBusy(false);
    const reply = typeof a.body.reply === 'string' ? a.body.reply : '';
    if (a.ok && reply) {
      setMessages([...opening, { role: 'assistant', content: reply }]);
      take(a.body, id);
      return;
    }
    if (!opening.length) return setOpenFailed(errorOf(a, t['open.failed']));
    // the question stays; the user's answer becomes a quick answer to send again
    setMessages(opening.filter((m) => m.role === 'assistant'));
    setReplies(opening.filter((m) => m.role === 'user').map((m) => m.content));
    setError(errorOf(a, t['chat.failed']));
  }, [emailId, request, lang, chat, take, t]);

  useEffect(() => {
    void open();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const send = async (text: string): Promise<boolean> => {
    if (!emailId || busy || confirming || !text.trim()) return false;
    const before = messages;
    const next: Message[] = [...messages, { role: 'user', content: text }];
    setMessages(next);
    setError(null);
    setBusy(true);
    const a = await chat(emailId, next);
    setBusy(false);
    const reply = typeof a.body.reply === 'string' ? a.body.reply : '';
    if (!a.ok || !reply) {
      setMessages(before);
      setError(errorOf(a, t['chat.failed']));
      return false;
    }
    setMessages([...next, { role: 'assistant', content: reply }]);
    take(a.body, emailId);
    return true;
  };

  const edit = (p: Proposal) => {
    setProposal(p);
    setWarnLooser(false);
  };

  const confirm = async () => {
    if (!proposal || !emailId || !canApply(proposal, trial, busy || confirming || trying)) return;
    const looser = proposal.issue === 'handling' && proposal.handling === 'skip';
    if (looser && !warnLooser) return setWarnLooser(true);
    setConfirming(true);
    setError(null);
    const a = await postJson('/api/works/feedback-chat/confirm', { emailId, proposal: proposalBody(proposal, view.labelsBefore), confirmLooser: looser });
    setConfirming(false);
    setWarnLooser(false);
    if (a.body.code === 'rules_changed') return clearForRules();
    if (!a.ok) return setError(errorOf(a, t.applyFailed));
    setNotices(strs(a.body.notices));
    request.onDone?.();
  };

  const nameOf = (key: string) => view.labels.find((l) => l.key === key)?.name ?? key;
  const stale = isStale(proposal, trial);

  return (
    <Modal onClose={closeWorksFeedback} labelledBy="works-feedback-title" size="large" closable={!confirming}>
      <div className="feedback-dialog">
        <header className="feedback-head">
          <h2 id="works-feedback-title">{t.title}</h2>
          <button type="button" className="icon-button" aria-label={t.close} onClick={closeWorksFeedback} disabled={confirming}>
            <X size={16} />
          </button>
        </header>
        {notices ? (
          <div className="feedback-done" role="status">
            <h3>{t.done}</h3>
            <ul>
              {notices.map((n) => (
                <li key={n}>{n}</li>
              ))}
            </ul>
            <div className="dialog-actions">
              <button type="button" className="button primary" onClick={closeWorksFeedback}>
                {t.close}
              </button>
            </div>
          </div>
        ) : openFailed ? (
          <div className="banner banner-error" role="alert">
            <span className="banner-text">{openFailed}</span>
            <button type="button" className="button small" onClick={() => void open()}>
              {t.retry}
            </button>
          </div>
        ) : (
          <>
            <ChatPanel messages={messages} replies={replies} busy={busy} error={error} disabled={confirming || !emailId} onSend={send} />
            {proposal && (
              <section className="feedback-proposal" aria-label={t.proposal}>
                <h3>{t.proposal}</h3>
                {proposal.issue === 'handling' ? (
                  <HandlingEditor p={proposal} domain={view.senderDomain} rules={view.rules} t={t} onChange={edit} />
                ) : proposal.noFit ? (
                  <p className="feedback-nofit">
                    {t.noFit} <Link to="/email-labels" onClick={closeWorksFeedback}>{t.goLabels}</Link>
                  </p>
                ) : (
                  <LabelEditor p={proposal} labels={view.labels} nameOf={nameOf} t={t} onChange={edit} />
                )}
                {!(proposal.issue === 'label' && proposal.noFit) && (
                  <div className="feedback-trial">
                    {trying ? (
                      <p className="muted">
                        <Spinner size={14} /> {t.trying}
                      </p>
                    ) : trialError ? (
                      <p className="form-error">{trialError}</p>
                    ) : trial && !stale ? (
                      <TrialView trial={trial} t={t} />
                    ) : stale ? (
                      <p className="feedback-stale">{t.stale}</p>
                    ) : null}
                    {warnLooser && <p className="banner banner-warning feedback-looser">{t.looser}</p>}
                    <div className="dialog-actions">
                      <button type="button" className="button" disabled={!canTry(proposal) || trying || !emailId} onClick={() => emailId && void tryIt(proposal, emailId, view.labelsBefore)}>
                        {trial || trialError ? t.retryTrial : t.trial}
                      </button>
                      <button type="button" className="button primary" disabled={!canApply(proposal, trial, busy || confirming || trying)} onClick={() => void confirm()}>
                        {confirming ? t.applying : warnLooser ? t.looserConfirm : t.apply}
                      </button>
                    </div>
                  </div>
                )}
              </section>
            )}
          </>
        )}
      </div>
    </Modal>
  );
}

type FT = (typeof feedbackTexts)['zh'];

function HandlingEditor({ p, domain, rules, t, onChange }: { p: Extract<Proposal, { issue: 'handling' }>; domain: string; rules: View['rules']; t: FT; onChange(p: Proposal): void }) {
  const replaced = rules.filter((r) => p.conflicts.includes(r.id)).map((r) => r.note || `#${r.id}`);
  return (
    <div className="form-stack">
      <div className="feedback-choice" role="radiogroup">
        {(['skip', 'handle'] as const).map((h) => (
          <label key={h}>
            <input type="radio" name="feedback-handling" checked={p.handling === h} onChange={() => onChange({ ...p, handling: h })} /> {t[`handling.${h}`]}
          </label>
        ))}
      </div>
      <label className="feedback-field">
        <span>{t.rule}</span>
        <textarea className="field" rows={3} maxLength={RULE_LIMIT} value={p.rule} onChange={(e) => onChange({ ...p, rule: e.target.value })} />
      </label>
      <div className="feedback-choice" role="radiogroup">
        {domain && (
          <label>
            <input type="radio" name="feedback-scope" checked={p.scope === 'domain'} onChange={() => onChange({ ...p, scope: 'domain' })} /> {fill(t['scope.domain'], { e: domain })}
          </label>
        )}
        <label>
          <input type="radio" name="feedback-scope" checked={p.scope === 'any' || !domain} onChange={() => onChange({ ...p, scope: 'any' })} /> {t['scope.any']}
        </label>
      </div>
      {replaced.length > 0 && <p className="muted small">{fill(t.conflicts, { e: replaced.join(t.sep) })}</p>}
    </div>
  );
}

function LabelEditor({
  p,
  labels,
  nameOf,
  t,
  onChange,
}: {
  p: Extract<Proposal, { issue: 'label' }>;
  labels: View['labels'];
  nameOf(key: string): string;
  t: FT;
  onChange(p: Proposal): void;
}) {
  return (
    <div className="form-stack">
      <LabelPicker title={t.labels} keys={p.labels} choices={labels} nameOf={nameOf} t={t} onChange={(keys) => onChange({ ...p, labels: keys.slice(0, LABEL_LIMIT) })} />
      {p.rewrites.map((r, i) => {
        const set = (patch: Partial<typeof r>) => onChange({ ...p, rewrites: p.rewrites.map((x, j) => (j === i ? { ...x, ...patch } : x)) });
        return (
          <fieldset key={r.labelKey} className="feedback-rewrite">
            <legend>
              <label>
                <input type="checkbox" checked={r.chosen} onChange={(e) => set({ chosen: e.target.checked })} /> {fill(t.rewrite, { e: nameOf(r.labelKey) })}
              </label>
            </legend>
            <div className="feedback-before">
              <span className="muted small">{t.before}</span>
              <p>{r.original || '—'}</p>
            </div>
            <label className="feedback-field">
              <span className="muted small">{t.after}</span>
              <textarea className="field" rows={3} maxLength={DESCRIPTION_LIMIT} disabled={!r.chosen} value={r.description} onChange={(e) => set({ description: e.target.value })} />
            </label>
          </fieldset>
        );
      })}
    </div>
  );
}

function outcome(v: unknown, t: FT): string {
  const o = v && typeof v === 'object' ? (v as Obj) : null;
  if (!o) return t['sample.failed'];
  if (typeof o.becomesWork === 'boolean') return o.becomesWork ? t['sample.work'] : t['sample.noWork'];
  const labels = arr(o.labels).map((l) => (l as Obj)?.name ?? (l as Obj)?.key);
  return labels.filter(Boolean).join(t.sep) || '—';
}

function TrialView({ trial, t }: { trial: Trial; t: FT }) {
  const { conclusion, samples } = trial.result;
  return (
    <div className="feedback-trial-result">
      <p className="feedback-conclusion">{conclusion.sentence}</p>
      <ul className="feedback-samples">
        {samples.map((s) => (
          <li key={s.emailId} className={s.changed ? 'changed' : undefined}>
            <span className="feedback-sample-subject ellipsis">
              {s.current && <b>{t['sample.current']} · </b>}
              {s.subject || '—'}
            </span>
            <span className="muted small">
              {s.failed ? t['sample.failed'] : `${outcome(s.before, t)} → ${outcome(s.after, t)}`} · {s.failed ? '' : s.changed ? t['sample.changed'] : t['sample.same']}
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}
