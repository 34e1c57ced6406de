// The reader's workflow card: the mail-workflow run of the e-mail with its
// owner, and, when it has a deadline, its tier, deadline, reminders and
// escalation; then the assignment status.

import { useT } from '../../../frame/i18n';
import type { Lang } from '../../../frame/lang';
import { handlingTexts } from '../../../texts/handling';
import { dateTimeText } from '../../inbox/rows';
import type { DetailWorkflow } from '../detail';
import type { HT } from './model';

/** The assignment status line of a run. */
export function assignmentStatus(w: DetailWorkflow, t: HT): string {
  if (w.runType === 'urgent_notice') return t('wf.noticeOnly');
  if (w.status === 'done') return t('wf.done');
  if (w.status === 'cancelled') return t('wf.cancelled');
  return t('wf.pending');
}

export function WorkflowCard({ workflow: w, lang }: { workflow: DetailWorkflow; lang: Lang }) {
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
        <dd>{w.assignee?.name || '—'}</dd>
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
