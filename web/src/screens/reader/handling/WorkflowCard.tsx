// The reader's workflow card: the mail-workflow run of the e-mail with its
// owner, and, when it has a deadline, its tier, deadline, reminders and
// escalation; then the assignment status. While the assignment is pending, a
// team manager or the run's owner hands it to another assignable member here.

import { useEffect, useState } from 'react';
import { useT } from '../../../frame/i18n';
import type { Lang } from '../../../frame/lang';
import { handlingTexts } from '../../../texts/handling';
import { showToast } from '../../../widgets/toast';
import { errorOf, getJson, postJson } from '../../inbox/api';
import { dateTimeText } from '../../inbox/rows';
import { readMembers } from '../../works/team';
import type { DetailWorkflow } from '../detail';
import type { HT } from './model';

/** Whether the owner can be changed here: a pending assignment, by a team manager or its owner. */
export function ownerChangeable(w: DetailWorkflow, manager: boolean, owner: boolean): boolean {
  return w.runType === 'assignment' && w.status === 'pending' && !!w.workflowId && (manager || owner);
}

function OwnerSelect({ w, onChanged }: { w: DetailWorkflow; onChanged: () => void }) {
  const t = useT(handlingTexts) as HT;
  const [members, setMembers] = useState<{ id: string; name: string }[] | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    void getJson('/api/works/assignees').then((a) => {
      if (live) setMembers(a.ok ? readMembers(a.body) : []);
    });
    return () => {
      live = false;
    };
  }, []);
  const current = w.assignee?.id ?? '';
  const options = members ?? [];
  const shown = current && !options.some((m) => m.id === current) ? [{ id: current, name: w.assignee?.name ?? '' }, ...options] : options;
  const change = async (id: string) => {
    if (!id || id === current || !w.workflowId) return;
    setBusy(true);
    const a = await postJson(`/api/mail-workflows/${encodeURIComponent(w.workflowId)}/reassign`, { runId: w.runId, assigneeProfileId: id, renotify: true });
    setBusy(false);
    if (!a.ok) return void showToast({ message: errorOf(a, t('actionFailed')), tone: 'error' });
    showToast({ message: t('updated'), tone: 'success' });
    onChanged();
  };
  return (
    <select
      className="input workflow-owner"
      aria-label={t('wf.owner')}
      value={current}
      disabled={busy || members === null}
      onChange={(e) => void change(e.target.value)}
    >
      {!current && <option value="">—</option>}
      {shown.map((m) => (
        <option key={m.id} value={m.id}>
          {m.name || m.id}
        </option>
      ))}
    </select>
  );
}

/** The assignment status line of a run. */
export function assignmentStatus(w: DetailWorkflow, t: HT): string {
  if (w.runType === 'urgent_notice') return t('wf.noticeOnly');
  if (w.status === 'done') return t('wf.done');
  if (w.status === 'cancelled') return t('wf.cancelled');
  return t('wf.pending');
}

export function WorkflowCard({
  workflow: w,
  lang,
  canChangeOwner = false,
  onChanged,
}: {
  workflow: DetailWorkflow;
  lang: Lang;
  canChangeOwner?: boolean;
  onChanged?: () => void;
}) {
  const t = useT(handlingTexts) as HT;
  const overdue = typeof w.overdueMs === 'number' && w.overdueMs > 0;
  return (
    <section className="handling-card workflow-card" aria-label={t('wf.title')}>
      <h3 className="handling-card-title">
        {t('wf.title')}
        {w.name && <span className="muted"> · {w.name}</span>}
      </h3>
      <dl className="handling-facts">
        <dt>{t('wf.owner')}</dt>
        <dd>{canChangeOwner ? <OwnerSelect w={w} onChanged={() => onChanged?.()} /> : w.assignee?.name || '—'}</dd>
        {w.deadlineAt && (
          <>
            <dt>{t('wf.tier')}</dt>
            <dd>{w.level || 'P2'}</dd>
            <dt>{t('wf.deadline')}</dt>
            <dd className={overdue ? 'handling-overdue' : undefined}>{dateTimeText(w.deadlineAt, lang)}</dd>
            <dt>{t('wf.nudges')}</dt>
            <dd>{w.nudgeCount ?? 0}</dd>
            <dt>{t('wf.escalation')}</dt>
            <dd>{w.groupEscalatedAt ? t('wf.escalated') : t('wf.notEscalated')}</dd>
          </>
        )}
        <dt>{t('wf.status')}</dt>
        <dd>{assignmentStatus(w, t)}</dd>
      </dl>
    </section>
  );
}
