import { describe, expect, it } from 'vitest';
import { worksTexts } from '../../texts/works';
import { dueSoon, dueState, dueText } from './due';

const zh = worksTexts.zh;
const texts = {
  overdue: zh['due.overdue'],
  overdueDays: zh['due.overdueDays'],
  today: zh['due.today'],
  tomorrow: zh['due.tomorrow'],
  weekday: zh['due.weekday'],
  date: zh['due.date'],
  dateYear: zh['due.dateYear'],
  weekdays: zh['due.weekdays'],
  months: zh['due.months'],
};
// Local times, so that the cases hold in any time zone.
const at = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min);
const iso = (d: Date) => d.toISOString();

describe('when a work is due', () => {
  // Wednesday 2026-12-16
  it.each([
    ['due today 23:00 seen at 22:00', at(2026, 12, 16, 23), at(2026, 12, 16, 22), '今天到期'],
    ['due today 23:00 seen at 23:30', at(2026, 12, 16, 23), at(2026, 12, 16, 23, 30), '已逾期'],
    ['due yesterday evening', at(2026, 12, 15, 23), at(2026, 12, 16, 8), '已逾期 1 天'],
    ['due three days ago', at(2026, 12, 13, 9), at(2026, 12, 16, 8), '已逾期 3 天'],
    ['due tomorrow just after midnight', at(2026, 12, 17, 0, 5), at(2026, 12, 16, 23, 50), '明天到期'],
    ['due on Monday', at(2026, 12, 21, 9), at(2026, 12, 16, 8), '周一到期'],
    ['due in a week', at(2026, 12, 23, 9), at(2026, 12, 16, 8), '12月23日到期'],
    ['due next year', at(2027, 1, 4, 9), at(2026, 12, 16, 8), '2027年1月4日到期'],
  ])('%s', (_name, due, now, text) => {
    expect(dueText(dueState(iso(due), now), texts)).toBe(text);
  });

  it('has no text without a usable date', () => {
    expect(dueText(dueState(null, new Date()), texts)).toBeNull();
    expect(dueText(dueState('next week', new Date()), texts)).toBeNull();
  });

  it('says "soon" up to three days ahead, not for overdue works', () => {
    const now = at(2026, 12, 16, 8);
    expect(dueSoon(iso(new Date(now.getTime() + 259_200_000)), now)).toBe(true);
    expect(dueSoon(iso(new Date(now.getTime() + 259_200_001)), now)).toBe(false);
    expect(dueSoon(iso(new Date(now.getTime() - 1)), now)).toBe(false);
  });
});
