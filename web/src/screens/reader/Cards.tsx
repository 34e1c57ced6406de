// The cards of the reader that handle the e-mail: the AI handling card, the
// workflow card and the classification card with the labels editor.

import { useLang } from '../../frame/i18n';
import { useShellContext } from '../../layout/context';
import type { HandlingAction } from '../inbox/api';
import { isSuggestion } from '../inbox/model';
import type { EmailDetail } from './detail';
import { HandlingCard } from './handling/HandlingCard';
import { ownerChangeable, WorkflowCard } from './handling/WorkflowCard';
import { LabelsCard } from './labels/LabelsCard';
import { groupOf, runOf } from './move';
import { Slot } from '../inbox/apps/Slot';
import { feedbackAvailable, feedbackOffer } from '../feedback/open';
import { CorrectionButton } from '../feedback/CorrectionDialog';

export interface ReaderCardsProps {
  detail: EmailDetail;
  /** Whether the user may create labels and manage the team's handling. */
  canManage: boolean;
  /** The e-mail changed here; `next` is what is already known of its new detail. */
  onChanged(next?: Partial<EmailDetail>): void;
  /** The e-mail left the current tab (done, triage, no action). */
  onMoved(): void;
  /** A state request of the handling card went through with this notice. */
  onActed(action: HandlingAction, notice: string): void;
  /** The space's members, for a new assignment rule's owner. */
  members?: { id: string; name: string; assignable: boolean }[];
}

export function ReaderCards({ detail: d, canManage, onChanged, onMoved, onActed, members = [] }: ReaderCardsProps) {
  const { lang } = useLang();
  const ctx = useShellContext();
  const item = d.item;
  const mw = item.mailWorkflow;
  const run = runOf(d);
  const pendingAssignment = mw && mw.runType === 'assignment' && mw.status === 'pending' ? mw : null;
  return (
    <>
      <Slot name="detailActions" item={item} className="reader-app-actions" />
      {feedbackAvailable(ctx.enabledAppIds, d.permissions.canAct) && (
        <CorrectionButton
          key={item.id}
          emailId={item.id}
          labels={item.labels}
          flowName={mw?.name ?? null}
          manager={canManage}
          members={members}
          onLabels={(labels) => onChanged({ item: { ...item, labels } })}
          onReported={() => onChanged()}
        />
      )}
      <Slot name="detailClassification" item={item} />
      {d.permissions.canAct && (
        <HandlingCard
          emailId={item.id}
          input={{
            state: item.handlingState,
            run,
            suggestsNoAction: isSuggestion(item),
            isOwner: d.permissions.isOwner,
            isManager: canManage,
            merged: item.isMergedEmail || !!mw?.isMerged,
            teamSpace: ctx.spaceKind !== 'personal',
            firstLabel: item.labels[0] ?? null,
            senderAddress: item.senderAddress,
          }}
          stateReason={item.stateReason}
          personal={ctx.spaceKind === 'personal'}
          group={groupOf(d)}
          assignment={pendingAssignment ? { assignee: pendingAssignment.assignee?.name ?? '', workflow: pendingAssignment.name ?? '' } : null}
          onActed={onActed}
          onRuleDone={(marked) => (marked ? onMoved() : onChanged())}
        />
      )}
      <LabelsCard
        emailId={item.id}
        labels={item.labels}
        canEdit={d.permissions.canAct}
        canManage={canManage}
        onSaved={(labels) => onChanged({ item: { ...item, labels } })}
        offer={
          feedbackAvailable(ctx.enabledAppIds, d.permissions.canAct)
            ? (from, to) => feedbackOffer(lang, { emailId: item.id, intent: { kind: 'label', from, to }, onDone: () => onChanged() })
            : undefined
        }
      />
      <Slot name="detailCards" item={item} />
      {mw && (
        <WorkflowCard
          workflow={mw}
          lang={lang}
          canChangeOwner={ownerChangeable(mw, canManage, d.permissions.isOwner)}
          onChanged={() => onChanged()}
        />
      )}
    </>
  );
}
