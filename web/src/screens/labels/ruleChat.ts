// The rule chat's material: the suggestion read from the answers, and the
// hidden turns that carry the rule chat over into a structure chat (the
// finding, the last visible turns and the correction material, each cut to
// what the structure chat takes).

export interface RuleSuggestion {
  id: string;
  proposedDescription: string;
  proposedExamples: string;
  generationStatus: string;
  reason: string;
  evidenceCount: number;
  evidence: { effect: string; subject: string; instruction: string }[];
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

export function readRuleSuggestion(v: unknown): RuleSuggestion | null {
  const s = obj(v);
  if (!text(s.id)) return null;
  const evidence = (Array.isArray(s.evidence) ? s.evidence : []).map(obj).map((e) => ({
    effect: text(e.effect),
    subject: text(obj(e.email).subject),
    instruction: text(e.instruction),
  }));
  return {
    id: text(s.id),
    proposedDescription: text(s.proposedDescription),
    proposedExamples: text(s.proposedExamples),
    generationStatus: text(s.generationStatus),
    reason: text(s.reason),
    evidenceCount: typeof s.evidenceCount === 'number' ? s.evidenceCount : evidence.length,
    evidence,
  };
}

/** A stored draft the chat shows at once: one that is ready or in conflict with the structure. */
export function usableDraft(s: RuleSuggestion | null): boolean {
  return !!s && (s.generationStatus === 'ready' || s.generationStatus === 'conflict');
}

const cut = (s: string, n: number) => [...s].slice(0, n).join('');

export interface SeedTexts {
  finding: (finding: string) => string;
  talk: (talk: string) => string;
  evidence: (part: number, text: string) => string;
}

/**
 * The hidden turns that open a structure chat from the rule chat: the
 * finding (at most 500 characters), the last four visible turns (at most
 * 500), and the correction material in up to three parts of 450 characters.
 */
export function structureSeed(
  finding: string,
  turns: { role: string; content: string; hidden?: boolean }[],
  evidence: RuleSuggestion['evidence'],
  say: SeedTexts,
): { role: 'user'; content: string; hidden: true }[] {
  const out: { role: 'user'; content: string; hidden: true }[] = [];
  const push = (content: string) => out.push({ role: 'user', content, hidden: true });
  if (finding.trim()) push(say.finding(cut(finding.trim(), 500)));
  const talk = turns
    .filter((m) => !m.hidden)
    .slice(-4)
    .map((m) => `${m.role === 'user' ? '我' : 'AI'}：${m.content}`)
    .join('\n');
  if (talk) push(say.talk(cut(talk, 500)));
  const material = evidence
    .map((e) => [e.effect, e.subject, e.instruction].filter(Boolean).join(' · '))
    .filter(Boolean)
    .join('\n');
  const chars = [...material];
  for (let part = 0; part < 3 && part * 450 < chars.length; part++) push(say.evidence(part + 1, chars.slice(part * 450, (part + 1) * 450).join('')));
  return out;
}
