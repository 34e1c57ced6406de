// The kit's twins against the shared case table of the plug-in definition
// rules (tests/scenes/definition_cases.json), which the program's own tests
// read too. Where the twins differ on purpose, a case carries the kit's
// result under "kit".
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  asDefinition,
  containsMoney,
  defaultHighlight,
  fallbackDefinition,
  isPublicDomain,
  normalizeDomain,
  PUBLIC_DOMAINS,
  reminderDays,
  sampleSenders,
  validateUserSceneDefinition,
} from '../src/scenes/definition';
import { applyTemplate, sceneMatches } from '../src/scenes/match';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Any = any;
const table: Any = JSON.parse(
  readFileSync(new URL('../../tests/scenes/definition_cases.json', import.meta.url), 'utf8'),
);

function generated(member: string, i: number): unknown {
  switch (member) {
    case 'domains':
      return `d${i}.example`;
    case 'keywords':
      return `kw${i}`;
    case 'senderAddresses':
      return `s${i}@acme.example`;
    case 'senders':
      return { address: `s${i}@acme.example` };
    case 'sampleEmailIds':
      return `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    case 'fields':
      return { name: `f${i}`, type: 'text', hint: 'h' };
  }
  throw new Error(`cannot generate ${member}`);
}

function inputOf(c: Any): unknown {
  if ('input' in c) return c.input;
  const input: Any = { ...table.base, ...c.patch };
  for (const [member, n] of Object.entries(c.generate ?? {})) {
    input[member] = Array.from({ length: n as number }, (_, i) => generated(member, i));
  }
  if (c.repeatFirst) input[c.repeatFirst].push(input[c.repeatFirst][0]);
  return input;
}

describe('definition cases', () => {
  it.each(table.validate.map((c: Any) => [c.name, c]))('validate: %s', (_name, c: Any) => {
    const want = { ...c, ...(c.kit ?? {}) };
    const r = validateUserSceneDefinition(inputOf(c), want.require ?? false);
    if (want.error) {
      expect(r.ok ? null : r.error).toBe(want.error);
      return;
    }
    if (!r.ok) throw new Error(r.error);
    const d: Any = r.definition;
    for (const [k, v] of Object.entries(want.expect ?? {})) expect(d[k]).toEqual(v);
    for (const [k, n] of Object.entries(want.expectLength ?? {})) expect(d[k]).toHaveLength(n as number);
    for (const k of want.absent ?? []) expect(k in d).toBe(false);
    expect(validateUserSceneDefinition(d, false)).toEqual({ ok: true, definition: d });
  });

  it.each(table.asDefinition.map((c: Any) => [c.name, c]))('lenient reader: %s', (_name, c: Any) => {
    const want = { ...c, ...(c.kit ?? {}) };
    const d: Any = asDefinition(c.input);
    if (want.fallback) expect(d).toEqual(fallbackDefinition());
    else for (const [k, v] of Object.entries(want.expect)) expect(d[k]).toEqual(v);
  });

  it('rules', () => {
    for (const [text, money] of table.containsMoney) expect(containsMoney(text), text).toBe(money);
    for (const c of table.reminderDays) expect(reminderDays(c.input), JSON.stringify(c.input)).toEqual(c.kit ?? c.expect);
    for (const [text, d] of table.normalizeDomain) expect(normalizeDomain(text), text).toBe(d);
    for (const [text, p] of table.isPublicDomain) expect(isPublicDomain(text), text).toBe(p);
    for (const c of table.sampleSenders) expect(sampleSenders(c.input)).toEqual(c.expect);
    for (const c of table.defaultHighlight) expect(defaultHighlight(c.input)).toEqual(c.expect);
    for (const [sender, domains, hit] of table.sceneMatches) {
      expect(sceneMatches(sender, { domains }), `${sender} ${JSON.stringify(domains)}`).toBe(hit);
    }
    for (const [template, values, want] of table.applyTemplate) expect(applyTemplate(template, values)).toBe(want);
  });

  it('reads the one list of personal mailbox domains', () => {
    const file = JSON.parse(readFileSync(new URL('../../web/src/apps/public_domains.json', import.meta.url), 'utf8'));
    expect(PUBLIC_DOMAINS).toEqual(file);
    expect(file).toHaveLength(11);
  });
});
