// The stages of a connection test as the desktop reports them, the label of
// the submit button by stage, and the state of the three shown steps.

export const STAGES = ['imap', 'smtp', 'save'] as const;
export type Stage = (typeof STAGES)[number];
export type StepState = 'pending' | 'active' | 'done' | 'failed';

/** The stage of a progress event for our progress id, or null when it is someone else's or unknown. */
export function stageOf(payload: unknown, progressId: string): Stage | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  if (p.id !== progressId) return null;
  return (STAGES as readonly unknown[]).includes(p.stage) ? (p.stage as Stage) : null;
}

/** The text key of the submit button while testing. */
export function buttonKey(stage: Stage | null): 'testing' | 'checkingImap' | 'checkingSmtp' | 'saving' {
  return stage === 'imap' ? 'checkingImap' : stage === 'smtp' ? 'checkingSmtp' : stage === 'save' ? 'saving' : 'testing';
}

/** The three steps: the ones before the current stage done, the current active (or failed), later pending. */
export function stepStates(stage: Stage | null, outcome: 'running' | 'failed' | 'done'): Record<Stage, StepState> {
  const at = stage ? STAGES.indexOf(stage) : -1;
  const out = {} as Record<Stage, StepState>;
  STAGES.forEach((s, i) => {
    if (outcome === 'done') out[s] = 'done';
    else if (i < at) out[s] = 'done';
    else if (i === at) out[s] = outcome === 'failed' ? 'failed' : 'active';
    else out[s] = 'pending';
  });
  return out;
}
