import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  backfillKey,
  builtinsOf,
  categoriesOf,
  checkSenders,
  dependants,
  distinctSenders,
  featureTags,
  isOn,
  mayDelete,
  missingNeed,
  Picks,
  readPlugin,
  readSwitches,
  Sample,
  splitSenders,
  tick,
  typedAddress,
  untick,
  withSwitch,
} from './model';

describe('categories and cards per space', () => {
  it.each([
    ['personal', false, ['all', 'intelligence', 'life']],
    ['team', false, ['all', 'intelligence']],
    ['team', true, ['all', 'intelligence', 'life']],
  ] as const)('a %s space (plug-in section %s) lists %j', (kind, plugins, want) => {
    expect(categoriesOf(kind, plugins)).toEqual(want);
  });

  it('a team space has no bills or trips', () => {
    expect(builtinsOf('personal').map((a) => a.id)).toEqual(['smart-inbox', 'bills', 'trips']);
    expect(builtinsOf('team').map((a) => a.id)).toEqual(['smart-inbox']);
  });

  it('switching smart categories off names the apps of the space that need it', () => {
    expect(dependants('smart-inbox', 'personal').map((a) => a.id)).toEqual(['bills', 'trips']);
    expect(dependants('smart-inbox', 'team')).toEqual([]);
  });
});

describe('the "on" rule', () => {
  const sw = (rows: { id: string; enabled: unknown }[], legacy = false) => readSwitches({ rows, legacy, migrationRequired: false });
  it.each([
    ['a row on', sw([{ id: 'bills', enabled: true }]), 'bills', true],
    ['a row off', sw([{ id: 'bills', enabled: false }]), 'bills', false],
    ['a row with enabled null', sw([{ id: 'bills', enabled: null }]), 'bills', false],
    ['no row', sw([]), 'bills', false],
    ['no row, legacy: smart categories', sw([], true), 'smart-inbox', true],
    ['no row, legacy: another app', sw([], true), 'bills', false],
    ['no row, not legacy: smart categories', sw([]), 'smart-inbox', false],
    ['a row off beats legacy', sw([{ id: 'smart-inbox', enabled: false }], true), 'smart-inbox', false],
  ])('%s', (_, s, id, want) => expect(isOn(id, s)).toBe(want));

  it('the optimistic change adds a row or flips it, and the needs follow', () => {
    const s = sw([{ id: 'smart-inbox', enabled: true }]);
    const bills = builtinsOf('personal').find((a) => a.id === 'bills')!;
    expect(missingNeed(bills, s)).toBeNull();
    const off = withSwitch(s, 'smart-inbox', false);
    expect(missingNeed(bills, off)?.id).toBe('smart-inbox');
    expect(isOn('trips', withSwitch(off, 'trips', true))).toBe(true);
  });
});

describe('typed senders', () => {
  it.each([
    ['a mix of separators', 'a@acme.com, b@acme.com;c@beta.cn\nd@gamma.io  e@delta.org', ['a@acme.com', 'b@acme.com', 'c@beta.cn', 'd@gamma.io', 'e@delta.org']],
    ['full-width separators', 'a@acme.com，b@beta.cn；c@gamma.io', ['a@acme.com', 'b@beta.cn', 'c@gamma.io']],
    ['a display name stays whole', '张 三 <zhang@acme.com> li@beta.cn', ['张 三 <zhang@acme.com>', 'li@beta.cn']],
    ['a quoted display name with separators inside', '"Zhang, San; Sales" <z@acme.com>, acme.com', ['"Zhang, San; Sales" <z@acme.com>', 'acme.com']],
    ['an address before a display name', 'x@acme.com Bill Desk <bill@beta.cn>', ['x@acme.com', 'Bill Desk <bill@beta.cn>']],
    ['bare domains and repeats in another case', 'acme.com ACME.com\n\n', ['acme.com']],
  ])('%s', (_, input, want) => expect(splitSenders(input)).toEqual(want));

  it('keeps company senders, drops webmail and refuses what is no domain', () => {
    expect(checkSenders('Sales <sales@Acme.COM>, 老王 <wang@qq.com>, a@mail.163.com, b@acme.com, 1.2.3.4, beta.cn.')).toEqual({
      senders: ['Sales <sales@Acme.COM>', 'b@acme.com', 'beta.cn.'],
      domains: ['acme.com', 'beta.cn'],
      droppedPublic: ['老王 <wang@qq.com>', 'a@mail.163.com'],
      invalid: ['1.2.3.4'],
    });
  });

  it('follows the shared sender-domain cases', () => {
    const table = JSON.parse(readFileSync(new URL('../../../../tests/scenes/definition_cases.json', import.meta.url), 'utf8')) as {
      normalizeDomain: [string, string | null][];
      isPublicDomain: [string, boolean][];
    };
    for (const [input, want] of table.normalizeDomain) {
      // typed as a bare domain; a text with blanks or an "@" would be read as more than a domain
      if (!input.trim() || /[\s@]/.test(input.trim())) continue;
      const c = checkSenders(input);
      expect(c.domains.length === 1 || c.droppedPublic.length === 1, input).toBe(want !== null);
      if (want !== null && c.domains.length) expect(c.domains[0], input).toBe(want);
    }
    for (const [input, pub] of table.isPublicDomain) {
      const c = checkSenders('x@' + input.trim());
      expect(c.droppedPublic.length, input).toBe(pub ? 1 : 0);
    }
  });

  it.each([
    ['ops@acme.com', 'ops@acme.com'],
    ['  ops@acme.com ', 'ops@acme.com'],
    ['ops@acme', null],
    ['ops acme@x.com', null],
    ['发票', null],
  ])('the sample search %j adds %j to the senders', (q, want) => expect(typedAddress(q)).toBe(want));
});

