// The batch bar, shown while e-mails are checked: close (also Escape), the
// count, select or deselect all (the first 100 listed), done, move, and
// delete for managers.

import { X } from 'lucide-react';
import { useRef, useState } from 'react';
import { useDismiss } from '../../widgets/dismiss';
import { toast } from './actions';
import { MOVE_TARGETS } from './api';
import { CHECK_LIMIT } from './selection';
import type { ScreenState } from './state';

export function BatchBar({ s }: { s: ScreenState }) {
  const { t, checked, items } = s;
  const [moveOpen, setMoveOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useDismiss(moveOpen, box, () => setMoveOpen(false));
  const checkable = items.map((i) => i.id).slice(0, CHECK_LIMIT);
  const allChecked = checkable.every((id) => checked.includes(id));
  const ids = [...checked];
  return (
    <div className="inbox-bar inbox-batch" role="toolbar" aria-label={t('batch.selected', { n: checked.length })}>
      <button type="button" className="icon-button" aria-label={t('batch.close')} onClick={() => s.setChecked([])}>
        <X size={15} />
      </button>
      <span className="inbox-bar-text">{t('batch.selected', { n: checked.length })}</span>
      <button
        type="button"
        className="link-button"
        onClick={() => {
          if (allChecked) return s.setChecked([]);
          s.setChecked(checkable);
          if (items.length > CHECK_LIMIT) toast(t('checkLimit', { n: CHECK_LIMIT }), 'warning');
        }}
      >
        {allChecked ? t('batch.deselectAll') : t('batch.selectAll')}
      </button>
      <span className="inbox-bar-spacer" />
      <button type="button" className="button small primary" onClick={() => void s.actions.batch(ids, 'done')}>
        {t('batch.done')}
      </button>
      <div className="popover-anchor" ref={box}>
        <button type="button" className="button small" aria-haspopup="menu" aria-expanded={moveOpen} onClick={() => setMoveOpen((v) => !v)}>
          {t('batch.move')}
        </button>
        {moveOpen && (
          <div className="popover menu" role="menu">
            {MOVE_TARGETS.map((a) => (
              <button
                key={a}
                type="button"
                className="menu-item"
                role="menuitem"
                onClick={() => {
                  setMoveOpen(false);
                  void s.actions.batch(ids, a, {}, 'move');
                }}
              >
                {t(`move.${a}`)}
              </button>
            ))}
          </div>
        )}
      </div>
      {s.canManage && (
        <button type="button" className="button small danger" disabled={s.actions.busy} onClick={() => void s.actions.remove(ids)}>
          {t('batch.delete')}
        </button>
      )}
    </div>
  );
}
