// The AI-drafted workflow of the selected label (team spaces, managers): the
// card with the suggestion and its estimate, creating and enabling it once,
// regenerating it, and a chat that adjusts it. Answers are kept per label for
// the screen's lifetime so a label is asked once.

import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useJoin, useT } from '../../frame/i18n';
import type { Answer } from '../../frame/json';
import { labelDesignTexts } from '../../texts/labelDesign';
import { Modal } from '../../widgets/modal';
import { Spinner } from '../../widgets/views';
import { labelsApi } from './api';
import { ChatMessage, ChatPanel, readReplies } from './ChatPanel';
import { Label } from './model';
import { coverageView, createBody, readEstimate, readSuggestion, Suggestion } from './suggestion';

export interface SuggestionEntry {
  answer: Answer | null;
  created?: string;
}

/** Per-label answers kept by the screen. */
export type SuggestionStore = Map<string, SuggestionEntry>;

export function WorkflowSuggestion({ label, store, disabled, onCreated }: { label: Label; store: SuggestionStore; disabled: boolean; onCreated: () => void }) {
  const t = useT(labelDesignTexts);
  const join = useJoin();
  const [, redraw] = useState(0);
  const [chat, setChat] = useState(false);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const current = useRef(label.key);
  current.current = label.key;

  const ask = async (key: string, body: Record<string, unknown>) => {
    store.set(key, { answer: null });
    redraw((n) => n + 1);
    const r = await labelsApi.suggestWorkflow({ labelKey: key, ...body });
    store.set(key, { answer: r });
    if (current.current === key) redraw((n) => n + 1);
  };

  useEffect(() => {
    setError(null);
    if (!store.has(label.key)) void ask(label.key, { messages: [] });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [label.key]);

  const entry = store.get(label.key);
  if (!entry || !entry.answer) {
    return (
      <section className="wf-suggestion muted">
        <Spinner size={14} /> {t('suggestLoading')}
      </section>
    );
  }
  const r = entry.answer;
  if (!r.ok) {
    return (
      <section className="wf-suggestion">
        <p className="form-error">{r.error ?? (r.status === 0 ? t('network') : t('suggestFailed'))}</p>
        <button type="button" className="button small" disabled={disabled} onClick={() => void ask(label.key, { messages: [], refresh: true })}>
          {t('suggestRegenerate')}
        </button>
      </section>
    );
  }
  const view = coverageView(r.data);
  if (view.kind === 'hidden') return null;
  if (view.kind === 'parent') {
    return (
      <section className="wf-suggestion">
        <p className="muted">{t('suggestCovered', { parent: view.parentName ?? '', names: join(view.names ?? []) })}</p>
      </section>
    );
  }
  const s = readSuggestion(r.data.suggestion);
  const estimate = readEstimate(r.data.estimate);

  const create = async (sug: Suggestion) => {
    setCreating(true);
    setError(null);
    const c = await labelsApi.createWorkflow(createBody(sug));
    setCreating(false);
    if (!c.ok) {
      setError(c.error ?? (c.status === 0 ? t('network') : t('createFailed')));
      return;
    }
    const w = c.data.workflow as { name?: unknown } | undefined;
    store.set(label.key, { ...entry, created: typeof w?.name === 'string' ? w.name : sug.name });
    redraw((n) => n + 1);
    onCreated();
  };

  return (
    <section className="wf-suggestion" aria-label={t('suggestTitle')}>
      <h4>{t('suggestTitle')}</h4>
      {view.pausedNote && <p className="banner banner-warning">{t('suggestDisabled')}</p>}
      {s ? (
        <>
          <dl className="wf-suggestion-fields">
            <dt>{t('suggestName')}</dt>
            <dd className="wf-suggestion-name">{s.name}</dd>
            <dt>{t('suggestLabels')}</dt>
            <dd>{join(s.labelNames)}</dd>
            <dt>{t('suggestAssignee')}</dt>
            <dd>
              {s.assigneeName || t('nobody')}
              {s.assigneeReason && <span className="muted"> · {s.assigneeReason}</span>}
            </dd>
            <dt>{t('suggestOrder')}</dt>
            <dd>{s.priority}</dd>
          </dl>
          {estimate && (
            <p className="wf-estimate">
              {t('suggestEstimate', { days: estimate.days, count: estimate.in })}
              {estimate.lost.map((l) => (
                <span key={l.name} className="muted">
                  {' '}
                  {t('suggestLost', { count: l.count, name: l.name })}
                </span>
              ))}
            </p>
          )}
          {s.reason && <p className="muted">{s.reason}</p>}
        </>
      ) : (
        <p className="muted">{t('suggestNone')}</p>
      )}
      {entry.created && (
        <p className="banner banner-info wf-created" role="status">
          {t('suggestCreated', { name: entry.created })}
        </p>
      )}
      {error && <p className="form-error">{error}</p>}
      <div className="wf-suggestion-actions">
        {s && !entry.created && (
          <button type="button" className="button small primary" disabled={disabled || creating} onClick={() => void create(s)}>
            {t('suggestCreate')}
          </button>
        )}
        <button type="button" className="button small" disabled={disabled || creating} onClick={() => void ask(label.key, { messages: [], refresh: true })}>
          {t('suggestRegenerate')}
        </button>
        <button type="button" className="button small" disabled={disabled || creating || !!entry.created} onClick={() => setChat(true)}>
          {t('suggestChat')}
        </button>
      </div>
      {chat && (
        <WorkflowChat
          label={label}
          suggestion={s}
          onClose={() => setChat(false)}
          onAnswer={(a) => {
            store.set(label.key, { answer: a });
            redraw((n) => n + 1);
          }}
        />
      )}
    </section>
  );
}

function WorkflowChat({ label, suggestion, onClose, onAnswer }: { label: Label; suggestion: Suggestion | null; onClose: () => void; onAnswer: (a: Answer) => void }) {
  const t = useT(labelDesignTexts);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [replies, setReplies] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState<Suggestion | null>(suggestion);

  const send = async (text: string) => {
    const next = [...messages, { role: 'user' as const, content: text }];
    setMessages(next);
    setBusy(true);
    setError(null);
    const r = await labelsApi.suggestWorkflow({
      labelKey: label.key,
      messages: next.map(({ role, content }) => ({ role, content })),
      draft: draft?.raw ?? null,
    });
    setBusy(false);
    if (!r.ok) {
      setMessages(messages);
      setError(r.error ?? (r.status === 0 ? t('network') : t('suggestFailed')));
      return false;
    }
    setMessages([...next, { role: 'assistant', content: typeof r.data.reply === 'string' ? r.data.reply : '' }]);
    setReplies(readReplies(r.data.replies));
    const s = readSuggestion(r.data.suggestion);
    if (s) setDraft(s);
    onAnswer(r);
    return true;
  };

  return (
    <Modal onClose={onClose} closable={!busy} labelledBy="wf-chat-title" size="medium">
      <div className="dialog-head">
        <h2 id="wf-chat-title">{t('suggestChatTitle', { name: draft?.name ?? label.name })}</h2>
        <button type="button" className="icon-button" aria-label={t('close')} onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      <div className="dialog-body">
        <ChatPanel
          messages={messages}
          replies={replies.length ? replies : [t('wfQuick1'), t('wfQuick2'), t('wfQuick3')]}
          busy={busy}
          error={error}
          maxLength={500}
          onSend={send}
        />
      </div>
      <div className="dialog-actions">
        <button type="button" className="button" onClick={onClose}>
          {t('close')}
        </button>
      </div>
    </Modal>
  );
}
