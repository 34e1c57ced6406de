// The kit's work rules that need no server: reminder planning and its
// comparison (the kit twin's own differences), the status transition
// table, the close note, the follow step and the job back-off.
import { beforeEach, describe, expect, it } from 'vitest';
import { compareReminders, planReminders } from '../src/works/reminders';
import { closeNote, transition } from '../src/works/status';
import { followStep } from '../src/entries/follow-email';
import { backoffSeconds } from '../src/entries/run-claimed-job';
import { endOfDay, levelOf } from '../src/works/claim';

// The host's "tz" operation, answered from node's own zone data.
function tz(zone: string, at: number): number[] {
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone: zone,
    hourCycle: 'h23',
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
  }).formatToParts(new Date(at));
  const get = (t: string) => Number(parts.find((p) => p.type === t)!.value);
  return [get('year'), get('month'), get('day'), get('hour'), get('minute'), get('second')];
}

beforeEach(() => {
  (globalThis as any).__host = (op: string, json: string) => {
    const args = JSON.parse(json);
    if (op === 'tz') return JSON.stringify({ ok: tz(args.zone, args.at) });
    return JSON.stringify({ error: { message: 'no ' + op, code: null, status: 400 } });
  };
});

const iso = (ms: number) => new Date(ms).toISOString();

describe('planReminders', () => {
  it('plans on the local due date at the hour, earliest first', () => {
    const plans = planReminders('W', Date.parse('2026-03-10T16:30:00Z'), 'Asia/Shanghai', 9, [1, 0], 0);
    expect(plans.map((p) => [p.key, iso(p.remindAt)])).toEqual([
      ['work:W:2026-03-11:1', '2026-03-10T01:00:00.000Z'],
      ['work:W:2026-03-11:0', '2026-03-11T01:00:00.000Z'],
    ]);
  });

  it('cleans the days and marks past plans', () => {
    const due = Date.parse('2026-03-10T16:30:00Z');
    const plans = planReminders('W', due, 'Asia/Shanghai', 9, [0, 1, 1, 45, -31, -1], Date.parse('2026-03-11T01:00:00Z'));
    expect(plans.map((p) => [p.daysBefore, p.past])).toEqual([
      [1, true],
      [0, true],
      [-1, false],
    ]);
  });

  it('converts in two steps on a day the clocks change', () => {
    // 2026-03-08 is the spring-forward day in New York: 09:00 is already EDT (UTC−4).
    const plans = planReminders('W', Date.parse('2026-03-08T20:00:00Z'), 'America/New_York', 9, [0], 0);
    expect(iso(plans[0].remindAt)).toBe('2026-03-08T13:00:00.000Z');
    // the day before is still EST (UTC−5)
    const before = planReminders('W', Date.parse('2026-03-08T20:00:00Z'), 'America/New_York', 9, [1], 0);
    expect(iso(before[0].remindAt)).toBe('2026-03-07T14:00:00.000Z');
  });

  it('gives nothing for an unreadable due time', () => {
    expect(planReminders('W', NaN, 'Asia/Shanghai', 9, [1, 0], 0)).toEqual([]);
  });
});

describe('compareReminders (kit twin)', () => {
  const plan = (key: string, at: number, past = false) => ({ key, remindAt: at, daysBefore: 0, past });

  it('sorts rows and plans into the five lists', () => {
    const rows = [
      { id: 'a', dedupe_key: 'k1', status: 'pending', remind_at: iso(1000) },
      { id: 'b', dedupe_key: 'k2', status: 'cancelled', remind_at: iso(2000) },
      { id: 'c', dedupe_key: 'old', status: 'pending', remind_at: iso(3000) },
      { id: 'd', dedupe_key: 'k3', status: 'pending', remind_at: 'not a time' },
      { id: 'n', dedupe_key: 'old', status: 'pending', remind_at: iso(1), nudge_no: 0 },
      { id: 'e', dedupe_key: 'k5', status: 'cancelled', remind_at: iso(5000) },
    ];
    const diff = compareReminders(rows, [plan('k1', 1000), plan('k2', 2000), plan('k3', 4000), plan('k4', 9000), plan('k5', 5000, true)]);
    expect(diff.insert.map((p) => p.key)).toEqual(['k4']);
    expect(diff.reactivate.map(([id]) => id)).toEqual(['b']);
    // the kit counts an unreadable time as differing (the program does not)
    expect(diff.reschedule.map(([id]) => id)).toEqual(['d']);
    expect(diff.cancel).toEqual(['c']);
    expect(diff.keep).toEqual(['a', 'd']);
  });
});

describe('status rules', () => {
  it.each([
    ['done', 'todo', 'done'],
    ['done', 'done', null],
    ['dismiss', 'todo', 'dismissed'],
    ['dismiss', 'dismissed', null],
    ['reopen', 'todo', null],
    ['reopen', 'done', 'todo'],
    ['reopen', 'archived', 'todo'],
  ] as const)('%s on %s gives %s', (action, status, to) => {
    expect(transition(action, status)).toBe(to);
  });

  it('refuses moving a closed work to the other closed status', () => {
    expect(() => transition('done', 'dismissed')).toThrow('这项工作已经关闭，要先重新打开');
    expect(() => transition('dismiss', 'done')).toThrow('这项工作已经关闭，要先重新打开');
  });

  it('cuts the close note to 500 UTF-16 units and drops blanks', () => {
    expect(closeNote('  ')).toBeNull();
    expect(closeNote(' a ')).toBe('a');
    expect(closeNote('字'.repeat(600))).toHaveLength(500);
  });
});

describe('followStep', () => {
  const open1 = { status: 'todo', email_count: 1 };
  const open3 = { status: 'todo', email_count: 3 };
  const closed = { status: 'done', email_count: 1 };
  it.each([
    ['done', 'done', open1, null, 'done'],
    ['done', 'done', open3, 'email', null],
    ['done', 'done', open3, 'matter', 'done'],
    ['no_action', 'no_action', open1, null, 'dismiss'],
    ['done', 'done', closed, null, null],
    ['reopen', 'open', null, null, 'claim'],
    ['reopen', 'open', closed, null, 'reopen'],
    ['reopen', 'open', open1, null, null],
    ['undo_no_action', 'snoozed', closed, null, 'reopen'],
    ['undo_no_action', 'done', closed, null, null],
    ['triage', 'open', closed, null, null],
  ] as const)('%s → %s on %j (%s) steps %s', (action, state, work, scope, step) => {
    expect(followStep(action, state, work as never, scope)).toBe(step);
  });
});

describe('claim helpers', () => {
  it('ends a due day in the space zone', () => {
    expect(iso(endOfDay('2026-03-11', 'Asia/Shanghai')!)).toBe('2026-03-11T15:59:59.000Z');
    expect(endOfDay('11 March', 'Asia/Shanghai')).toBeNull();
  });

  it('maps importance to the work level', () => {
    expect(['urgent', 'high', 'medium', 'low', null].map(levelOf)).toEqual(['P0', 'P1', 'P2', 'P3', 'P2']);
  });

  it('backs off from a minute, doubling, up to an hour', () => {
    expect([1, 2, 3, 6, 7, 20].map(backoffSeconds)).toEqual([60, 120, 240, 1920, 3600, 3600]);
  });
});