describe('ticked samples', () => {
  const sample = (n: number, sender: string): Sample => ({ id: `s${n}`, subject: `s${n}`, senderName: '', senderAddress: sender, receivedAt: '', old: false });
  const none: Picks = { ticked: [], senders: '' };

  it('a tick adds the sender once; an untick keeps a sender another tick has', () => {
    let p = tick(none, sample(1, 'bill@acme.com'));
    p = tick(p, sample(2, 'Bill@ACME.com'));
    p = tick(p, sample(3, 'ops@beta.cn'));
    expect(p.senders).toBe('bill@acme.com\nops@beta.cn');
    p = untick(p, 's1');
    expect(p.senders).toBe('bill@acme.com\nops@beta.cn');
    p = untick(p, 's2');
    expect(p.senders).toBe('ops@beta.cn');
    expect(p.ticked.map((s) => s.id)).toEqual(['s3']);
  });

  it('typed senders stay; an untick removes only its own address', () => {
    let p: Picks = { ticked: [], senders: '老王 <wang@gamma.io>, acme.com' };
    p = tick(p, sample(1, 'x@beta.cn'));
    p = untick(p, 's1');
    expect(splitSenders(p.senders)).toEqual(['老王 <wang@gamma.io>', 'acme.com']);
  });

  it('an eleventh tick is ignored', () => {
    let p = none;
    for (let i = 1; i <= 11; i++) p = tick(p, sample(i, `a${i}@acme${i}.com`));
    expect(p.ticked).toHaveLength(10);
    expect(p.ticked.some((s) => s.id === 's11')).toBe(false);
    expect(p.senders).not.toContain('acme11.com');
  });

  it('the prompt helper offers up to 10 samples with distinct senders', () => {
    const list = [sample(1, 'a@x.com'), sample(2, 'A@x.com'), sample(3, ''), ...Array.from({ length: 12 }, (_, i) => sample(10 + i, `b${i}@y.com`))];
    const got = distinctSenders(list);
    expect(got).toHaveLength(10);
    expect(got[0].id).toBe('s1');
    expect(got.map((s) => s.senderAddress.toLowerCase())).toEqual([...new Set(got.map((s) => s.senderAddress.toLowerCase()))]);
  });
});

describe('feature tags', () => {
  const plugin = (over: Record<string, unknown>, def: Record<string, unknown> = {}) =>
    readPlugin({ id: 'p', name: '', description: '', prompt: '', ...over, definition: { fields: [], ...def } })!;
  const f = (name: string, type = 'text', label = name) => ({ name, type, label, hint: '' });
  it.each([
    ['a rent bill by period', plugin({ name: '房租账单' }, { fields: [f('period'), f('amount', 'money')] }), ['perObject', 'perPeriod', 'periodReminder']],
    ['a phone bill named by its texts', plugin({ prompt: '每月话费账单' }), ['perObject', 'perPeriod', 'periodReminder']],
    ['a period as matter key only', plugin({}, { fields: [f('title')], matterKey: ['billingPeriod'] }), ['perPeriod', 'periodReminder']],
    ['amount and due date', plugin({ name: '供应商对账' }, { fields: [f('amount', 'money'), f('due', 'date')] }), ['amount', 'dueDate']],
    ['reminders count too, at most three', plugin({}, { fields: [f('a', 'money')], dueDateField: 'd', reminders: { daysBefore: [1] } }), ['amount', 'dueDate', 'reminders']],
    ['nothing to say', plugin({ name: '物流到货通知' }, { fields: [f('title')] }), []],
  ])('%s', (_, p, want) => expect(featureTags(p)).toEqual(want));
});

describe('a plug-in read from the list', () => {
  it.each([
    ['an editable draft', { canEdit: true, publicVersionId: null }, true],
    ['an editable plug-in with a public version', { canEdit: true, publicVersionId: 'v1', status: 'public' }, false],
    ['a taken-down plug-in whose version still stands', { canEdit: true, publicVersionId: 'v1', status: 'draft' }, false],
    ['one the member may not edit', { canEdit: false, publicVersionId: null }, false],
  ])('delete is offered for %s: %s', (_, over, want) => {
    expect(mayDelete(readPlugin({ id: 'p', ...over })!)).toBe(want);
  });

  it.each(['__proto__', 'constructor', 'valueOf', 'tags', 5])('an icon %j becomes Tags', (icon) => {
    expect(readPlugin({ id: 'p', icon })!.icon).toBe('Tags');
  });
});

describe('the backfill toast', () => {
  it.each([
    [{ days: 30, matched: 0, older: 0, decided: 0 }, 'backfill.none'],
    [{ days: 30, matched: 3, older: 1, decided: 0 }, 'backfill.some'],
    [{ days: 30, matched: 3, older: 0, decided: 2 }, 'backfill.someDecided'],
  ])('%j → %s', (b, want) => expect(backfillKey(b)).toBe(want));
});
