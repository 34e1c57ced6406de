// One row of the works list: title, next step, when it is due, where it
// came from, its e-mails and, in team spaces, its owner and level.

import { Mail } from 'lucide-react';
import type { T } from '../../frame/i18n';
import { worksTexts } from '../../texts/works';
import { dueSoon, dueState, dueText } from './due';
import { Work } from './model';

export type WT = T<keyof typeof worksTexts.zh>;

export function dueTexts(t: WT) {
  return {
    overdue: t('due.overdue'),
    overdueDays: t('due.overdueDays'),
    today: t('due.today'),
    tomorrow: t('due.tomorrow'),
    weekday: t('due.weekday'),
    date: t('due.date'),
    dateYear: t('due.dateYear'),
    weekdays: t('due.weekdays'),
    months: t('due.months'),
  };
}

export function DueBadge({ work, now, t }: { work: Work; now: Date; t: WT }) {
  const state = dueState(work.dueAt, now);
  const label = dueText(state, dueTexts(t));
  if (!label) return null;
  const tone = state.kind === 'overdue' ? 'overdue' : dueSoon(work.dueAt, now) ? 'soon' : '';
  return <span className={`work-due ${tone}`}>{label}</span>;
}

export function OwnerText({ work, myId, t }: { work: Work; myId: string | null; t: WT }) {
  if (!work.ownerId) return <span className="work-owner unassigned">{t('unassigned')}</span>;
  const name = work.ownerId === myId ? t('ownerMeName') : (work.ownerName ?? '');
  return (
    <span className="work-owner">
      {t('ownerLabel')}
      {name}
    </span>
  );
}

export function WorkRow(props: {
  work: Work;
  now: Date;
  open: boolean;
  cursor: boolean;
  team: boolean;
  myId: string | null;
  onOpen: () => void;
  t: WT;
}) {
  const { work, t } = props;
  return (
    <li
      className={`work-row${props.open ? ' open' : ''}${props.cursor ? ' cursor' : ''}`}
      data-work-id={work.id}
      aria-current={props.open ? 'true' : undefined}
    >
      <button type="button" className="work-row-main" onClick={props.onOpen}>
        <span className="work-row-title">{work.title || '—'}</span>
        {work.nextStep && <span className="work-row-next muted ellipsis">{work.nextStep}</span>}
        {work.summary && <span className="work-row-summary muted small ellipsis">{work.summary}</span>}
        <span className="work-row-meta small">
          <DueBadge work={work} now={props.now} t={t} />
          {work.appName && <span className="work-app">{work.appName}</span>}
          {work.suggestClose && <span className="work-suggest">{t('suggestClose')}</span>}
          {work.emailCount > 0 && (
            <span className="muted">
              <Mail size={12} aria-hidden="true" /> {t('emails', { n: work.emailCount })}
            </span>
          )}
          {props.team && <OwnerText work={work} myId={props.myId} t={t} />}
          {props.team && work.level && <span className={`work-level level-${work.level}`}>{work.level}</span>}
        </span>
      </button>
    </li>
  );
}
