// The reader's handling card: the state reason, the
// buttons that move the e-mail between the inbox tabs or close its
// workflow, the no-action, done and close forms with their scope choice,
// and the "more actions" menu with the sender rule.

import { ChevronDown } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useT } from '../../../frame/i18n';
import { handlingTexts } from '../../../texts/handling';
import { useDismiss } from '../../../widgets/dismiss';
import { showToast } from '../../../widgets/toast';
import { errorOf, HandlingAction } from '../../inbox/api';
import { handlingApi } from './api';
import { CardButton, cardButtons, CardInput, HT, isActive, reasonText, Scope, stateBody } from './model';
import { SenderRuleForm } from './SenderRuleForm';
import './handling.css';
import { textOr } from '../../../frame/json';

export type Form = 'noAction' | 'done' | 'close' | 'sender';

export interface HandlingCardProps {
  emailId: string;
  input: CardInput;
  stateReason: string | null;
  personal: boolean;
  /** The group the e-mail belongs to, when the user may choose the whole of it or this e-mail only. */
  group: { kind: 'matter' | 'conversation'; count: number } | null;
  /** The e-mail has a pending assignment, named for the sender-rule form. */
  assignment: { assignee: string; workflow: string } | null;
  onActed(action: HandlingAction, notice: string): void;
  onRuleDone(marked: boolean): void;
}

/** Closes the menu on a press outside or Escape; a press within 300 ms of closing does not reopen it. */
const REOPEN_GUARD_MS = 300;

