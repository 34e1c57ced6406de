// When a work is due, as the rows and the drawer say it: no date, overdue by
// whole calendar days, today, tomorrow, a weekday within six days, or a later
// date (with its year only when that differs from this year), all in local
// time; "soon" marks works due within the next three days.

import { fill } from '../../frame/i18n';

export const SOON_MS = 259_200_000;
export const DUE_CLOCK_MS = 60_000;

export type DueState =
  | { kind: 'none' }
  | { kind: 'overdue'; days: number }
  | { kind: 'today' }
  | { kind: 'tomorrow' }
  | { kind: 'weekday'; weekday: number }
  | { kind: 'later'; year: number | null; month: number; day: number };

const DAY_MS = 86_400_000;

/** Whole calendar days from a's local day to b's local day. */
function dayDiff(a: Date, b: Date): number {
  const da = Date.UTC(a.getFullYear(), a.getMonth(), a.getDate());
  const db = Date.UTC(b.getFullYear(), b.getMonth(), b.getDate());
  return Math.round((db - da) / DAY_MS);
}

export function dueState(dueAt: string | null | undefined, now: Date): DueState {
  if (!dueAt) return { kind: 'none' };
  const ms = Date.parse(dueAt);
  if (Number.isNaN(ms)) return { kind: 'none' };
  const due = new Date(ms);
  const ahead = dayDiff(now, due);
  if (ms < now.getTime()) return { kind: 'overdue', days: Math.max(0, -ahead) };
  if (ahead === 0) return { kind: 'today' };
  if (ahead === 1) return { kind: 'tomorrow' };
  if (ahead <= 6) return { kind: 'weekday', weekday: due.getDay() };
  return {
    kind: 'later',
    year: due.getFullYear() === now.getFullYear() ? null : due.getFullYear(),
    month: due.getMonth() + 1,
    day: due.getDate(),
  };
}

/** When a work is due: the server's time, else the end of the local day its presenter read. */
export function dueOf(work: { dueAt: string | null; dueDate: string | null }): string | null {
  return work.dueAt ?? (work.dueDate ? work.dueDate + 'T23:59:59' : null);
}

/** Due within three days from now (overdue works are not "soon"). */
export function dueSoon(dueAt: string | null | undefined, now: Date): boolean {
  if (!dueAt) return false;
  const ms = Date.parse(dueAt);
  return !Number.isNaN(ms) && ms >= now.getTime() && ms - now.getTime() <= SOON_MS;
}

export interface DueTexts {
  overdue: string;
  overdueDays: string;
  today: string;
  tomorrow: string;
  weekday: string;
  date: string;
  dateYear: string;
  weekdays: string;
  months: string;
}

/** The text of a due state; null for "none". */
export function dueText(s: DueState, t: DueTexts): string | null {
  switch (s.kind) {
    case 'none':
      return null;
    case 'overdue':
      return s.days === 0 ? t.overdue : fill(t.overdueDays, { n: s.days });
    case 'today':
      return t.today;
    case 'tomorrow':
      return t.tomorrow;
    case 'weekday':
      return fill(t.weekday, { day: t.weekdays.split(',')[s.weekday] });
    case 'later': {
      const month = t.months.split(',')[s.month - 1];
      return fill(s.year === null ? t.date : t.dateYear, { month, day: s.day, year: s.year ?? '' });
    }
  }
}
