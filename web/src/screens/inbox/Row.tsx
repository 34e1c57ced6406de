// One row of the inbox list: check box, unread dot, subject, time, the
// preview line, badges and run lines, label chips, the group toggle, the
// hint line, and the hover buttons with their menu (also on right click).

import { Check, CheckCircle2, Forward, Mail, MailOpen, MoreHorizontal, Paperclip, Reply, ReplyAll } from 'lucide-react';
import { MouseEvent, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useDismiss } from '../../widgets/dismiss';
import { actionForState, HandlingAction, MOVE_TARGETS } from './api';
import { CatalogueLabel, groupKey, groupSize, isSuggestion, Item } from './model';
import { hintLine, previewLine, progressLines, receivedText, runLine } from './rows';
import type { ScreenState } from './state';
import { useHostBase } from './apps/host';
import { collected, Pieces, Slot } from './apps/Slot';
import { splitChips } from './apps/slots';

export type Compose = 'reply' | 'replyAll' | 'forward';

/** The link that opens the e-mail with the composer over it. */
export function composePath(id: string, kind: Compose): string {
  return `/open/mail/${encodeURIComponent(id)}?compose=${kind}`;
}

function RowMenu({ s, item, at, onClose }: { s: ScreenState; item: Item; at: { x: number; y: number } | null; onClose: () => void }) {
  const { t } = s;
  const navigate = useNavigate();
  const box = useRef<HTMLDivElement>(null);
  useDismiss(true, box, onClose);
  const current = actionForState(item.handlingState);
  const run = (f: () => void) => () => {
    onClose();
    f();
  };
  return (
    <div ref={box} className="popover menu inbox-row-menu" role="menu" style={at ? { position: 'fixed', left: at.x, top: at.y } : undefined}>
      <button type="button" className="menu-item" role="menuitem" onClick={run(() => navigate(composePath(item.id, 'reply')))}>
        {t('reply')}
      </button>
      <button type="button" className="menu-item" role="menuitem" onClick={run(() => navigate(composePath(item.id, 'replyAll')))}>
        {t('replyAll')}
      </button>
      <button type="button" className="menu-item" role="menuitem" onClick={run(() => navigate(composePath(item.id, 'forward')))}>
        {t('forward')}
      </button>
      <div className="menu-heading">{t('moveTo')}</div>
      {MOVE_TARGETS.map((a: HandlingAction) => (
        <button key={a} type="button" className="menu-item" role="menuitem" disabled={a === current} onClick={run(() => void s.actions.moveOne(item.id, a))}>
          {t(`move.${a}`)}
        </button>
      ))}
      {s.canManage && (
        <button type="button" className="menu-item danger" role="menuitem" onClick={run(() => void s.actions.remove([item.id]))}>
          {t('delete')}
        </button>
      )}
    </div>
  );
}