function MoreMenu({ button, t, onSenderRule }: { button: Extract<CardButton, { kind: 'more' }>; t: HT; onSenderRule(): void }) {
  const [open, setOpen] = useState(false);
  const closedAt = useRef(0);
  const box = useRef<HTMLDivElement>(null);
  const navigate = useNavigate();
  const close = () => {
    closedAt.current = Date.now();
    setOpen(false);
  };
  useDismiss(open, box, close);
  return (
    <div className="popover-anchor" ref={box}>
      <button
        type="button"
        className="button small"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => {
          if (open) close();
          else if (Date.now() - closedAt.current >= REOPEN_GUARD_MS) setOpen(true);
        }}
      >
        {t('btn.more')}
        <ChevronDown size={14} />
      </button>
      {open && (
        <div className="popover menu" role="menu">
          {button.categoryRule && (
            <button
              type="button"
              className="menu-item"
              role="menuitem"
              onClick={() => navigate(`/mail-workflow?${new URLSearchParams({ labelKey: button.categoryRule!, new: '1' })}`)}
            >
              {t('more.categoryRule')}
            </button>
          )}
          {button.senderRule && (
            <button
              type="button"
              className="menu-item"
              role="menuitem"
              onClick={() => {
                close();
                onSenderRule();
              }}
            >
              {t('more.senderRule')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

function ScopeChoice({ group, scope, setScope, t }: { group: HandlingCardProps['group']; scope: Scope; setScope(s: Scope): void; t: HT }) {
  if (!group) return null;
  return (
    <fieldset className="handling-scope">
      <legend className="field-label">{t('scope.title')}</legend>
      {(['matter', 'email'] as const).map((s) => (
        <label key={s} className="check-row">
          <input type="radio" name="handling-scope" checked={scope === s} onChange={() => setScope(s)} />
          {t(s === 'matter' ? 'scope.matter' : 'scope.email')}
        </label>
      ))}
    </fieldset>
  );
}

export function HandlingCard(p: HandlingCardProps) {
  const t = useT(handlingTexts) as HT;
  const [form, setForm] = useState<Form | null>(null);
  const [note, setNote] = useState('');
  const [scope, setScope] = useState<Scope>('matter');
  const [busy, setBusy] = useState(false);
  const buttons = cardButtons(p.input);

  // Another e-mail starts with every form closed.
  useEffect(() => {
    setForm(null);
    setNote('');
    setScope('matter');
  }, [p.emailId]);

  const toggle = (f: Form) => {
    setNote('');
    setScope('matter');
    setForm((cur) => (cur === f ? null : f));
  };

  const send = async (action: HandlingAction, reason = '') => {
    if (busy) return;
    setBusy(true);
    const a = await handlingApi.state(p.emailId, stateBody(action, reason, form && form !== 'close' && p.group ? scope : null));
    setBusy(false);
    if (!a.ok) return showToast({ message: errorOf(a, t('actionFailed')), tone: 'error' });
    setForm(null);
    setNote('');
    p.onActed(action, textOr(a.body.notice, t('updated')));
  };

  const reason = reasonText(p.stateReason, p.personal, t);

  const render = (b: CardButton) => {
    switch (b.kind) {
      case 'confirmNoAction':
        return <button type="button" className="button small primary" disabled={busy} onClick={() => void send('no_action')}>{t('btn.confirmNoAction')}</button>;
      case 'needsAction':
        return <button type="button" className="button small" disabled={busy} onClick={() => void send('reopen')}>{t('btn.needsAction')}</button>;
      case 'markDone':
        return <button type="button" className="button small" aria-expanded={form === 'done'} onClick={() => toggle('done')}>{t('btn.markDone')}</button>;
      case 'noAction':
        return <button type="button" className="button small" aria-expanded={form === 'noAction'} onClick={() => toggle('noAction')}>{t('btn.noAction')}</button>;
      case 'reopen':
        return (
          <button type="button" className="button small" disabled={busy} onClick={() => void send('reopen')}>
            {t(b.from === 'no_action' ? 'btn.needsAction' : 'btn.reopen')}
          </button>
        );
      case 'closeRun':
        return <button type="button" className="button small" aria-expanded={form === 'close'} onClick={() => toggle('close')}>{t('btn.closeRun', { e: b.alertNo })}</button>;
      case 'reopenRun':
        return <button type="button" className="button small" disabled={busy} onClick={() => void send('reopen')}>{t('btn.reopenRun')}</button>;
      case 'more':
        return <MoreMenu button={b} t={t} onSenderRule={() => toggle('sender')} />;
      case 'held':
        return <p className="muted small">{t('runHeld')}</p>;
    }
  };

  return (
    <section className="handling-card" aria-label={t('card.title')}>
      {reason && (
        <div className="handling-top">
          <span className="handling-reason">{reason}</span>
        </div>
      )}
      <div className="handling-buttons">
        {buttons.map((b) => (
          <span key={b.kind} className="handling-button">
            {render(b)}
          </span>
        ))}
      </div>

      {(form === 'noAction' || form === 'done' || form === 'close') && (
        <form
          className="handling-form form-stack"
          onSubmit={(e) => {
            e.preventDefault();
            void send(form === 'noAction' ? 'no_action' : 'done', note);
          }}
        >
          {form === 'close' && <p className="muted small">{t('close.explain')}</p>}
          <textarea
            className="field"
            rows={3}
            aria-label={t(form === 'noAction' ? 'noAction.reason' : form === 'done' ? 'done.note' : 'close.note')}
            placeholder={t(form === 'noAction' ? 'noAction.reason' : form === 'done' ? 'done.note' : 'close.note')}
            value={note}
            onChange={(e) => setNote(e.target.value)}
          />
          {form !== 'close' && <ScopeChoice group={p.group} scope={scope} setScope={setScope} t={t} />}
          <div className="dialog-actions">
            <button type="button" className="button small" onClick={() => setForm(null)}>
              {t('back')}
            </button>
            <button type="submit" className="button small primary" disabled={busy || (form === 'close' && !note.trim())}>
              {t(form === 'done' ? 'done.confirm' : 'confirm')}
            </button>
          </div>
        </form>
      )}

      {form === 'sender' && p.input.senderAddress && (
        <SenderRuleForm
          emailId={p.emailId}
          address={p.input.senderAddress}
          active={isActive(p.input.state)}
          assignment={p.assignment}
          t={t}
          onClose={() => setForm(null)}
          onDone={(marked) => {
            setForm(null);
            p.onRuleDone(marked);
          }}
        />
      )}
    </section>
  );
}
