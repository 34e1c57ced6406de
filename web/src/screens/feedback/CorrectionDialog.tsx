// The reader's "AI 判错了": the button and the correction chat. In
// correction mode the user tells the AI what it judged wrongly and confirms
// the team proposal it makes (categories, importance or handling, the
// assignment rule); in structure mode the chat is about the category
// structure, shown with the labels screen's proposal view, and confirming
// changes the structure and this e-mail's labels at once.

import { X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { fill, useLang } from '../../frame/i18n';
import { callJson } from '../../frame/json';
import { errorOf, postJson as post } from '../inbox/api';
import { correctionTexts } from '../../texts/correction';
import { Modal } from '../../widgets/modal';
import { showToast } from '../../widgets/toast';
import { ChatPanel } from '../labels/ChatPanel';
import { StructureProposalView } from '../labels/StructureChat';
import { Label, readCatalogue } from '../labels/model';
import { baselineOf, Operation, publishOrder, readOperations } from '../labels/structure';
import {
  confirmBody,
  confirmProblem,
  correctionOpening,
  Flow,
  INSTRUCTION_LIMIT,
  ISSUE_TYPES,
  IssueType,
  LABEL_LIMIT,
  labelsAfterMerges,
  Mode,
  NEW_DESCRIPTION_LIMIT,
  NEW_NAME_LIMIT,
  quickAnswers,
  readFlows,
  readTeamProposal,
  RULE_NAME_LIMIT,
  targetKeys,
  TeamProposal,
  TEMP_PREFIX,
} from './correction';
import type { Message } from './worksChat';
import { LabelPicker } from './LabelPicker';
import './feedback.css';

type CT = (typeof correctionTexts)['zh'];

export interface CorrectionTarget {
  emailId: string;
  labels: string[];
  flowName: string | null;
  /** The user may change the team's rules. */
  manager: boolean;
  members: { id: string; name: string; assignable: boolean }[];
}

export interface CorrectionProps extends CorrectionTarget {
  /** Labels the server now gives the e-mail, for the inbox to show at once. */
  onLabels(labels: string[]): void;
  /** A report went through: the e-mail is read again. */
  onReported(): void;
}

const strs = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** The button, with the dialog it opens; "（已反馈）" once a report went through in this view. */
export function CorrectionButton(p: CorrectionProps) {
  const { lang } = useLang();
  const t = correctionTexts[lang];
  const [open, setOpen] = useState(false);
  const [reported, setReported] = useState(false);
  return (
    <>
      <button type="button" className="button small correction-button" onClick={() => setOpen(true)}>
        {reported ? t.reported : t.button}
      </button>
      {open && (
        <CorrectionDialog
          {...p}
          onClose={() => setOpen(false)}
          onReported={() => {
            setReported(true);
            p.onReported();
          }}
        />
      )}
    </>
  );
}

function CorrectionDialog(p: CorrectionProps & { onClose(): void }) {
  const { lang } = useLang();
  const t = correctionTexts[lang];
  const [mode, setMode] = useState<Mode>('correction');
  const [messages, setMessages] = useState<Message[]>([]);
  const [replies, setReplies] = useState<string[]>([]);
  const [flows, setFlows] = useState<Flow[]>([]);
  const [proposal, setProposal] = useState<TeamProposal | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [catalogue, setCatalogue] = useState<Label[] | null>(null);
  const [ops, setOps] = useState<Operation[]>([]);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [targets, setTargets] = useState<string[]>([]);

  // the catalogue names the labels and is the structure change's baseline: read once
  const [catalogueError, setCatalogueError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void callJson(() => fetch('/api/email-labels?manage=1&fresh=1')).then((a) => {
      if (!live) return;
      if (a.ok) setCatalogue(readCatalogue(a.data).labels);
      else setCatalogueError(a.error ?? t['catalogue.failed']);
    });
    return () => {
      live = false;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const nameOf = useCallback(
    (key: string) => {
      if (key.startsWith(TEMP_PREFIX)) {
        const op = ops.find((o) => o.type === 'create' && TEMP_PREFIX + o.tempId === key);
        return (op && op.type === 'create' ? op.name : key) + t['structure.new'];
      }
      return catalogue?.find((l) => l.key === key)?.name ?? key;
    },
    [catalogue, ops, t],
  );

  const opening: Message = useMemo(
    () =>
      mode === 'correction'
        ? { role: 'assistant', content: correctionOpening(p.labels.map(nameOf), p.flowName, lang) }
        : { role: 'assistant', content: t['structure.opening'] },
    [mode, p.labels, p.flowName, nameOf, lang, t],
  );

  const switchMode = (m: Mode) => {
    if (busy || m === mode) return;
    setMode(m);
    setMessages([]);
    setReplies([]);
    setProposal(null);
    setOps([]);
    setChecked(new Set());
    setTargets([]);
    setError(null);
  };

  const confirmCorrection = async () => {
    if (!proposal || busy) return;
    const problem = confirmProblem(proposal, p.manager && p.members.some((m) => m.assignable), lang);
    if (problem) return setError(problem);
    setBusy(true);
    setError(null);
    const a = await post('/api/ai-guidance/feedback-chat/confirm', confirmBody(p.emailId, proposal, p.manager));
    setBusy(false);
    // labels the server gave go to the inbox even when the answer is a failure
    if (Array.isArray(a.body.labels)) p.onLabels(strs(a.body.labels));
    const message = typeof a.body.message === 'string' ? a.body.message : '';
    if (a.body.partial === true && message) {
      setMessages((m) => [...m, { role: 'assistant', content: message }]);
      return setError(message);
    }
    if (!a.ok || a.body.success === false) return setError(message || errorOf(a, t['confirm.failed']));
    p.onClose();
    if (message) showToast({ message, tone: 'success' });
    p.onReported();
  };

  const sendCorrection = async (text: string): Promise<boolean> => {
    if (text === t['quick.apply'] && proposal) {
      await confirmCorrection();
      return true;
    }
    const before = messages;
    const next: Message[] = [...messages, { role: 'user', content: text }];
    setMessages(next);
    setBusy(true);
    setError(null);
    const a = await post('/api/ai-guidance/feedback-chat', { emailId: p.emailId, messages: [opening, ...next] });
    setBusy(false);
    const reply = a.ok && typeof a.body.reply === 'string' ? a.body.reply : '';
    if (!a.ok || !reply) {
      setMessages(before);
      setError(errorOf(a, t['send.failed']));
      return false;
    }
    setMessages([...next, { role: 'assistant', content: reply }]);
    setReplies(strs(a.body.replies));
    if (Array.isArray(a.body.flows)) setFlows(readFlows(a.body.flows));
    // a rule to create is shown with an owner only to who may create one (as `confirmProblem` checks)
    const owners = p.manager ? p.members.filter((m) => m.assignable).map((m) => m.id) : [];
    const proposed = readTeamProposal(a.body.proposal, owners);
    if (proposed) setProposal(proposed);
    else if (a.body.proposalDropped === true) {
      // the reply may say "确认后生效" of a proposal that could not be used: an
      // earlier one must not stand in for it, and the user learns how to go on
      setProposal(null);
      setError(t['proposal.dropped']);
    }
    return true;
  };

  const sendStructure = async (text: string): Promise<boolean> => {
    const before = messages;
    const next: Message[] = [...messages, { role: 'user', content: text }];
    setMessages(next);
    setBusy(true);
    setError(null);
    const a = await post('/api/email-labels/adjust', { messages: [opening, ...next], draft: ops.length ? { operations: ops } : null, focusEmailId: p.emailId });
    setBusy(false);
    if (!a.ok) {
      setMessages(before);
      setError(a.status === 0 ? t.network : errorOf(a, t['send.failed']));
      return false;
    }
    setMessages([...next, { role: 'assistant', content: typeof a.body.reply === 'string' ? a.body.reply : '' }]);
    setReplies(strs(a.body.replies));
    const proposed = a.body.ready === true ? readOperations(a.body.operations) : [];
    const all = new Set(proposed.map((o) => o.id));
    setOps(proposed);
    setChecked(all);
    setTargets(proposed.length ? labelsAfterMerges(p.labels, proposed, all) : []);
    return true;
  };

  const applyStructure = async () => {
    const chosen = publishOrder(ops.filter((o) => checked.has(o.id)));
    if (!chosen.length || targets.length > LABEL_LIMIT || busy) return;
    if (!catalogue) return setError(catalogueError ?? t['catalogue.failed']);
    setBusy(true);
    setError(null);
    const lastUser = [...messages].reverse().find((m) => m.role === 'user')?.content ?? '';
    const a = await post('/api/email-labels/adjust/apply', {
      emailId: p.emailId,
      operations: chosen,
      targetLabels: targetKeys(targets),
      instruction: lastUser,
      baseline: baselineOf(catalogue),
      source: 'feedback_chat',
    });
    setBusy(false);
    if (!a.ok) return setError(a.status === 0 ? t.network : errorOf(a, t['structure.failed']));
    setOps([]);
    setChecked(new Set());
    if (Array.isArray(a.body.labels)) p.onLabels(strs(a.body.labels));
    p.onClose();
    showToast({ message: fill(t['structure.done'], { e: typeof a.body.applied === 'number' ? a.body.applied : chosen.length }), tone: 'success' });
    p.onReported();
  };

  const last = messages[messages.length - 1];
  const quick = quickAnswers({ mode, proposal, replies, started: messages.length > 0, lastAssistant: !!last && last.role === 'assistant' }, lang);
  const checkedCount = ops.filter((o) => checked.has(o.id)).length;
  const choices: { key: string; name: string }[] = [
    ...(catalogue ?? []).map((l) => ({ key: l.key, name: l.name })),
    ...ops.flatMap((o) => (o.type === 'create' && checked.has(o.id) ? [{ key: TEMP_PREFIX + o.tempId, name: o.name + t['structure.new'] }] : [])),
  ];

  return (
    <Modal onClose={p.onClose} closable={!busy} labelledBy="correction-title" size="large">
      <div className="feedback-dialog correction-dialog">
        <header className="feedback-head">
          <h2 id="correction-title">{t.title}</h2>
          <button type="button" className="icon-button" aria-label={t.close} onClick={p.onClose} disabled={busy}>
            <X size={16} />
          </button>
        </header>
        <div className="chip-tabs correction-modes" role="tablist">
          {(['correction', 'structure'] as const).map((m) => (
            <button key={m} type="button" role="tab" aria-selected={mode === m} className={`chip${mode === m ? ' active' : ''}`} disabled={busy} onClick={() => switchMode(m)}>
              {t[`mode.${m}`]}
            </button>
          ))}
        </div>
        <ChatPanel
          messages={[opening, ...messages]}
          replies={quick}
          busy={busy}
          error={error}
          onSend={mode === 'correction' ? sendCorrection : sendStructure}
        />
        {mode === 'correction' && proposal && (
          <ProposalEditor p={proposal} flows={flows} catalogue={catalogue ?? []} nameOf={nameOf} manager={p.manager} members={p.members} t={t} onChange={setProposal} />
        )}
        {mode === 'structure' && ops.length > 0 && (
          <section className="feedback-proposal">
            {catalogue ? (
              <StructureProposalView
                labels={catalogue}
                ops={ops}
                checked={checked}
                onToggle={(id) =>
                  setChecked((c) => {
                    const n = new Set(c);
                    if (!n.delete(id)) n.add(id);
                    return n;
                  })
                }
              />
            ) : (
              <p className="form-error">{catalogueError ?? t['catalogue.failed']}</p>
            )}
            <LabelPicker title={fill(t['structure.targets'], { e: LABEL_LIMIT })} keys={targets} choices={choices} nameOf={nameOf} t={t} onChange={setTargets} />
            <div className="dialog-actions">
              <button type="button" className="button primary" disabled={busy || !checkedCount || targets.length > LABEL_LIMIT} onClick={() => void applyStructure()}>
                {fill(t['structure.confirm'], { e: checkedCount })}
              </button>
            </div>
          </section>
        )}
      </div>
    </Modal>
  );
}

function ProposalEditor({
  p,
  flows,
  catalogue,
  nameOf,
  manager,
  members,
  t,
  onChange,
}: {
  p: TeamProposal;
  flows: Flow[];
  catalogue: Label[];
  nameOf(key: string): string;
  manager: boolean;
  members: CorrectionTarget['members'];
  t: CT;
  onChange(p: TeamProposal): void;
}) {
  const set = (patch: Partial<TeamProposal>) => onChange({ ...p, ...patch });
  const shows = (type: IssueType) => p.issueType === type || p.issueType === 'mixed';
  const assignable = members.filter((m) => m.assignable);
  const field = (key: 'classificationInstruction' | 'importanceActionInstruction' | 'workflowInstruction', label: string) => (
    <label className="feedback-field">
      <span>{label}</span>
      <textarea className="field" rows={2} maxLength={INSTRUCTION_LIMIT} value={p[key]} onChange={(e) => set({ [key]: e.target.value })} />
    </label>
  );
  return (
    <section className="feedback-proposal" aria-label={t.proposal}>
      <h3>{t.proposal}</h3>
      <div className="feedback-choice" role="radiogroup">
        {ISSUE_TYPES.map((it) => (
          <button key={it} type="button" role="radio" aria-checked={p.issueType === it} className={`chip${p.issueType === it ? ' active' : ''}`} onClick={() => set({ issueType: it })}>
            {t[`issue.${it}`]}
          </button>
        ))}
      </div>
      <p className="muted small">{t[`dest.${p.issueType}`]}</p>
      {shows('classification') && (
        <>
          {p.newLabel ? (
            <div className="form-stack">
              <label className="feedback-field">
                <span>{t['newLabel.name']}</span>
                <input className="field" maxLength={NEW_NAME_LIMIT} value={p.newLabel.name} onChange={(e) => set({ newLabel: { ...p.newLabel!, name: e.target.value } })} />
              </label>
              <label className="feedback-field">
                <span>{t['newLabel.description']}</span>
                <textarea className="field" rows={2} maxLength={NEW_DESCRIPTION_LIMIT} value={p.newLabel.description} onChange={(e) => set({ newLabel: { ...p.newLabel!, description: e.target.value } })} />
              </label>
              <button type="button" className="link-button" onClick={() => set({ newLabel: null })}>
                {t['newLabel.drop']}
              </button>
            </div>
          ) : (
            <>
              <LabelPicker title={t.labels} keys={p.labels} choices={catalogue.map((l) => ({ key: l.key, name: l.name }))} nameOf={nameOf} t={t} onChange={(labels) => set({ labels })} />
              <button type="button" className="link-button" onClick={() => set({ newLabel: { name: '', description: '' } })}>
                {t['newLabel.start']}
              </button>
            </>
          )}
          {field('classificationInstruction', t['field.classification'])}
        </>
      )}
      {shows('importance_action') && field('importanceActionInstruction', t['field.importance'])}
      {shows('workflow') && (
        <>
          <div className="form-stack" role="radiogroup">
            <label>
              <input type="radio" name="correction-rule" checked={p.workflow.mode === 'keep'} onChange={() => set({ workflow: { mode: 'keep' } })} /> {t['rule.keep']}
            </label>
            {flows
              .filter((f) => f.labelKeys.length > 0)
              .map((f) => (
                <label key={f.id}>
                  <input
                    type="radio"
                    name="correction-rule"
                    checked={p.workflow.mode === 'add' && p.workflow.ruleId === f.id}
                    onChange={() => set({ workflow: { mode: 'add', ruleId: f.id } })}
                  />{' '}
                  {fill(t['rule.add'], { e: f.name, a: f.labelKeys.map(nameOf).join(t.sep) })}
                </label>
              ))}
            {manager && assignable.length > 0 && (
              <label>
                <input
                  type="radio"
                  name="correction-rule"
                  checked={p.workflow.mode === 'create'}
                  onChange={() => set({ workflow: { mode: 'create', name: p.workflow.mode === 'create' ? p.workflow.name : '', assigneeProfileId: '' } })}
                />{' '}
                {t['rule.create']}
              </label>
            )}
            {manager && p.workflow.mode === 'create' && (
              <div className="feedback-choice">
                <input
                  className="field"
                  aria-label={t['rule.name']}
                  placeholder={t['rule.name']}
                  maxLength={RULE_NAME_LIMIT}
                  value={p.workflow.name}
                  onChange={(e) => set({ workflow: { ...(p.workflow as Extract<TeamProposal['workflow'], { mode: 'create' }>), name: e.target.value } })}
                />
                <select
                  className="field"
                  aria-label={t['rule.owner']}
                  value={p.workflow.assigneeProfileId}
                  onChange={(e) => set({ workflow: { ...(p.workflow as Extract<TeamProposal['workflow'], { mode: 'create' }>), assigneeProfileId: e.target.value } })}
                >
                  <option value="">{t['rule.pickOwner']}</option>
                  {assignable.map((m) => (
                    <option key={m.id} value={m.id}>
                      {m.name}
                    </option>
                  ))}
                </select>
              </div>
            )}
          </div>
          {!manager && <p className="muted small correction-managers-only">{t['rule.managersOnly']}</p>}
          {field('workflowInstruction', t['field.workflow'])}
        </>
      )}
    </section>
  );
}
