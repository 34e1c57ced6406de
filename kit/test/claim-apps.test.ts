// Which app takes an e-mail: the plug-ins' ranking, the reading of an
// extraction answer against the declared fields, and the provider rows the
// bill and trip apps go by (taken from the shared data file).
import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { asDefinition } from '../src/scenes/definition';
import { present } from '../src/scenes/present';
import {
  appWork,
  BANK_DOMAINS,
  BILL_FIELDS,
  CARRIER_DOMAINS,
  cleanFields,
  rankPlugins,
  switchedOnPlugins,
  type Candidate,
} from '../src/works/apps';

afterEach(() => {
  vi.unstubAllGlobals();
  delete (globalThis as { __host?: unknown }).__host;
});

function plugin(appId: string, d: Record<string, unknown>, enabledAt: string | null = '2026-01-01T00:00:00Z'): Candidate {
  return {
    appId,
    name: appId,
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

describe('a plug-in work as the claim stores it', () => {
  const fields = [
    { name: 'vendor', type: 'text', hint: '商家', label: '商家' },
    { name: 'due', type: 'date', hint: '截止', label: '截止' },
    { name: 'amount', type: 'money', hint: '金额', label: '金额' },
  ];
  const email = { id: 'e1', subject: 'Invoice 42', sender_address: 'billing@weber.example' };
  const cases: { name: string; title: string; next: string; answer: Record<string, unknown>; want: [string | null, string | null] }[] = [
    {
      name: '{name} is the plug-in name and the due date is left out in the middle of the title',
      title: '{name}: {vendor}发票 {due} 待付',
      next: '{due} 前付 {amount}',
      answer: { vendor: '韦伯', due: '2026-01-20', amount: [{ amount: 1200, currency: 'CNY' }] },
      want: ['账单: 韦伯发票 待付', '1月20日 前付 ¥1,200'],
    },
    {
      name: 'the due date at the end of the title is left out',
      title: '{vendor}发票 {due}',
      next: '{vendor}',
      answer: { vendor: '韦伯', due: '2026-01-20' },
      want: ['韦伯发票', '韦伯'],
    },
    {
      name: 'a raw due date the title ends with is dropped',
      title: '{vendor}',
      next: '',
      answer: { vendor: '韦伯 2026-01-20', due: '2026-01-20' },
      want: ['韦伯', null],
    },
    {
      name: 'a missing field fills nothing',
      title: '{vendor}发票 {amount}',
      next: '付 {amount}',
      answer: { vendor: '韦伯' },
      want: ['韦伯发票', '付'],
    },
    {
      name: 'a title of the due date alone leaves the subject',
      title: '{due}',
      next: '',
      answer: { due: '2026-01-20' },
      want: [null, null],
    },
  ];
  it.each(cases)('$name; the presentation shows the same', async ({ title, next, answer, want }) => {
    const definition = asDefinition({
      domains: ['weber.example'],
      fields,
      matterKey: ['vendor'],
      titleTemplate: title,
      nextStepTemplate: next,
      dueDateField: 'due',
    });
    expect(definition.titleTemplate).toBe(title);
    (globalThis as { __host?: unknown }).__host = (op: string) =>
      JSON.stringify(op === 'extract' ? { ok: { fields: answer } } : { error: { message: op } });
    const work = await appWork({ appId: 'us:x', kind: 'custom', definition, name: '账单' }, email);
    expect([work.title, work.nextStep]).toEqual(want);
    const stored = { title: work.title ?? email.subject, next_step: work.nextStep, fields: work.fields };
    const shown = present(definition, '账单', stored, 'zh');
    expect(shown.title).toBe(stored.title);
    expect(shown.nextStep).toBe(stored.next_step);
  });
});

describe('the plug-ins switched on in a space', () => {
  const org = '00000000-0000-4000-8000-000000000001';
  const other = '00000000-0000-4000-8000-000000000002';
  const ids = { own: '00000000-0000-4000-8000-00000000000a', off: '00000000-0000-4000-8000-00000000000b', foreign: '00000000-0000-4000-8000-00000000000c' };
  const def = (domain: string) => ({ domains: [domain], fields: [{ name: 'title', type: 'text', hint: 'h' }], matterKey: ['title'], titleTemplate: '{title}' });
  const tables: Record<string, unknown[]> = {
    organization_user_scene_enables: [
      { scene_id: ids.own, enabled: true, enabled_at: '2026-01-01T00:00:00Z', version_id: null },
      { scene_id: ids.off, enabled: false, enabled_at: '2026-01-01T00:00:00Z', version_id: null },
      { scene_id: ids.foreign, enabled: true, enabled_at: '2026-01-02T00:00:00Z', version_id: 'v1' },
    ],
    user_scenes: [
      { id: ids.own, organization_id: org, team_id: null, name: 'Own', definition_json: def('own.example') },
      { id: ids.off, organization_id: org, team_id: null, name: 'Off', definition_json: def('off.example') },
      { id: ids.foreign, organization_id: other, team_id: null, name: 'Live', public_version_id: 'v2', definition_json: def('live.example') },
    ],
    user_scene_versions: [
      { id: 'v1', name: 'Pinned', definition_json: def('pinned.example') },
      { id: 'v2', name: 'Newest', definition_json: def('newest.example') },
    ],
  };

  it('leaves switched-off plug-ins out and runs another space\'s plug-in by its pinned version', async () => {
    process.env.CAIRN_DB_REST_BASE_URL = 'https://tables.test/db';
    process.env.CAIRN_DB_API_KEY = 'key';
    vi.stubGlobal('fetch', async (url: string) => {
      const table = new URL(url).pathname.split('/').pop() as string;
      const body = JSON.stringify(tables[table] ?? []);
      return { ok: true, status: 200, headers: { get: () => null }, text: async () => body };
    });
    const got = await switchedOnPlugins(org, null);
    expect(got.map((c) => [c.appId, c.name, c.definition.domains])).toEqual([
      [`us:${ids.own}`, 'Own', ['own.example']],
      [`us:${ids.foreign}`, 'Pinned', ['pinned.example']],
    ]);
  });

  it('leaves out a plug-in whose row cannot be read, with a log line, and fails on any other error', async () => {
    process.env.CAIRN_DB_REST_BASE_URL = 'https://tables.test/db';
    process.env.CAIRN_DB_API_KEY = 'key';
    let failure: { message: string; code?: string } = { message: 'too deep', code: 'ANSWER_UNREADABLE' };
    vi.stubGlobal('fetch', async (url: string) => {
      const u = new URL(url);
      const table = u.pathname.split('/').pop() as string;
      const wanted = (u.searchParams.get('id.in') ?? '').split(',');
      if (table === 'user_scenes' && wanted.includes(ids.own)) throw Object.assign(new Error(failure.message), failure.code ? { code: failure.code } : {});
      const rows = (tables[table] ?? []).filter((r) => !u.searchParams.has('id.in') || wanted.includes((r as { id: string }).id));
      const body = JSON.stringify(rows);
      return { ok: true, status: 200, headers: { get: () => null }, text: async () => body };
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const got = await switchedOnPlugins(org, null);
    expect(got.map((c) => c.appId)).toEqual([`us:${ids.foreign}`]);
    expect(warn.mock.calls.map((c) => String(c[0])).join('\n')).toContain(ids.own);
    failure = { message: 'network down' };
    await expect(switchedOnPlugins(org, null)).rejects.toThrow('network down');
    warn.mockRestore();
  });
});
