import { describe, expect, it } from 'vitest';
import { changeBody, closeAction, closeNote, mayAssign, mayChange, mayClaim, noteLength, noticeKey, Viewer } from './actions';
import { readItems } from './model';
import { readLevels, readMembers } from './team';

const work = (o: Record<string, unknown>) => readItems({ items: [{ id: 'w1', status: 'todo', ...o }] }).items[0];

describe('what a change sends', () => {
  it('trims the note, leaves out an empty one and counts code points', () => {
    expect(changeBody('done', '  已转账 ')).toEqual({ action: 'done', note: '已转账' });
    expect(changeBody('dismiss', ' \n ')).toEqual({ action: 'dismiss' });
    // 500 emoji are 1000 UTF-16 units but 500 characters for the route
    expect(changeBody('done', '😀'.repeat(500))).toEqual({ action: 'done', note: '😀'.repeat(500) });
    expect(noteLength('😀'.repeat(500))).toBe(500);
    expect(changeBody('done', 'x'.repeat(501))).toBeNull();
    // reopen sends no note; the AI's closing with a note typed closes as done with it
    expect(changeBody('reopen', 'note')).toEqual({ action: 'reopen' });
    expect(changeBody('confirm_close', ' note ')).toEqual({ action: 'done', note: 'note' });
    expect(changeBody('confirm_close', '  ')).toEqual({ action: 'confirm_close' });
  });

  it('closes with the AI suggestion when there is one, and names each notice', () => {
    expect(closeAction(work({ suggestClose: true }))).toBe('confirm_close');
    expect(closeAction(work({ suggestClose: 'true' }))).toBe('done');
    // a presenter's offer the server never made closes with done and its reason, unless a note is typed
    const bill = work({ suggestClose: true, closeByApp: true, suggestCloseReason: '本期无需还款' });
    expect([closeAction(bill), closeNote(bill), closeNote(bill, '已自动还款')]).toEqual(['done', '本期无需还款', '已自动还款']);
    expect(closeNote(work({ suggestClose: true, suggestCloseReason: '客户已付款' }))).toBe('');
    expect(closeAction(work({ closeByApp: true }))).toBe('done');
    expect([noticeKey('done'), noticeKey('confirm_close'), noticeKey('dismiss'), noticeKey('reopen')]).toEqual([
      'noticeDone',
      'noticeDone',
      'noticeSkipped',
      'noticeReopened',
    ]);
  });
});

describe('who may change a team work', () => {
  const member: Viewer = { team: true, myId: 'me', manager: false, canAct: true };
  const manager: Viewer = { ...member, manager: true };
  const readOnly: Viewer = { ...member, canAct: false };
  const personal: Viewer = { team: false, myId: null, manager: false, canAct: true };
  const mine = work({ ownerId: 'me' });
  const theirs = work({ ownerId: 'other' });
  const nobody = work({});
  const closedNobody = work({ status: 'done' });

  it.each([
    ['personal space, any work', personal, nobody, true, false, false],
    ['member, own work', member, mine, true, false, false],
    ['member, another member’s work', member, theirs, false, false, false],
    ['member, unassigned work: claim first', member, nobody, false, true, false],
    ['member, closed unassigned work', member, closedNobody, false, false, false],
    ['manager, another member’s work', manager, theirs, true, false, true],
    ['manager, unassigned work', manager, nobody, false, true, true],
    ['manager, closed work', manager, work({ status: 'done', ownerId: 'other' }), true, false, false],
    ['read-only member, own work', readOnly, mine, false, false, false],
    ['read-only member, unassigned work', readOnly, nobody, false, false, false],
  ])('%s', (_name, v, w, change, claim, assign) => {
    expect([mayChange(w, v), mayClaim(w, v), mayAssign(w, v)]).toEqual([change, claim, assign]);
  });
});

describe('the team extras', () => {
  it('reads members and level names, skipping unusable entries', () => {
    expect(readMembers({ members: [{ id: 'a', name: '王', me: true }, { name: 'no id' }, null, { id: 'b', name: 3 }] })).toEqual([
      { id: 'a', name: '王', me: true },
      { id: 'b', name: '', me: false },
    ]);
    expect(readMembers({ members: 'x' })).toEqual([]);
    expect(readLevels({ labels: { P0: { name: '立即', color: 'rose' }, P1: { name: '' }, P2: 'x', P3: { name: '1 周内' } } })).toEqual({
      P0: { name: '立即', color: 'rose' },
      P3: { name: '1 周内', color: '' },
    });
  });
});
