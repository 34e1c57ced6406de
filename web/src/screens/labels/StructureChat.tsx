// The structure chat: the team talks with the AI about its catalogue, gets a
// proposal of checked operations, sees the catalogue after them and publishes
// them at once. Operations the publish would refuse are marked and keep the
// publish disabled.

import { X } from 'lucide-react';
import { useMemo, useState } from 'react';
import { useT } from '../../frame/i18n';
import { labelDesignTexts } from '../../texts/labelDesign';
import { Modal } from '../../widgets/modal';
import { labelsApi } from './api';
import { ChatMessage, ChatPanel, readReplies } from './ChatPanel';
import { Label } from './model';
import { baselineOf, Operation, PreviewEntry, previewCatalogue, problemsOf, publishOrder, readOperations } from './structure';

export type StructureSource = 'ai_adjust' | 'rule_optimize_structure';

const QUICK_PROMPTS = ['quick1', 'quick2', 'quick3', 'quick4'] as const;

export function StructureChat({
  labels,
  seed = [],
  source = 'ai_adjust',
  suggestions,
  onPublish,
  onPublished,
  onClose,
}: {
  labels: Label[];
  /** Hidden turns that start the conversation (from the rule chat). */
  seed?: ChatMessage[];
  source?: StructureSource;
  /** An unsaved catalogue the chat is about (the setup guide's suggestions). */
  suggestions?: unknown;
  /** Takes the checked operations instead of publishing them (the setup guide applies them to its unsaved list). */
  onPublish?: (ordered: Operation[]) => void;
  /** After a publish: reloads the catalogue; false when the reload failed. */
  onPublished?: (applied: number) => Promise<boolean>;
  onClose: () => void;
}) {
  const t = useT(labelDesignTexts);
  const [messages, setMessages] = useState<ChatMessage[]>(seed);
  const [replies, setReplies] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [ops, setOps] = useState<Operation[]>([]);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [publishing, setPublishing] = useState(false);
  const [done, setDone] = useState<string | null>(null);
  const [baseline] = useState(() => baselineOf(labels));

  const problems = useMemo(() => problemsOf(ops, checked, labels), [ops, checked, labels]);

  const send = async (text: string): Promise<boolean> => {
    const next = [...messages, { role: 'user' as const, content: text }];
    setMessages(next);
    setBusy(true);
    setError(null);
    const body: Record<string, unknown> = {
      messages: next.map(({ role, content }) => ({ role, content })),
      draft: ops.length ? { operations: ops } : null,
    };
    if (suggestions !== undefined) body.suggestions = suggestions;
    const r = await labelsApi.adjust(body);
    setBusy(false);
    if (!r.ok) {
      setMessages(messages);
      setError(r.error ?? (r.status === 0 ? t('network') : t('chatFailed')));
      return false;
    }
    const reply = typeof r.data.reply === 'string' ? r.data.reply : '';
    setMessages([...next, { role: 'assistant', content: reply }]);
    setReplies(readReplies(r.data.replies));
    const proposed = readOperations(r.data.operations);
    if (proposed.length) {
      setOps(proposed);
      setChecked(new Set(proposed.map((o) => o.id)));
    }
    return true;
  };

  const toggle = (id: string) =>
    setChecked((c) => {
      const n = new Set(c);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });

  const publish = async () => {
    const ordered = publishOrder(ops.filter((o) => checked.has(o.id)));
    if (!ordered.length || problems.size) return;
    if (onPublish) {
      onPublish(ordered);
      return;
    }
    setPublishing(true);
    setError(null);
    const r = await labelsApi.adjustApply({ operations: ordered, targetLabels: [], baseline, source });
    if (!r.ok) {
      setPublishing(false);
      setError(r.error ?? (r.status === 0 ? t('network') : t('publishFailed')));
      return;
    }
    const applied = typeof r.data.applied === 'number' ? r.data.applied : ordered.length;
    const reloaded = onPublished ? await onPublished(applied) : true;
    setPublishing(false);
    setDone(reloaded ? t('published', { count: applied }) : t('publishedReloadFailed'));
  };

  const checkedCount = ops.filter((o) => checked.has(o.id)).length;
  return (
    <Modal onClose={onClose} closable={!publishing} labelledBy="structure-chat-title" size="large">
      <div className="dialog-head">
        <h2 id="structure-chat-title">{t('structureTitle')}</h2>
        <button type="button" className="icon-button" aria-label={t('close')} onClick={onClose} disabled={publishing}>
          <X size={16} />
        </button>
      </div>
      <div className="dialog-body structure-chat">
        {done ? (
          <div className="banner banner-info structure-done" role="status">
            <span className="banner-text">{done}</span>
          </div>
        ) : (
          <>
            <ChatPanel
              messages={messages}
              replies={replies.length ? replies : messages.some((m) => !m.hidden) ? [] : QUICK_PROMPTS.map((k) => t(k))}
              busy={busy}
              error={error}
              disabled={publishing}
              onSend={send}
            />
            {ops.length > 0 && <StructureProposalView labels={labels} ops={ops} checked={checked} onToggle={toggle} />}
          </>
        )}
      </div>
      <div className="dialog-actions">
        {problems.size > 0 && <span className="op-problem-text">{t('publishBlocked')}</span>}
        <button type="button" className="button" onClick={onClose} disabled={publishing}>
          {t('close')}
        </button>
        {!done && ops.length > 0 && (
          <button type="button" className="button primary" disabled={publishing || busy || !checkedCount || problems.size > 0} onClick={() => void publish()}>
            {onPublish ? t('useProposal') : t('publish', { count: checkedCount })}
          </button>
        )}
      </div>
    </Modal>
  );
}

