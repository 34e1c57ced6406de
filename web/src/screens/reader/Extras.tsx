// The reader's lists under the e-mail: the other e-mails of its conversation
// or matter, and its activity (system actions hidden unless asked for).

import { ChevronDown, ChevronRight } from 'lucide-react';
import { useState } from 'react';
import type { Lang } from '../../frame/lang';
import { dateTimeText } from '../inbox/rows';
import type { EmailDetail } from './detail';
import { isConversation, isPrimary, relatedList } from './related';
import type { RT } from './move';

export function Related({ d, t, lang, onSelect }: { d: EmailDetail; t: RT; lang: Lang; onSelect(id: string): void }) {
  const rows = relatedList(d);
  if (rows.length < 2) return null;
  const conversation = isConversation(d);
  return (
    <section className="reader-related">
      <h3 className="reader-section-title">{t(conversation ? 'related.conversation' : 'related.matter', { e: rows.length })}</h3>
      <ul>
        {rows.map((r) => (
          <li key={r.id}>
            <button
              type="button"
              className={`reader-related-row${r.id === d.item.id ? ' current' : ''}`}
              aria-current={r.id === d.item.id ? 'true' : undefined}
              onClick={() => r.id !== d.item.id && onSelect(r.id)}
            >
              <span className="reader-related-time muted">{dateTimeText(r.receivedAt, lang)}</span>
              <span className="reader-related-subject">
                {isPrimary(r) && <span className="reader-primary">{t('primary')}</span>}
                {r.subject || t('noSubject')}
              </span>
              <span className="reader-related-sender muted">{r.senderName || r.senderAddress || ''}</span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

const KINDS = new Set(['event', 'action', 'node', 'state', 'comment']);

export function Activity({ d, t, lang }: { d: EmailDetail; t: RT; lang: Lang }) {
  const [open, setOpen] = useState(false);
  const [system, setSystem] = useState(false);
  const entries = d.timeline.filter((e) => KINDS.has(e.kind));
  const systemCount = entries.filter((e) => e.kind === 'action').length;
  const shown = system ? entries : entries.filter((e) => e.kind !== 'action');
  return (
    <section className="reader-activity">
      <button type="button" className="reader-section-toggle" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        {t('activity', { e: entries.length })}
      </button>
      {open && (
        <>
          {systemCount > 0 && (
            <label className="reader-activity-system">
              <input type="checkbox" checked={system} onChange={(e) => setSystem(e.target.checked)} />
              {t('showSystem', { e: systemCount })}
            </label>
          )}
          <ol className="reader-activity-list">
            {shown.map((e) => (
              <li key={e.id} className={`reader-activity-entry kind-${e.kind}`}>
                <div className="reader-activity-title">{e.title}</div>
                <div className="reader-activity-meta muted">
                  {e.actor}
                  {e.actor && e.at ? ' · ' : ''}
                  {dateTimeText(e.at, lang)}
                </div>
                {e.detail && <div className="reader-activity-detail">{e.detail}</div>}
              </li>
            ))}
          </ol>
        </>
      )}
    </section>
  );
}
