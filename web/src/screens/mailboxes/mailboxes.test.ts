import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mailboxesTexts } from '../../texts/mailboxes';
import { canSubmit, ConnectForm, EMPTY_FORM, formFor, smtpGuess, withAddress } from './form';
import { buttonKey, stageOf, stepStates } from './progress';
import { PROVIDERS, providerOf, validAddress } from './providers';
import { stillWaiting, throttle, WATCH_MS } from './watch';

describe('addresses and providers', () => {
  it.each([
    ['lin@qq.com', true, 'qq'],
    ['  Lin@Gmail.COM ', true, 'gmail'],
    ['ann@126.com', true, 'netease'],
    ['boss@outlook.com', true, 'microsoft'],
    ['x@proton.me', true, 'proton'],
    ['me@corp-mail.example.cn', true, null],
    ['lin@localhost', false, null],
    ['lin qq@qq.com', false, null],
    ['@qq.com', false, null],
    ['lin@@qq.com', false, null],
    ['lin@qq..com', false, null],
    ['lin@q_q.com', false, null],
  ])('%s', (email, valid, provider) => {
    expect(validAddress(email)).toBe(valid);
    expect(providerOf(email)?.id ?? null).toBe(provider);
  });

  it('has the documented providers, each domain served once, with texts for every step', () => {
    expect(PROVIDERS.map((p) => p.id)).toEqual([
      'aliyun', 'aol', 'fastmail', 'gmail', 'gmx', 'icloud', 'mailcom', 'mailru', 'microsoft',
      'mobile139', 'netease', 'proton', 'qq', 'sina', 'sohu', 'webde', 'yahoo', 'yandex', 'zoho',
    ]);
    expect(PROVIDERS.filter((p) => p.kind === 'oauth' || p.kind === 'bridge').map((p) => [p.id, p.kind])).toEqual([
      ['microsoft', 'oauth'],
      ['proton', 'bridge'],
    ]);
    const domains = PROVIDERS.flatMap((p) => p.domains);
    expect(new Set(domains).size).toBe(domains.length);
    const zh = mailboxesTexts.zh as Record<string, string>;
    for (const p of PROVIDERS) {
      for (const part of ['name', 'summary', 'credential']) expect(zh[`provider.${p.id}.${part}`], `${p.id}.${part}`).toBeTruthy();
      p.stepLinks.forEach((link, i) => {
        expect(zh[`provider.${p.id}.step${i + 1}`], `${p.id} step ${i + 1}`).toBeTruthy();
        expect(!!zh[`provider.${p.id}.step${i + 1}.action`], `${p.id} step ${i + 1} action`).toBe(!!link);
        if (link) expect(p.links[link]).toMatch(/^https:\/\//);
      });
      expect(zh[`provider.${p.id}.step${p.stepLinks.length + 1}`]).toBeUndefined();
    }
  });
});

describe('server fields when the address changes', () => {
  const typed = (before: ConnectForm, email: string) => withAddress({ ...before, email }, before.email);

  it('fills a known provider into an empty form, and its security and port', () => {
    expect(typed(EMPTY_FORM, 'lin@icloud.com')).toMatchObject({
      host: 'imap.mail.me.com', smtpHost: 'smtp.mail.me.com', smtpPort: '587', smtpSecurity: 'starttls', port: '993',
    });
  });

  it('replaces the previous provider values, including a domain-dependent host', () => {
    const qq = typed(EMPTY_FORM, 'lin@qq.com');
    expect(typed(qq, 'lin@163.com')).toMatchObject({ host: 'imap.163.com', smtpHost: 'smtp.163.com' });
    expect(typed(typed(qq, 'lin@163.com'), 'lin@126.com')).toMatchObject({ host: 'imap.126.com', smtpHost: 'smtp.126.com' });
  });

  it('keeps custom servers when a known provider is typed afterwards', () => {
    const custom = { ...EMPTY_FORM, email: 'lin@corp.cn', host: 'mail.corp.cn', smtpHost: 'out.corp.cn', smtpPort: '587', smtpSecurity: 'starttls' as const };
    expect(typed(custom, 'lin@gmail.com')).toEqual({ ...custom, email: 'lin@gmail.com' });
  });

  it('keeps fields the user changed after a provider filled them, replaces the rest', () => {
    const gmail = { ...typed(EMPTY_FORM, 'lin@gmail.com'), smtpHost: 'relay.example.cn' };
    expect(typed(gmail, 'lin@qq.com')).toMatchObject({ host: 'imap.qq.com', smtpHost: 'relay.example.cn', smtpPort: '465', smtpSecurity: 'tls' });
  });

  it('empties provider values when the address no longer names a provider', () => {
    const icloud = typed(EMPTY_FORM, 'lin@icloud.com');
    expect(typed(icloud, 'lin@icloud.co')).toMatchObject({ host: '', smtpHost: '', smtpPort: '465', smtpSecurity: 'tls' });
  });

  it.each([
    ['imap.qq.com', 'smtp.qq.com'],
    ['IMAP.corp.cn', 'smtp.corp.cn'],
    ['  imap.corp.cn ', 'smtp.corp.cn'],
    ['mail.corp.cn', ''],
    ['imapx.corp.cn', ''],
  ])('the SMTP host guessed from %s is "%s"', (imap, smtp) => {
    expect(smtpGuess(imap)).toBe(smtp);
  });

  it('fills a pending mailbox from its provider, keeps a connected one as saved', () => {
    expect(formFor('lin@qq.com', null, true)).toMatchObject({ host: 'imap.qq.com', smtpHost: 'smtp.qq.com', password: '' });
    const saved = { host: 'imap.corp.cn', port: 143, secure: false, smtpHost: 'smtp.corp.cn', smtpPort: 587, smtpSecurity: 'starttls', authservId: 'mx.corp.cn' };
    expect(formFor('lin@qq.com', saved, false)).toEqual({
      email: 'lin@qq.com', host: 'imap.corp.cn', port: '143', password: '', secure: false, smtpHost: 'smtp.corp.cn', smtpPort: '587', smtpSecurity: 'starttls',
      authservId: 'mx.corp.cn',
    });
  });
});

describe('"test and save"', () => {
  const ready: ConnectForm = { ...EMPTY_FORM, email: 'lin@corp.cn', host: 'imap.corp.cn', smtpHost: 'smtp.corp.cn', password: 'secret' };
  const free = { submitting: false, reuseSaved: false };
  it.each([
    ['everything filled', ready, free, true],
    ['while submitting', ready, { ...free, submitting: true }, false],
    ['an invalid address', { ...ready, email: 'lin@corp' }, free, false],
    ['a Microsoft address', { ...ready, email: 'lin@outlook.com' }, free, false],
    ['a Proton address', { ...ready, email: 'lin@pm.me' }, free, false],
    ['no IMAP host', { ...ready, host: ' ' }, free, false],
    ['no SMTP host', { ...ready, smtpHost: '' }, free, false],
    ['no password', { ...ready, password: '' }, free, false],
    ['no password but a saved one is reused', { ...ready, password: '' }, { ...free, reuseSaved: true }, true],
  ])('%s', (_name, form, opts, ok) => {
    expect(canSubmit(form, opts)).toBe(ok);
  });
});

describe('progress', () => {
  it.each([
    [{ id: 'p1', stage: 'imap' }, 'imap'],
    [{ id: 'p1', stage: 'save' }, 'save'],
    [{ id: 'other', stage: 'smtp' }, null],
    [{ id: 'p1', stage: 'done' }, null],
    [null, null],
  ])('event %j is stage %s', (payload, stage) => {
    expect(stageOf(payload, 'p1')).toBe(stage);
  });

  it('labels the button by stage', () => {
    expect([null, 'imap', 'smtp', 'save'].map((s) => mailboxesTexts.zh[buttonKey(s as never)])).toEqual([
      '正在测试连接…', '正在验证收信…', '正在验证发信…', '正在保存邮箱…',
    ]);
  });

  it.each([
    [null, 'running', ['pending', 'pending', 'pending']],
    ['imap', 'running', ['active', 'pending', 'pending']],
    ['smtp', 'running', ['done', 'active', 'pending']],
    ['smtp', 'failed', ['done', 'failed', 'pending']],
    ['save', 'done', ['done', 'done', 'done']],
  ])('stage %s %s', (stage, outcome, want) => {
    expect(Object.values(stepStates(stage as never, outcome as never))).toEqual(want);
  });
});

describe('watching new mailboxes', () => {
  it('stops watching one that synced, one that failed, and one watched for 10 minutes', () => {
    const watched = new Map([['synced', 0], ['failed', 0], ['waiting', 0], ['unlisted', 0], ['old', -WATCH_MS]]);
    const rows = [
      { id: 'synced', status: 'connected', last_synced_at: '2026-12-14T10:00:00Z' },
      { id: 'failed', status: 'error', last_synced_at: null },
      { id: 'waiting', status: 'syncing', last_synced_at: null },
      { id: 'old', status: 'syncing', last_synced_at: null },
    ];
    expect(stillWaiting(watched, rows, 1)).toEqual(['waiting', 'unlisted']);
    expect([...watched.keys()]).toEqual(['waiting', 'unlisted']);
  });

  describe('throttle', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());
    it('reloads at once, then at most once more per 500 ms', () => {
      const fn = vi.fn();
      const go = throttle(fn, 500);
      go();
      go();
      go();
      expect(fn).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(499);
      expect(fn).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(1);
      expect(fn).toHaveBeenCalledTimes(2);
      vi.advanceTimersByTime(600);
      go();
      expect(fn).toHaveBeenCalledTimes(3);
    });
  });
});
