import { describe, expect, it } from 'vitest';
import { asProgress, progressOf, Status } from './reader';

const facts = { mailboxes: 0, mailboxErrors: 0, synced: 0, labels: 0, workflows: 0, members: 1, imApps: 0, claimed: 0, unassigned: 0 };
function status(done: [boolean, boolean, boolean]): Status {
  const steps = [
    { key: 'mailbox', href: '/mailboxes', done: done[0], optional: false },
    { key: 'labels', href: '/onboarding/labels', done: done[1], optional: false },
    { key: 'notifications', href: '/integrations?tab=messaging', done: done[2], optional: true },
  ];
  const requiredDone = steps.filter((s) => !s.optional && s.done).length;
  return { steps, facts, requiredDone, requiredTotal: 2, complete: requiredDone === 2 };
}

describe('the layout card progress', () => {
  it.each([
    [[false, false, true], { done: 0, total: 2, next: 'mailbox' }],
    [[true, false, false], { done: 1, total: 2, next: 'labels' }],
    [[true, true, false], null],
  ] as const)('derived from a status %j', (done, want) => {
    expect(progressOf(status([...done] as [boolean, boolean, boolean]))).toEqual(want);
  });

  it.each([
    [{ done: 1, total: 3, next: 'claim' }, { done: 1, total: 3, next: 'claim' }],
    [{ done: 0, total: 1, next: null }, { done: 0, total: 1, next: null }],
    [null, null],
    [true, null],
    // the older card shape is not a progress: the card stays away instead of breaking the layout
    [{ complete: false, steps: [], requiredDone: 0, requiredTotal: 2 }, null],
  ])('read from an answer %j', (raw, want) => {
    expect(asProgress(raw)).toEqual(want);
  });
});