export function Row({ s, item, related, labels }: { s: ScreenState; item: Item; related: boolean; labels: Map<string, CatalogueLabel> }) {
  const { t, lang } = s;
  const navigate = useNavigate();
  const [menu, setMenu] = useState<{ at: { x: number; y: number } | null } | null>(null);
  const checked = s.checked.includes(item.id);
  const selected = s.selectedId === item.id;
  const key = groupKey(item);
  const size = groupSize(item);
  const hint = hintLine(item, t, lang);
  const line = runLine(item, t, (s.answer?.meta.mailboxes.length ?? 0) > 1);
  const progress = progressLines(item, t);
  const level = item.workflow?.level ?? item.mailWorkflow?.level ?? null;
  const unclosed = item.workflow?.unclosedCount ?? 0;
  const canAct = s.canAct;
  const chips = splitChips(collected(useHostBase(), 'rowChips', item));
  const stop = (e: MouseEvent) => e.stopPropagation();

  return (
    <div
      className={`inbox-row${selected ? ' selected' : ''}${item.isRead ? '' : ' unread'}${related ? ' related' : ''}${checked ? ' checked' : ''}`}
      data-id={item.id}
      role="option"
      aria-selected={selected}
      onClick={() => s.select(item.id)}
      onContextMenu={(e) => {
        if (!canAct) return;
        e.preventDefault();
        setMenu({ at: { x: e.clientX, y: e.clientY } });
      }}
    >
      <div className="inbox-row-lead">
        {canAct && !related && (
          <input
            type="checkbox"
            className="inbox-check-box"
            aria-label={t('check')}
            checked={checked}
            onClick={(e) => {
              // Not cancelled: a cancelled click puts the box back as it was
              // after the new state has been drawn, leaving it unticked.
              e.stopPropagation();
              s.check(item.id, e.shiftKey);
            }}
            onChange={() => {}}
          />
        )}
        <span className={item.isRead ? 'inbox-dot read' : 'inbox-dot'} aria-label={item.isRead ? undefined : t('row.unread')} />
      </div>
      <div className="inbox-row-main">
        <div className="inbox-row-top">
          <span className="inbox-subject ellipsis">{item.subject || t('noSubject')}</span>
          {item.hasAttachments && <Paperclip size={13} className="muted" aria-label={t('row.attachment')} />}
          <span className="inbox-time muted small">{receivedText(item.receivedAt, new Date(), lang)}</span>
        </div>
        <div className="inbox-preview">{previewLine(item, t, related)}</div>
        <div className="inbox-row-meta small">
          {level && <span className={`inbox-level level-${level}`}>{level}</span>}
          {!item.ai.summary && <span className="inbox-sender ellipsis">{item.senderName || item.senderAddress}</span>}
          {line && <span className="muted ellipsis">{line}</span>}
          {item.workflow?.forcedByGuard && item.workflow.forceReason && <span className="inbox-forced">{t('row.forced', { reason: item.workflow.forceReason })}</span>}
          <Pieces list={chips.before} item={item} />
          {item.labels.map((k) => (
            <span key={k} className="inbox-label-chip" data-color={labels.get(k)?.color ?? ''}>
              {labels.get(k)?.name ?? k}
            </span>
          ))}
          <Pieces list={chips.after} item={item} />
          <Slot name="rowBadges" item={item} />
          {!related && key && size > 1 && (
            <button
              type="button"
              className="inbox-group-toggle"
              aria-expanded={s.expanded.has(key)}
              onClick={(e) => {
                stop(e);
                s.toggleGroup(key);
              }}
            >
              {t('row.group', { n: size })}
              {unclosed > 0 && t('row.unclosed', { n: unclosed })}
            </button>
          )}
        </div>
        {progress && (
          <div className="inbox-progress small muted">
            <div>{progress[0]}</div>
            <div>{progress[1]}</div>
          </div>
        )}
        <Slot name="rowHint" item={item} />
        {hint && (
          <div className="inbox-hint small">
            <span>{hint.text}</span>
            {hint.confirm && canAct && (
              <button
                type="button"
                className="link-button"
                onClick={(e) => {
                  stop(e);
                  void s.actions.confirmOne(item.id);
                }}
              >
                {t('confirmNoAction')}
              </button>
            )}
          </div>
        )}
      </div>
      {canAct && (
        <div className="inbox-row-tools" onClick={stop}>
          <button type="button" className="icon-button" title={t('reply')} aria-label={t('reply')} onClick={() => navigate(composePath(item.id, 'reply'))}>
            <Reply size={15} />
          </button>
          <button type="button" className="icon-button" title={t('replyAll')} aria-label={t('replyAll')} onClick={() => navigate(composePath(item.id, 'replyAll'))}>
            <ReplyAll size={15} />
          </button>
          <button type="button" className="icon-button" title={t('forward')} aria-label={t('forward')} onClick={() => navigate(composePath(item.id, 'forward'))}>
            <Forward size={15} />
          </button>
          {isSuggestion(item) && (
            <button type="button" className="icon-button" title={t('confirmNoAction')} aria-label={t('confirmNoAction')} onClick={() => void s.actions.confirmOne(item.id)}>
              <Check size={15} />
            </button>
          )}
          {item.handlingState !== 'done' && (
            <button type="button" className="icon-button" title={t('done')} aria-label={t('done')} onClick={() => void s.actions.moveOne(item.id, 'done')}>
              <CheckCircle2 size={15} />
            </button>
          )}
          <button
            type="button"
            className="icon-button"
            title={item.isRead ? t('markUnread') : t('markRead')}
            aria-label={item.isRead ? t('markUnread') : t('markRead')}
            onClick={() => void s.setRead(item.id, !item.isRead)}
          >
            {item.isRead ? <Mail size={15} /> : <MailOpen size={15} />}
          </button>
          <div className="popover-anchor">
            <button type="button" className="icon-button" title={t('more')} aria-label={t('more')} aria-haspopup="menu" onClick={() => setMenu(menu ? null : { at: null })}>
              <MoreHorizontal size={15} />
            </button>
            {menu && !menu.at && <RowMenu s={s} item={item} at={null} onClose={() => setMenu(null)} />}
          </div>
        </div>
      )}
      {menu?.at && (
        <div onClick={stop}>
          <RowMenu s={s} item={item} at={menu.at} onClose={() => setMenu(null)} />
        </div>
      )}
    </div>
  );
}
