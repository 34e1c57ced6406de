import { describe, expect, it } from 'vitest';
import type { DetailWorkflow } from '../detail';
import { ownerChangeable } from './WorkflowCard';

const run = (over: Partial<DetailWorkflow> = {}): DetailWorkflow => ({
  runId: 'r1',
  workflowId: 'w1',
  runType: 'assignment',
  status: 'pending',
  name: '订单',
  assignee: { id: 'p1', name: '林晓' },
  deadlineAt: null,
  level: null,
  overdueMs: null,
  nudgeCount: null,
  groupEscalatedAt: null,
  isMerged: false,
  ...over,
});

describe('who may change the owner of a workflow run', () => {
  it.each([
    ['a manager, pending assignment', run(), true, false, true],
    ['the run’s owner', run(), false, true, true],
    ['a member who is neither', run(), false, false, false],
    ['a done run', run({ status: 'done' }), true, true, false],
    ['an urgent notice', run({ runType: 'urgent_notice' }), true, true, false],
    ['a run without its workflow', run({ workflowId: null }), true, true, false],
  ])('%s', (_n, w, manager, owner, want) => {
    expect(ownerChangeable(w, manager, owner)).toBe(want);
  });
});
