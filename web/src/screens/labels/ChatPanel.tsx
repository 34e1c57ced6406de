// The conversation part of the labels screen's AI chats: the visible turns,
// the quick replies and the input. A failed turn is taken back by the caller
// (`onSend` answers false) and its text returns to the input.

import { Send } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../frame/i18n';
import { labelDesignTexts } from '../../texts/labelDesign';
import { Spinner } from '../../widgets/views';

export interface ChatMessage {
  role: 'user' | 'assistant';
  content: string;
  hidden?: boolean;
}

export function ChatPanel({
  messages,
  replies,
  busy,
  error,
  maxLength = 500,
  disabled,
  onSend,
}: {
  messages: ChatMessage[];
  replies: string[];
  busy: boolean;
  error: string | null;
  maxLength?: number;
  disabled?: boolean;
  onSend: (text: string) => Promise<boolean>;
}) {
  const t = useT(labelDesignTexts);
  const [input, setInput] = useState('');
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // block body: scroll methods may return a promise, which is no effect clean-up
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [messages.length, busy]);

  const send = async (text: string) => {
    const v = text.trim();
    if (!v || busy || disabled) return;
    setInput('');
    if (!(await onSend(v))) setInput(text);
  };

  return (
    <div className="ai-chat">
      <div className="ai-chat-log" aria-live="polite">
        {messages
          .filter((m) => !m.hidden)
          .map((m, i) => (
            <p key={i} className={`ai-chat-turn ${m.role}`}>
              {m.content}
            </p>
          ))}
        {busy && (
          <p className="ai-chat-turn assistant muted">
            <Spinner size={14} /> {t('thinking')}
          </p>
        )}
        <div ref={end} />
      </div>
      {error && (
        <div className="banner banner-error ai-chat-error" role="alert">
          <span className="banner-text">{error}</span>
        </div>
      )}
      {replies.length > 0 && (
        <div className="ai-chat-replies">
          {replies.map((r) => (
            <button key={r} type="button" className="button small" disabled={busy || disabled} onClick={() => void send(r)}>
              {r}
            </button>
          ))}
        </div>
      )}
      <form
        className="ai-chat-input"
        onSubmit={(e) => {
          e.preventDefault();
          void send(input);
        }}
      >
        <textarea
          value={input}
          maxLength={maxLength}
          rows={2}
          aria-label={t('chatInput')}
          placeholder={t('chatPlaceholder')}
          disabled={disabled}
          onChange={(e) => setInput(e.target.value.slice(0, maxLength))}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send(input);
            }
          }}
        />
        <button type="submit" className="button primary small" disabled={busy || disabled || !input.trim()} aria-label={t('send')}>
          <Send size={14} />
        </button>
      </form>
    </div>
  );
}

/** The quick replies of an answer: up to four texts. */
export function readReplies(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && !!x).slice(0, 4) : [];
}
