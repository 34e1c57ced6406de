// The rule chat of one label: a stored draft is shown at once, otherwise a
// hidden first turn asks the AI to study the rule and the corrections. The
// manager accepts the draft (with edits) or rejects it, and can carry the talk
// over into a structure chat when the AI finds the problem is the structure.

import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../frame/i18n';
import { labelDesignTexts } from '../../texts/labelDesign';
import { Modal } from '../../widgets/modal';
import { Spinner } from '../../widgets/views';
import { labelsApi } from './api';
import { ChatMessage, ChatPanel, readReplies } from './ChatPanel';
import { Label } from './model';
import { readRuleSuggestion, RuleSuggestion, structureSeed, usableDraft } from './ruleChat';

export function RuleChat({
  label,
  onClose,
  onAccepted,
  onStructure,
}: {
  label: Label;
  onClose: () => void;
  onAccepted: (message: string) => void;
  onStructure: (seed: ChatMessage[]) => void;
}) {
  const t = useT(labelDesignTexts);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [replies, setReplies] = useState<string[]>([]);
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState<RuleSuggestion | null>(null);
  const [description, setDescription] = useState('');
  const [examples, setExamples] = useState('');
  const [finding, setFinding] = useState<string | null>(null);
  const [reviewing, setReviewing] = useState(false);
  const alive = useRef(true);

  const showDraft = (s: RuleSuggestion | null) => {
    setDraft(s && usableDraft(s) ? s : null);
    if (s && usableDraft(s)) {
      setDescription(s.proposedDescription);
      setExamples(s.proposedExamples);
      if (s.generationStatus === 'conflict') setFinding((f) => f ?? s.reason);
    }
  };

  const turn = async (next: ChatMessage[]): Promise<boolean> => {
    setMessages(next);
    setBusy(true);
    setError(null);
    const r = await labelsApi.optimize(
      label.key,
      next.map(({ role, content, hidden }) => ({ role, content, hidden: !!hidden })),
    );
    if (!alive.current) return false;
    setBusy(false);
    if (!r.ok) {
      setError(r.error ?? (r.status === 0 ? t('network') : t('chatFailed')));
      return false;
    }
    setMessages([...next, { role: 'assistant', content: typeof r.data.reply === 'string' ? r.data.reply : '' }]);
    setReplies(readReplies(r.data.replies));
    if (r.data.structureIssue === true) setFinding(typeof r.data.structureNote === 'string' && r.data.structureNote ? r.data.structureNote : t('ruleConflict'));
    const s = readRuleSuggestion(r.data.suggestion);
    if (s) showDraft(s);
    else {
      // the newest suggestion of the label, as stored
      const latest = await labelsApi.ruleSuggestions(label.key);
      if (alive.current && latest.ok) showDraft(readRuleSuggestion((latest.data.suggestions as unknown[] | undefined)?.[0]));
    }
    return true;
  };

  useEffect(() => {
    alive.current = true;
    void (async () => {
      const r = await labelsApi.ruleSuggestions(label.key);
      if (!alive.current) return;
      const stored = r.ok ? readRuleSuggestion((r.data.suggestions as unknown[] | undefined)?.[0]) : null;
      if (usableDraft(stored)) {
        showDraft(stored);
        setBusy(false);
        return;
      }
      await turn([{ role: 'user', content: t('ruleOpening'), hidden: true }]);
    })();
    return () => {
      alive.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [label.key]);

  const send = async (text: string) => {
    const before = messages;
    const ok = await turn([...messages, { role: 'user', content: text }]);
    if (!ok && alive.current) setMessages(before);
    return ok;
  };

  const review = async (action: 'accept' | 'reject') => {
    if (!draft) return;
    setReviewing(true);
    setError(null);
    const body = action === 'accept' ? { action, proposedDescription: description.trim(), proposedExamples: examples } : { action };
    const r = await labelsApi.reviewSuggestion(draft.id, body);
    if (!alive.current) return;
    setReviewing(false);
    if (!r.ok) {
      setError(r.error ?? (r.status === 0 ? t('network') : t('ruleReviewFailed')));
      return;
    }
    if (action === 'accept') {
      onAccepted(t('ruleAccepted'));
      return;
    }
    setDraft(null);
    setMessages((m) => [...m, { role: 'assistant', content: t('ruleRejected') }]);
    setReplies([t('ruleRegenerate'), t('ruleRediscuss')]);
  };

  const toStructure = () =>
    onStructure(
      structureSeed(finding ?? '', messages, draft?.evidence ?? [], {
        finding: (f) => t('ruleSeedFinding', { name: label.name, finding: f }),
        talk: (s) => t('ruleSeedTalk', { talk: s }),
        evidence: (part, s) => t('ruleSeedEvidence', { part, text: s }),
      }),
    );

  return (
    <Modal onClose={onClose} closable={!reviewing} labelledBy="rule-chat-title" size="large">
      <div className="dialog-head">
        <h2 id="rule-chat-title">{t('ruleTitle', { name: label.name })}</h2>
        <button type="button" className="icon-button" aria-label={t('close')} onClick={onClose} disabled={reviewing}>
          <X size={16} />
        </button>
      </div>
      <div className="dialog-body structure-chat rule-chat">
        <ChatPanel messages={messages} replies={replies} busy={busy} error={error} disabled={reviewing} onSend={send} />
        <section className="rule-draft" aria-label={t('ruleDraft')}>
          {finding && (
            <div className="banner banner-warning">
              <span className="banner-text">{finding}</span>
              <button type="button" className="button small" onClick={toStructure}>
                {t('ruleStructure')}
              </button>
            </div>
          )}
          {draft ? (
            <>
              <h3>{t('ruleDraft')}</h3>
              <label className="field">
                <span className="field-label">{t('ruleDescription')}</span>
                <textarea name="ruleDescription" rows={4} maxLength={500} value={description} onChange={(e) => setDescription(e.target.value)} />
              </label>
              <label className="field">
                <span className="field-label">{t('ruleExamples')}</span>
                <textarea
                  name="ruleExamples"
                  rows={4}
                  maxLength={2000}
                  value={examples}
                  onChange={(e) => setExamples(e.target.value.split('\n').slice(0, 10).join('\n'))}
                />
              </label>
              {draft.reason && (
                <p className="muted">
                  {t('ruleReason')}：{draft.reason}
                </p>
              )}
              {draft.evidenceCount > 0 && <p className="muted small">{t('ruleEvidence', { count: draft.evidenceCount })}</p>}
              <div className="wf-suggestion-actions">
                <button type="button" className="button primary" disabled={reviewing || busy || !description.trim()} onClick={() => void review('accept')}>
                  {reviewing ? <Spinner size={14} /> : null}
                  {t('ruleAccept')}
                </button>
                <button type="button" className="button" disabled={reviewing || busy} onClick={() => void review('reject')}>
                  {t('ruleReject')}
                </button>
              </div>
            </>
          ) : null}
        </section>
      </div>
    </Modal>
  );
}
