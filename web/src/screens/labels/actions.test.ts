import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { labelsApi } from './api';
import { correctionBody } from './correction';
import { mergeChoice, readMergeAffected } from './merge';
import { Label } from './model';
import { LoadCounter, OVERLAY_MS, RecentChanges } from './overlay';
import { deleteDecision, readDeleteAffected } from './removal';

const label = (key: string, parentKey: string | null = null, over: Partial<Label> = {}): Label => ({
  key, parentKey, name: key, description: '', examples: '', color: 'violet', enabled: true, allowOverlap: true,
  visibility: 'everyone', visibleProfileIds: [], sortOrder: 10, ...over,
});

describe('merge choices', () => {
  const labels = [label('p'), label('c1', 'p'), label('c2', 'p'), label('solo', null, { sortOrder: 1 })];
  it.each([
    ['a parent cannot be merged', 'p', { refusal: 'sourceHasChildren' }],
    ['a child may go into a sibling or a top-level label without children, in display order', 'c1', ['solo', 'c2']],
    ['a top-level label never into a parent', 'solo', ['c1', 'c2']],
  ])('%s', (_name, source, want) => {
    const got = mergeChoice(labels, source);
    expect('targets' in got ? got.targets.map((l) => l.key) : got).toEqual(want);
  });

  it('refuses when every other label has children', () => {
    expect(mergeChoice([label('p'), label('c', 'p')], 'c')).toEqual({ refusal: 'noTarget' });
  });

  it('reads the preview figures, missing ones as 0', () => {
    expect(readMergeAffected({ emails: 12, rules: 3, alerts: 9 })).toEqual({ emails: 12, rules: 3, workflows: 0 });
  });
});

describe('delete decision', () => {
  const none = readDeleteAffected({ emails: 0, alerts: 0, rules: 0, suggestions: 0 });
  it.each([
    ['nothing uses it', none, 0, 'unused'],
    ['one e-mail', { ...none, emails: 1 }, 0, 'inUse'],
    ['one alert', { ...none, alerts: 1 }, 0, 'inUse'],
    ['one rule', { ...none, rules: 1 }, 0, 'inUse'],
    ['one suggestion', { ...none, suggestions: 1 }, 0, 'inUse'],
    ['only one workflow', none, 1, 'inUse'],
    ['the workflow list could not be read counts as in use', none, null, 'inUse'],
    ['the workflow list could not be read, one e-mail', { ...none, emails: 1 }, null, 'inUse'],
  ])('%s', (_name, affected, workflows, want) => {
    expect(deleteDecision(affected, workflows)).toBe(want);
  });
});

describe('correction body', () => {
  it.each([
    ['replaces the label in place', ['a', 'x', 'b'], 'x', 'y', ['a', 'y', 'b']],
    ['drops a repeat when the target is already there', ['y', 'x'], 'x', 'y', ['y']],
    ['removes the label', ['a', 'x'], 'x', null, ['a']],
    ['removing the only label leaves none', ['x'], 'x', null, []],
  ])('%s', (_name, labels, key, target, want) => {
    expect(correctionBody(labels, key, target, '  发件人是供应商 ')).toEqual({ labels: want, instruction: '发件人是供应商' });
  });
});

describe('recent local changes', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('lays saves and removals over reloaded catalogues for 15 seconds', () => {
    const recent = new RecentChanges();
    const loaded = [label('a', null, { name: '旧名' }), label('b')];
    recent.saved(label('a', null, { name: '新名' }));
    recent.saved(label('n'));
    recent.removed('b');
    expect(recent.apply(loaded).map((l) => [l.key, l.name])).toEqual([['a', '新名'], ['n', 'n']]);
    vi.advanceTimersByTime(OVERLAY_MS - 1);
    expect(recent.apply(loaded).map((l) => l.key)).toEqual(['a', 'n']);
    vi.advanceTimersByTime(1);
    expect(recent.apply(loaded)).toEqual(loaded);
  });

  it('keeps only the latest change of one label, with its own time', () => {
    const recent = new RecentChanges();
    recent.removed('a');
    vi.advanceTimersByTime(10_000);
    recent.saved(label('a', null, { name: '又建了' }));
    vi.advanceTimersByTime(10_000);
    expect(recent.apply([]).map((l) => l.name)).toEqual(['又建了']);
  });

  it('lets only the newest load count', () => {
    const c = new LoadCounter();
    const first = c.next();
    const second = c.next();
    expect([c.isLatest(first), c.isLatest(second)]).toEqual([false, true]);
  });
});

describe('requests', () => {
  const sent: { url: string; method: string; body: string | undefined }[] = [];
  beforeEach(() => {
    sent.length = 0;
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      sent.push({ url, method: init?.method ?? 'GET', body: init?.body as string | undefined });
      return new Response('{"success":true}', { status: 200, headers: { 'content-type': 'application/json' } });
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  it('sends the dry-run flag as the JSON literal true, and none for the real run', async () => {
    await labelsApi.deletePreview('a');
    await labelsApi.delete('a');
    await labelsApi.merge('a', 'b', true);
    await labelsApi.merge('a', 'b', false);
    expect(sent.map((s) => [s.method, s.body])).toEqual([
      ['DELETE', '{"key":"a","dryRun":true}'],
      ['DELETE', '{"key":"a"}'],
      ['POST', '{"source":"a","target":"b","dryRun":true}'],
      ['POST', '{"source":"a","target":"b","dryRun":false}'],
    ]);
  });

  it('asks for the newest 20 of the whole feed and reports a failed request as status 0', async () => {
    await labelsApi.emails('客户/询价');
    expect(sent[0].url).toBe('/api/email-labels/emails?key=%E5%AE%A2%E6%88%B7%2F%E8%AF%A2%E4%BB%B7&scope=all&limit=20');
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('offline');
    });
    expect(await labelsApi.stats()).toEqual({ ok: false, error: null, status: 0 });
  });
});
