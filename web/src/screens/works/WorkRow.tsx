// One row of the works list: title, next step, when it is due, where it
// came from, its e-mails and, in team spaces, its owner and level; the
// quick close and the claim or assign of the owner beside it.

import { Check, Mail } from 'lucide-react';
import { useT } from '../../frame/i18n';
import { worksTexts } from '../../texts/works';
import { Action, closeAction, closeLabel, closeNote, mayAssign, mayChange, mayClaim, Viewer } from './actions';
import { dueOf, dueSoon, dueState, dueText } from './due';
import { Work } from './model';
import { Level, Member } from './team';
import { isMenuKey, MenuAt, menuAtElement } from './RowMenu';

import type { WT } from './wt';
export type { WT } from './wt';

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
  const at = dueOf(work);
  const state = dueState(at, now);
  const label = dueText(state, dueTexts(t));
  if (!label) return null;
  const tone = state.kind === 'overdue' ? 'overdue' : dueSoon(at, now) ? 'soon' : '';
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

/**
 * The level of a team work under the team's name for it ("P1" when the names
 * are not read); a name the team left at the server's default reads in the
 * page's language.
 */
export function LevelTag({ level, levels }: { level: string | null; levels: Record<string, Level> }) {
  const t = useT(worksTexts);
  if (!level) return null;
  const named = levels[level];
  const key = `level.${level}` as const;
  const fixed = key in worksTexts.zh ? (key as 'level.P0') : null;
  const name = fixed && named?.name === worksTexts.zh[fixed] ? t(fixed) : (named?.name ?? level);
  return (
    <span className={`work-level level-${level}${named?.color ? ' color-' + named.color : ''}`} title={level}>
      {name}
    </span>
  );
}

/** "认领" for an open work nobody owns; the manager's member menu ("指派" / "改派"). */
export function OwnerActions(props: { work: Work; viewer: Viewer; members: Member[]; busy: boolean; onOwner: (ownerId: string, claim: boolean) => void; t: WT }) {
  const { work, viewer, t } = props;
  const claim = mayClaim(work, viewer) && !viewer.manager;
  const assign = mayAssign(work, viewer) && props.members.length > 0;
  if (!claim && !assign) return null;
  if (claim) {
    return (
      <button type="button" className="button small" disabled={props.busy} onClick={() => props.onOwner(viewer.myId!, true)}>
        {t('claim')}
      </button>
    );
  }
  return (
    <label className="work-assign small">
      <span>{work.ownerId ? t('reassign') : t('assign')}</span>
      <select
        value=""
        disabled={props.busy}
        aria-label={work.ownerId ? t('reassign') : t('assign')}
        onChange={(e) => e.target.value && props.onOwner(e.target.value, e.target.value === viewer.myId)}
      >
        <option value="">{t('chooseOwner')}</option>
        {props.members.map((m) => (
          <option key={m.id} value={m.id} disabled={m.id === work.ownerId}>
            {m.me ? `${m.name} · ${t('ownerMeName')}` : m.name}
          </option>
        ))}
      </select>
    </label>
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
  viewer?: Viewer;
  members?: Member[];
  levels?: Record<string, Level>;
  busy?: boolean;
  onChange?: (id: string, action: Action, note?: string) => void;
  onOwner?: (id: string, ownerId: string, claim: boolean) => void;
  /** The check box of the todo list: whether the row is selected, and its click (with Shift or not). */
  selected?: boolean;
  onSelect?: (shift: boolean) => void;
  /** The row's context menu asked for (right click or the menu key), with where to show it. */
  onMenu?: (at: MenuAt) => void;
}) {
  const { work, t, viewer } = props;
  const canClose = !!viewer && !!props.onChange && work.status === 'todo' && mayChange(work, viewer);
  return (
    <li
      className={`work-row${props.open ? ' open' : ''}${props.cursor ? ' cursor' : ''}${props.busy ? ' busy' : ''}${props.selected ? ' selected' : ''}`}
      data-work-id={work.id}
      aria-current={props.open ? 'true' : undefined}
      aria-busy={props.busy || undefined}
      data-selected={props.selected ? 'true' : undefined}
      onContextMenu={
        props.onMenu &&
        ((e) => {
          e.preventDefault();
          props.onMenu!({ x: e.clientX, y: e.clientY });
        })
      }
    >
      {props.onSelect && (
        <input
          type="checkbox"
          className="work-row-check"
          checked={!!props.selected}
          aria-label={t('selectWork')}
          onClick={(e) => props.onSelect!(e.shiftKey)}
          onChange={() => undefined}
        />
      )}
      <button
        type="button"
        className="work-row-main"
        aria-haspopup={props.onMenu ? 'menu' : undefined}
        onClick={props.onOpen}
        onKeyDown={
          props.onMenu &&
          ((e) => {
            if (!isMenuKey(e)) return;
            e.preventDefault();
            props.onMenu!(menuAtElement(e.currentTarget));
          })
        }
      >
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
          {props.team && <LevelTag level={work.level} levels={props.levels ?? {}} />}
        </span>
      </button>
      {(canClose || (props.team && viewer && props.onOwner)) && (
        <span className="work-row-actions">
          {props.team && viewer && props.onOwner && (
            <OwnerActions work={work} viewer={viewer} members={props.members ?? []} busy={!!props.busy} onOwner={(o, c) => props.onOwner!(work.id, o, c)} t={t} />
          )}
          {canClose && (
            <button
              type="button"
              className="icon-button"
              disabled={props.busy}
              title={closeLabel(work, t)}
              aria-label={closeLabel(work, t)}
              onClick={() => props.onChange!(work.id, closeAction(work), closeNote(work))}
            >
              <Check size={15} />
            </button>
          )}
        </span>
      )}
    </li>
  );
}
