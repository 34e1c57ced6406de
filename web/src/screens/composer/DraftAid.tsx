// The AI drafting aid: an instruction sent with the current text; the answer's
// draft replaces the text as plain text. One request runs at a time; cancel
// and closing the editor abort it.

import { Sparkles } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { requestJson } from '../reader/answer';
import { CT, INSTRUCTION_CHARS, Mode } from './model';

type Shown = { tone: 'note' | 'error'; lines: string[] } | null;

export function DraftAid({ emailId, mode, t, current, onDraft }: { emailId: string; mode: Mode; t: CT; current(): string; onDraft(text: string): void }) {
  const [open, setOpen] = useState(false);
  const [instruction, setInstruction] = useState('');
  const [running, setRunning] = useState(false);
  const [shown, setShown] = useState<Shown>(null);
  const ctl = useRef<AbortController | null>(null);
  useEffect(() => () => ctl.current?.abort(), []);
  const hasText = current().trim() !== '';

  const run = async (text = instruction) => {
    if (ctl.current) return;
    const draft = current();
    if (draft.trim() && !text.trim()) return setShown({ tone: 'error', lines: [t('ai.needInstruction')] });
    const c = new AbortController();
    ctl.current = c;
    setRunning(true);
    setShown(null);
    const a = await requestJson(
      () =>
        fetch(`/api/emails/${encodeURIComponent(emailId)}/reply-draft`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ mode, draft, instruction: text.trim() }),
          signal: c.signal,
        }),
      t,
      t('ai.failed'),
    );
    if (c.signal.aborted) return;
    ctl.current = null;
    setRunning(false);
    if (a.ok && typeof a.body.draft === 'string' && a.body.draft.trim()) {
      onDraft(a.body.draft);
      const note = typeof a.body.note === 'string' ? a.body.note.trim() : '';
      setShown({ tone: 'note', lines: [...(note ? [note] : []), t('ai.updated')] });
    } else setShown({ tone: 'error', lines: [a.ok ? (typeof a.body.error === 'string' && a.body.error) || t('ai.failed') : a.error] });
  };
  const cancel = () => {
    ctl.current?.abort();
    ctl.current = null;
    setRunning(false);
    setShown({ tone: 'note', lines: [t('ai.cancelled')] });
  };

  const chips = ['ai.shorter', 'ai.polite', 'ai.translate', 'ai.formal'] as const;
  return (
    <div className="composer-ai">
      <button type="button" className="link-button" aria-expanded={open} title={t('ai.hint')} onClick={() => setOpen((o) => !o)}>
        <Sparkles size={14} /> {t('ai.toggle')}
      </button>
      {open && (
        <div className="composer-ai-box">
          <p className="muted">{t('ai.hint')}</p>
          <textarea
            className="input"
            rows={2}
            maxLength={INSTRUCTION_CHARS}
            aria-label={t('ai.toggle')}
            value={instruction}
            placeholder={hasText ? t('ai.textPlaceholder') : t('ai.emptyPlaceholder')}
            onChange={(e) => setInstruction(e.target.value.slice(0, INSTRUCTION_CHARS))}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.metaKey && !e.ctrlKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void run();
              }
            }}
          />
          <div className="composer-ai-chips">
            {chips.map((k) => (
              <button key={k} type="button" className="chip" disabled={running} onClick={() => setInstruction(t(k))}>
                {t(k)}
              </button>
            ))}
          </div>
          <div className="composer-ai-actions">
            {running ? (
              <>
                <span className="muted">{t('ai.running')}</span>
                <button type="button" className="button small" onClick={cancel}>
                  {t('ai.cancel')}
                </button>
              </>
            ) : (
              <button type="button" className="button small" onClick={() => void run()}>
                {t('ai.run')}
              </button>
            )}
          </div>
          {shown && (
            <div className={shown.tone === 'error' ? 'form-error' : 'muted'} role="status">
              {shown.lines.map((l) => (
                <p key={l}>{l}</p>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
