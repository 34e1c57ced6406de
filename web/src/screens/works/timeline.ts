// The drawer's timeline lines: one text per work event, by its kind and
// detail (reminders say how far the due date is), and the event's note.

import type { WT } from './WorkRow';
import type { WorkEvent } from './model';

const str = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

function changesText(changes: unknown, sep: string): string {
  if (!Array.isArray(changes)) return '';
  return changes
    .flatMap((c) => {
      if (!c || typeof c !== 'object') return [];
      const o = c as Record<string, unknown>;
      const field = str(o.label) || str(o.field);
      if (!field) return [];
      const from = str(o.from);
      const to = str(o.to);
      return [from || to ? `${field} ${from || '—'} → ${to || '—'}` : field];
    })
    .join(sep);
}

/** The line of one event. Reminders carry the days before the due date ("daysBefore"; negative when late). */
export function eventText(ev: WorkEvent, t: WT, listSep: string): string {
  const d = ev.detail;
  switch (ev.kind) {
    case 'created':
    case 'email_added':
    case 'email_removed':
    case 'closed':
    case 'reopened':
    case 'assigned':
      return t(`event.${ev.kind}`);
    case 'moved': {
      const name = str(d.toAppName) || str(d.toAppId);
      return name ? t('event.movedTo', { e: name }) : t('event.movedOwn');
    }
    case 'fields_changed':
      return t('event.fields_changed', { e: changesText(d.changes, listSep) });
    case 'reminded': {
      const n = typeof d.daysBefore === 'number' && Number.isInteger(d.daysBefore) ? d.daysBefore : null;
      if (n === null) return t('event.other');
      if (n === 0) return t('event.remindToday');
      return n < 0 ? t('event.remindLate', { n: -n }) : t('event.remindAhead', { n });
    }
    default:
      return t('event.other');
  }
}

/** The note an event carries (a close or reopen note), or null. */
export function eventNote(ev: WorkEvent): string | null {
  const n = ev.detail.note;
  return typeof n === 'string' && n.trim() ? n.trim() : null;
}