/**
 * A structure proposal: its operations with their check boxes and what keeps
 * each from being published, and the catalogue as it would look after the
 * checked ones. The labels screen's chat and the reader's correction chat
 * both show it.
 */
export function StructureProposalView({ labels, ops, checked, onToggle }: { labels: Label[]; ops: Operation[]; checked: ReadonlySet<string>; onToggle(id: string): void }) {
  const t = useT(labelDesignTexts);
  const problems = useMemo(() => problemsOf(ops, checked, labels), [ops, checked, labels]);
  const groups = useMemo(() => previewCatalogue(labels, ops, checked), [labels, ops, checked]);
  const names = useMemo(() => new Map(labels.map((l) => [l.key, l.name])), [labels]);
  const nameOf = (key: string | null | undefined) => {
    if (!key) return t('topLevel');
    const created = ops.find((o) => o.type === 'create' && o.tempId === key);
    return names.get(key) ?? (created && created.type === 'create' ? created.name : key);
  };
  const describe = (op: Operation): string => {
    if (op.type === 'create') return t('opCreate', { name: op.name, parent: nameOf(op.parentKey) });
    if (op.type === 'merge') return t('opMerge', { source: nameOf(op.sourceKey), target: nameOf(op.targetKey) });
    const parts: string[] = [];
    if (op.name !== undefined) parts.push(t('opRename', { name: op.name }));
    if (op.parentKey !== undefined) parts.push(t('opMove', { parent: nameOf(op.parentKey) }));
    if (op.description !== undefined) parts.push(t('opDescribe'));
    return `${nameOf(op.key)}：${parts.join('；')}`;
  };
  return (
    <section className="structure-proposal" aria-label={t('proposal')}>
      <h3>{t('proposal')}</h3>
      <ul className="structure-ops">
        {ops.map((op) => {
          const problem = problems.get(op.id);
          return (
            <li key={op.id} className={problem ? 'op-problem' : undefined}>
              <label>
                <input type="checkbox" checked={checked.has(op.id)} onChange={() => onToggle(op.id)} />
                <span>{describe(op)}</span>
              </label>
              {op.reason && <span className="muted small">{op.reason}</span>}
              {problem && <span className="op-problem-text">{t(`problem.${problem}`)}</span>}
            </li>
          );
        })}
      </ul>
      <h3>{t('previewTitle')}</h3>
      <ul className="structure-preview">
        {groups.map((g) =>
          g.unchanged ? (
            <li key={g.top.key} className="muted">
              {g.top.name} {g.children.length > 0 && t('folded', { count: g.children.length })}
            </li>
          ) : (
            <li key={g.top.key}>
              <PreviewName e={g.top} />
              {g.children.length > 0 && (
                <ul>
                  {g.children.map((c) => (
                    <li key={c.key}>
                      <PreviewName e={c} />
                    </li>
                  ))}
                </ul>
              )}
            </li>
          ),
        )}
      </ul>
    </section>
  );
}

function PreviewName({ e }: { e: PreviewEntry }) {
  const t = useT(labelDesignTexts);
  return (
    <span>
      <span className={e.marks.includes('merged') ? 'preview-merged' : undefined}>{e.name}</span>
      {e.marks.map((m) => (
        <span key={m} className={`label-badge mark-${m}`}>
          {t(`mark.${m}`)}
        </span>
      ))}
      {e.mergedInto && <span className="muted"> → {e.mergedInto}</span>}
    </span>
  );
}
