// The reader's AI correction chat as data: the opening message, the team
// proposal and its edits, the quick answers shown, the checks before a
// confirmation, and the e-mail's labels after a structure change.

import { fill } from '../../frame/i18n';
import type { Lang } from '../../frame/lang';
import { correctionTexts } from '../../texts/correction';
import type { Operation } from '../labels/structure';

export type Mode = 'correction' | 'structure';
export type IssueType = 'classification' | 'importance_action' | 'workflow' | 'mixed';
export const ISSUE_TYPES: readonly IssueType[] = ['classification', 'importance_action', 'workflow', 'mixed'];
export const LABEL_LIMIT = 5;
export const NEW_NAME_LIMIT = 20;
export const NEW_DESCRIPTION_LIMIT = 500;
export const RULE_NAME_LIMIT = 40;
export const INSTRUCTION_LIMIT = 300;

export type WorkflowChoice = { mode: 'keep' } | { mode: 'add'; ruleId: string } | { mode: 'create'; name: string; assigneeProfileId: string };

export interface TeamProposal {
  issueType: IssueType;
  labels: string[];
  newLabel: { name: string; description: string } | null;
  workflow: WorkflowChoice;
  classificationInstruction: string;
  importanceActionInstruction: string;
  workflowInstruction: string;
  subjectHint: string;
}

export interface Flow {
  id: string;
  name: string;
  labelKeys: string[];
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** The assistant's first message, from the e-mail's label names and the name of the rule it went to. */
export function correctionOpening(labelNames: readonly string[], flowName: string | null, lang: Lang): string {
  const t = correctionTexts[lang];
  const labels = labelNames.length ? fill(t['opening.labels'], { e: labelNames.join(t.sep) }) : t['opening.noLabels'];
  const flow = flowName ? fill(t['opening.flow'], { e: flowName }) : t['opening.noFlow'];
  return fill(t.opening, { labels, flow });
}

/**
 * The team proposal as the chat answered it, ready to be shown and confirmed
 * as it stands. A rule to create never comes with an owner (the user picks
 * one here), so where the user may create rules its owner is preset to the
 * first member who may own one (`owners`, in the order the space lists them:
 * the signed-in user first), one the user can change before confirming.
 */
export function readTeamProposal(v: unknown, owners: readonly string[] = []): TeamProposal | null {
  const o = obj(v);
  if (!o) return null;
  const issueType = (ISSUE_TYPES as readonly string[]).includes(str(o.issueType)) ? (o.issueType as IssueType) : 'classification';
  const w = obj(o.workflow);
  const owner = (id: string) => (owners.includes(id) ? id : owners[0] ?? id);
  const workflow: WorkflowChoice =
    w?.mode === 'add' && typeof w.ruleId === 'string'
      ? { mode: 'add', ruleId: w.ruleId }
      : w?.mode === 'create'
        ? { mode: 'create', name: str(w.name), assigneeProfileId: owner(str(w.assigneeProfileId)) }
        : { mode: 'keep' };
  const n = obj(o.newLabel);
  return {
    issueType,
    labels: (Array.isArray(o.labels) ? o.labels : []).filter((k): k is string => typeof k === 'string').slice(0, LABEL_LIMIT),
    newLabel: n ? { name: str(n.name), description: str(n.description) } : null,
    workflow,
    classificationInstruction: str(o.classificationInstruction),
    importanceActionInstruction: str(o.importanceActionInstruction),
    workflowInstruction: str(o.workflowInstruction),
    subjectHint: str(o.subjectHint),
  };
}

export function readFlows(v: unknown): Flow[] {
  return (Array.isArray(v) ? v : []).flatMap((f): Flow[] => {
    const o = obj(f);
    return o && typeof o.id === 'string'
      ? [{ id: o.id, name: str(o.name) || o.id, labelKeys: (Array.isArray(o.labelKeys) ? o.labelKeys : []).filter((k): k is string => typeof k === 'string') }]
      : [];
  });
}

/** The quick answers above the input, by precedence. */
export function quickAnswers(s: { mode: Mode; proposal: TeamProposal | null; replies: readonly string[]; started: boolean; lastAssistant: boolean }, lang: Lang): string[] {
  const t = correctionTexts[lang];
  if (s.mode === 'correction' && s.proposal) return [t['quick.apply'], t['quick.change']];
  if (s.replies.length) return [...s.replies];
  if (s.mode === 'correction' && !s.started) return [t['starter.classification'], t['starter.importance'], t['starter.workflow'], t['starter.mixed']];
  if (s.mode === 'correction' && s.lastAssistant) return [t['quick.draft']];
  return [];
}

/**
 * A text with nothing but Unicode white space and U+FEFF in it. The program
 * reads the proposal's names and instructions with this notion, so a text
 * blank here never arrives in a proposal and is refused in a confirmation;
 * `trim` alone keeps U+0085, which the program counts as white space.
 */
export const blank = (s: string) => /^[\s\u0085]*$/.test(s);
const filled = (s: string) => !blank(s);

/** What keeps the proposal from being confirmed, as the text to show; null when it may go. */
export function confirmProblem(p: TeamProposal, creatingRule: boolean, lang: Lang): string | null {
  const t = correctionTexts[lang];
  const cls = filled(p.classificationInstruction);
  const imp = filled(p.importanceActionInstruction);
  const wf = p.workflow.mode !== 'keep' && filled(p.workflowInstruction);
  const ok =
    p.issueType === 'classification' ? cls : p.issueType === 'importance_action' ? imp : p.issueType === 'workflow' ? wf : [cls, imp, filled(p.workflowInstruction)].filter(Boolean).length >= 2;
  if (!ok) return t['check.instructions'];
  if (creatingRule && p.workflow.mode === 'create' && (blank(p.workflow.name) || !p.workflow.assigneeProfileId)) return t['check.rule'];
  if (p.newLabel && (blank(p.newLabel.name) || blank(p.newLabel.description))) return t['check.newLabel'];
  return null;
}

/** The body of the confirm request; people who may not change rules keep them as they are. */
export function confirmBody(emailId: string, p: TeamProposal, manager: boolean): Obj {
  return {
    emailId,
    issueType: p.issueType,
    labels: p.labels,
    newLabel: p.newLabel,
    workflow: manager ? p.workflow : { mode: 'keep' },
    classificationInstruction: p.classificationInstruction,
    importanceActionInstruction: p.importanceActionInstruction,
    workflowInstruction: p.workflowInstruction,
    subjectHint: p.subjectHint,
  };
}

/**
 * The e-mail's labels after the checked merges: each label follows its chain
 * of merges to the end, stopping where the chain comes back to a label it
 * has passed (A into B and B into A), so no proposal can make this loop.
 */
export function labelsAfterMerges(labels: readonly string[], ops: readonly Operation[], checked: ReadonlySet<string>): string[] {
  const into = new Map<string, string>();
  for (const op of ops) if (op.type === 'merge' && checked.has(op.id) && !into.has(op.sourceKey)) into.set(op.sourceKey, op.targetKey);
  const out: string[] = [];
  for (const start of labels) {
    let key = start;
    const seen = new Set([key]);
    for (let next = into.get(key); next !== undefined && !seen.has(next); next = into.get(key)) {
      key = next;
      seen.add(key);
    }
    if (!out.includes(key)) out.push(key);
  }
  return out;
}

export const TEMP_PREFIX = 'temp:';
/** The target labels as the apply request takes them: created labels by their temporary id. */
export const targetKeys = (keys: readonly string[]) => keys.map((k) => (k.startsWith(TEMP_PREFIX) ? k.slice(TEMP_PREFIX.length) : k));
