import { describe, expect, it } from 'vitest';
import { readRuleSuggestion, structureSeed, usableDraft } from './ruleChat';

const say = { finding: (f: string) => `F:${f}`, talk: (t: string) => `T:${t}`, evidence: (p: number, t: string) => `E${p}:${t}` };

describe('the rule chat carried into a structure chat', () => {
  it('the finding, the last four visible turns, and the material in parts of 450 up to three', () => {
    const turns = [
      { role: 'user', content: '开场', hidden: true },
      { role: 'user', content: 'a' },
      { role: 'assistant', content: 'b' },
      { role: 'user', content: 'c' },
      { role: 'assistant', content: 'd' },
      { role: 'user', content: 'e' },
    ];
    const evidence = Array.from({ length: 40 }, (_, i) => ({ effect: 'added', subject: `主题${i}`, instruction: '应当归到发票'.repeat(5) }));
    const seed = structureSeed('x'.repeat(600), turns, evidence, say);
    expect(seed.every((m) => m.hidden && m.role === 'user')).toBe(true);
    expect(seed[0].content).toBe(`F:${'x'.repeat(500)}`);
    expect(seed[1].content).toBe('T:AI：b\n我：c\nAI：d\n我：e');
    expect(seed.slice(2).map((m) => [...m.content].length)).toEqual([453, 453, 453]);
  });

  it('nothing to say leaves a part out', () => {
    expect(structureSeed('  ', [], [], say)).toEqual([]);
  });
});

describe('reading a rule suggestion', () => {
  it.each([
    ['ready', true],
    ['conflict', true],
    ['pending', false],
  ])('a %s draft is shown at once: %s', (status, want) => {
    expect(usableDraft(readRuleSuggestion({ id: 's1', generationStatus: status }))).toBe(want);
  });
  it('evidence reads the subject of its e-mail, none when hidden', () => {
    const s = readRuleSuggestion({ id: 's1', evidence: [{ effect: 'added', instruction: 'i', email: { subject: 'S' } }, { effect: 'removed', email: null }] });
    expect(s?.evidence).toEqual([
      { effect: 'added', subject: 'S', instruction: 'i' },
      { effect: 'removed', subject: '', instruction: '' },
    ]);
    expect(readRuleSuggestion({})).toBeNull();
  });
});
