import { describe, expect, it } from 'vitest';
import { fill } from '../../frame/i18n';
import { mailboxesTexts } from '../../texts/mailboxes';
import { creatorOf, readPasswords, scopeOf } from './passwords';

const zh = (k: keyof typeof mailboxesTexts.zh, v?: Record<string, string | number>) => fill(mailboxesTexts.zh[k], v);
const en = (k: keyof typeof mailboxesTexts.en, v?: Record<string, string | number>) => fill(mailboxesTexts.en[k], v);
const one = (extra: Record<string, unknown>) => readPasswords({ passwords: [{ id: 'p1', senderDomain: 'bank.example', ...extra }] })[0];

describe('saved attachment passwords', () => {
  it.each([
    ['tied to a mailbox', { mailboxId: 'm1', mailboxEmail: 'ops@team.example' }, 'ops@team.example'],
    ['not tied to one', { mailboxId: null, mailboxEmail: null }, '所有邮箱'],
    ['its mailbox is gone', { mailboxId: 'm1', mailboxEmail: null }, '已删除的邮箱'],
  ])('scope when %s', (_n, extra, want) => {
    expect(scopeOf(one(extra), zh)).toBe(want);
  });

  it.each([
    [{ createdBy: '林晓' }, en, '林晓'],
    [{ createdBy: '未知成员' }, en, 'an unknown member'],
    [{ createdBy: null }, zh, '未知成员'],
  ])('creator of %j', (extra, t, want) => {
    expect(creatorOf(one(extra), t)).toBe(want);
  });

  it('counts uses with the English plural and reads odd values safely', () => {
    expect([1, 2].map((e) => en('pw.used', { e }))).toEqual(['Used automatically 1 time', 'Used automatically 2 times']);
    const p = one({ hitCount: '7', canDelete: 'true', filenameKeyword: '' });
    expect([p.hitCount, p.canDelete, p.filenameKeyword]).toEqual([0, false, null]);
  });
});
