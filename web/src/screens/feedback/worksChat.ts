// The works feedback chat as data: how it was opened (the intent), the
// conversation it opens with, the proposal the AI made and its edits, the
// trial of a proposal and when a proposal may be applied. Pure functions;
// the dialog holds the state.

import { fill } from '../../frame/i18n';
import type { Lang } from '../../frame/lang';
import { feedbackTexts } from '../../texts/feedback';

export type Intent = { kind: 'skip'; workTitle?: string | null } | { kind: 'handle' } | { kind: 'label'; from: readonly string[]; to: readonly string[] };

export interface Message {
  role: 'user' | 'assistant';
  content: string;
}

export const issueOf = (intent: Intent | null): 'label' | 'handling' | null => (intent ? (intent.kind === 'label' ? 'label' : 'handling') : null);

/** The conversation an intent opens with: the assistant's question and the user's answer. */
export function openingOf(intent: Intent | null, lang: Lang): Message[] {
  if (!intent) return [];
  const t = feedbackTexts[lang];
  if (intent.kind === 'skip')
    return [
      { role: 'assistant', content: intent.workTitle ? fill(t['open.skipWork'], { e: intent.workTitle }) : t['open.skip'] },
      { role: 'user', content: t['open.skipUser'] },
    ];
  if (intent.kind === 'handle')
    return [
      { role: 'assistant', content: t['open.handle'] },
      { role: 'user', content: t['open.handleUser'] },
    ];
  const sep = t.sep;
  return [
    {
      role: 'assistant',
      content: intent.from.length ? fill(t['open.label'], { e: intent.from.join(sep), a: intent.to.join(sep) }) : fill(t['open.labelNew'], { e: intent.to.join(sep) }),
    },
    { role: 'user', content: t['open.labelUser'] },
  ];
}

export interface Rewrite {
  labelKey: string;
  description: string;
  original: string;
  /** Whether the user keeps this rewrite in the proposal. */
  chosen: boolean;
}

export type Proposal =
  | {
      issue: 'handling';
      handling: 'handle' | 'skip';
      rule: string;
      scope: 'domain' | 'any';
      conflicts: number[];
      /** Members the page sends back unchanged. */
      rest: Record<string, unknown>;
    }
  | { issue: 'label'; labels: string[]; rewrites: Rewrite[]; noFit: boolean; rest: Record<string, unknown> };

export const LABEL_LIMIT = 5;
export const RULE_LIMIT = 300;
export const DESCRIPTION_LIMIT = 500;

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** The proposal of a chat answer as the page edits it; null when there is none. */
export function readProposal(v: unknown): Proposal | null {
  const o = obj(v);
  if (!o) return null;
  if (o.issue === 'handling' && (o.handling === 'handle' || o.handling === 'skip')) {
    const { issue: _i, handling: _h, rule: _r, scope: _s, conflicts: _c, ...rest } = o;
    return {
      issue: 'handling',
      handling: o.handling,
      rule: str(o.rule),
      scope: o.scope === 'any' ? 'any' : 'domain',
      conflicts: Array.isArray(o.conflicts) ? o.conflicts.filter((n): n is number => typeof n === 'number') : [],
      rest,
    };
  }
  if (o.issue === 'label') {
    const { issue: _i, labels: _l, rewrites: _r, noFit: _n, ...rest } = o;
    return {
      issue: 'label',
      labels: (Array.isArray(o.labels) ? o.labels : []).filter((k): k is string => typeof k === 'string').slice(0, LABEL_LIMIT),
      rewrites: (Array.isArray(o.rewrites) ? o.rewrites : []).flatMap((r): Rewrite[] => {
        const x = obj(r);
        return x && typeof x.labelKey === 'string' ? [{ labelKey: x.labelKey, description: str(x.description), original: str(x.original), chosen: true }] : [];
      }),
      noFit: o.noFit === true,
      rest,
    };
  }
  return null;
}

/** A rewrite the trial and the confirmation carry: chosen, for a label chosen now or before, and really changed. */
const liveRewrite = (r: Rewrite) => r.chosen && r.description.trim() !== '' && r.description.trim() !== r.original.trim();

/** The proposal as the page sends it back: label proposals carry only the rewrites of labels chosen, now or before. */
export function proposalBody(p: Proposal, labelsBefore: readonly string[]): Record<string, unknown> {
  if (p.issue === 'handling') return { ...p.rest, issue: 'handling', handling: p.handling, rule: p.rule, scope: p.scope, conflicts: p.conflicts };
  const known = new Set([...p.labels, ...labelsBefore]);
  return {
    ...p.rest,
    issue: 'label',
    labels: p.labels,
    rewrites: p.rewrites.filter((r) => r.chosen && known.has(r.labelKey)).map((r) => ({ labelKey: r.labelKey, description: r.description, original: r.original })),
    noFit: p.noFit,
  };
}

/** Whether the proposal is complete enough to try. */
export function canTry(p: Proposal | null): boolean {
  if (!p) return false;
  if (p.issue === 'handling') return p.rule.trim() !== '';
  return !p.noFit && p.labels.length > 0 && p.rewrites.some(liveRewrite);
}

/** The fingerprint a trial is kept under: any edit that matters gives another. */
export function fingerprint(p: Proposal): string {
  if (p.issue === 'handling') return JSON.stringify(['handling', p.handling, p.rule.trim(), p.scope, [...p.conflicts].sort((a, b) => a - b)]);
  return JSON.stringify([
    'label',
    [...p.labels].sort(),
    p.rewrites.filter((r) => r.chosen).map((r) => [r.labelKey, r.description.trim()]),
    p.noFit,
  ]);
}

export interface Trial {
  key: string;
  result: { conclusion: { tried: number; changed: number; failed: number; sentence: string }; samples: Sample[] };
}

export interface Sample {
  emailId: string;
  subject: string;
  current: boolean;
  before: unknown;
  after: unknown;
  changed: boolean;
  failed: boolean;
}

export function readTrial(key: string, body: Obj): Trial {
  const c = obj(body.conclusion) ?? {};
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    key,
    result: {
      conclusion: { tried: n(c.tried), changed: n(c.changed), failed: n(c.failed), sentence: str(c.sentence) },
      samples: (Array.isArray(body.samples) ? body.samples : []).flatMap((s): Sample[] => {
        const x = obj(s);
        return x
          ? [{ emailId: str(x.emailId), subject: str(x.subject), current: x.current === true, before: x.before ?? null, after: x.after ?? null, changed: x.changed === true, failed: x.failed === true }]
          : [];
      }),
    },
  };
}

/** Whether "就按这个改" may be pressed: a triable proposal whose own trial tried at least one e-mail. */
export function canApply(p: Proposal | null, trial: Trial | null, busy: boolean): boolean {
  return !busy && !!p && canTry(p) && !!trial && trial.key === fingerprint(p) && trial.result.conclusion.tried > 0;
}

/** A trial kept for an earlier form of the proposal. */
export const isStale = (p: Proposal | null, trial: Trial | null) => !!p && !!trial && trial.key !== fingerprint(p);
