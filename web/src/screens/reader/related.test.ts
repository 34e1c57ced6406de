import { describe, expect, it } from 'vitest';
import { readDetail } from './detail';
import { isConversation, isPrimary, relatedList } from './related';

const at = (m: number) => new Date(Date.UTC(2026, 0, 1, 0, m)).toISOString();

describe('related e-mails', () => {
  const d = readDetail({
    item: { id: 'me', receivedAt: at(2), conversation: { id: 'c' } },
    relatedEmails: [
      { id: 'old', receivedAt: at(1), mailWorkflow: { runId: 'w', isMerged: true } },
      { id: 'new', receivedAt: at(3), mailWorkflow: { runId: 'w', isMerged: false } },
      { id: 'alert', receivedAt: at(0), workflow: { runId: 'a' }, isMergedEmail: false },
      { id: 'merged', receivedAt: at(0), workflow: { runId: 'a' }, isMergedEmail: true },
    ],
  })!;

  it('lists the e-mail among the others, newest first, and marks the primary ones', () => {
    expect(relatedList(d).map((i) => [i.id, isPrimary(i)])).toEqual([
      ['new', true],
      ['me', false],
      ['old', false],
      ['alert', true],
      ['merged', false],
    ]);
  });

  it('is a conversation only when the conversation is not part of a run', () => {
    expect(isConversation(d)).toBe(true);
    expect(isConversation(readDetail({ item: { id: 'x', conversation: { id: 'c', runId: 'r' } } })!)).toBe(false);
    expect(isConversation(readDetail({ item: { id: 'x' } })!)).toBe(false);
  });
});
