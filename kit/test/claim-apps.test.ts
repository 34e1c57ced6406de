// Which app takes an e-mail: the plug-ins' ranking, the reading of an
// extraction answer against the declared fields, and the provider rows the
// bill and trip apps go by (taken from the shared data file).
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { asDefinition } from '../src/scenes/definition';
import { BANK_DOMAINS, BILL_FIELDS, CARRIER_DOMAINS, cleanFields, rankPlugins, type Candidate } from '../src/works/apps';

function plugin(appId: string, d: Record<string, unknown>, enabledAt: string | null = '2026-01-01T00:00:00Z'): Candidate {
  return {
    appId,
    enabledAt,
    definition: asDefinition({
      fields: [{ name: 'title', type: 'text', hint: 'h' }],
      matterKey: ['title'],
      titleTemplate: '{title}',
      ...d,
    }),
  };
}

describe('rankPlugins', () => {
  const address = 'Billing@Mail.Acme.com';
  const cases: { name: string; a: Candidate; b: Candidate; winner: string | null }[] = [
    {
      name: 'a sender with address and name beats one with the address only',
      a: plugin('us:a', { domains: ['mail.acme.com'], senders: [{ address: 'billing@mail.acme.com', name: null }] }),
      b: plugin('us:b', { domains: ['acme.com'], senders: [{ address: 'billing@mail.acme.com', name: 'Acme Billing' }] }),
      winner: 'us:b',
    },
    {
      name: 'the address alone beats no sender',
      a: plugin('us:a', { domains: ['mail.acme.com'], keywords: ['invoice', 'order'] }),
      b: plugin('us:b', { domains: ['acme.com'], senders: [{ address: 'billing@mail.acme.com', name: null }] }),
      winner: 'us:b',
    },
    {
      name: 'then the most labels of a recognising domain',
      a: plugin('us:a', { domains: ['acme.com'], keywords: ['invoice', 'order', 'refund'] }),
      b: plugin('us:b', { domains: ['mail.acme.com'] }),
      winner: 'us:b',
    },
    {
      name: 'then the most keywords',
      a: plugin('us:a', { domains: ['acme.com'], keywords: ['invoice'] }),
      b: plugin('us:b', { domains: ['acme.com'], keywords: ['invoice', 'order'] }),
      winner: 'us:b',
    },
    {
      name: 'then the earliest switching on',
      a: plugin('us:a', { domains: ['acme.com'] }, '2026-02-01T00:00:00Z'),
      b: plugin('us:b', { domains: ['acme.com'] }, '2026-01-01T00:00:00Z'),
      winner: 'us:b',
    },
    {
      name: 'then the app id',
      a: plugin('us:b', { domains: ['acme.com'] }),
      b: plugin('us:a', { domains: ['acme.com'] }),
      winner: 'us:a',
    },
    {
      name: 'a plug-in that does not recognise the sender never wins',
      a: plugin('us:a', { domains: ['other.com'], senders: [{ address: 'billing@mail.acme.com', name: 'Acme Billing' }] }),
      b: plugin('us:b', { domains: ['xacme.com'] }),
      winner: null,
    },
  ];
  it.each(cases)('$name', ({ a, b, winner }) => {
    expect(rankPlugins([a, b], address, 'Acme  billing')?.appId ?? null).toBe(winner);
    expect(rankPlugins([b, a], address, 'Acme  billing')?.appId ?? null).toBe(winner);
  });
});

describe('cleanFields', () => {
  const declared = { amount: 'money', due: 'date', note: 'text', count: 'number' };

  it('keeps declared fields of their types and drops or bounds the rest', () => {
    const answer = {
      fields: {
        amount: '¥1,200',
        due: '2024-13-01',
        note: 'x'.repeat(10_000),
        count: 3,
        extra: 'undeclared',
        __proto__: { polluted: true },
      },
    };
    const out = cleanFields(answer, declared);
    expect(Object.keys(out).sort()).toEqual(['count', 'note']);
    expect((out.note as string).length).toBe(500);
    expect(out.count).toBe(3);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });

  it('reads the answer itself when it has no "fields" object, and nothing from a non-object', () => {
    expect(cleanFields({ due: '2024-02-29', amount: [{ amount: 12.5, currency: 'usd' }] }, declared)).toEqual({
      due: '2024-02-29',
      amount: [{ amount: 12.5, currency: 'USD' }],
    });
    expect(cleanFields('text', declared)).toEqual({});
    expect(cleanFields(null, declared)).toEqual({});
  });

  it('reads a bill period of one or two month digits and refuses month 13', () => {
    expect(cleanFields({ period: '2026-3' }, BILL_FIELDS)).toEqual({ period: '2026-3' });
    expect(cleanFields({ period: '2026-13' }, BILL_FIELDS)).toEqual({});
  });
});

describe('provider rows', () => {
  it('come from the shared data file', () => {
    const file = JSON.parse(readFileSync(new URL('../../web/src/apps/kinds/providers.json', import.meta.url), 'utf8'));
    const domains = (rows: { domains: string[] }[]) => rows.flatMap((r) => r.domains);
    expect(BANK_DOMAINS).toEqual(domains(file.banks));
    expect(CARRIER_DOMAINS).toEqual(domains(file.airlines));
  });
});
