import { describe, expect, it } from 'vitest';
import { fill } from '../../frame/i18n';
import { readerTexts } from '../../texts/reader';
import { readDetail } from './detail';
import { headerLines } from './header';
import type { RT } from './move';

const zh: RT = (k, v) => fill(readerTexts.zh[k], v);
const en: RT = (k, v) => fill(readerTexts.en[k], v);

function record(email: Record<string, unknown>) {
  const d = readDetail({ item: { id: 'e1' }, email: { sender_name: '王磊', sender_address: 'Wang@Partner.example', received_at: 'x', ...email } });
  return d!.email!;
}
const labels = (lines: [string, string][]) => lines.map(([k]) => k);

describe('header list', () => {
  it('names, addresses and the list separator of each language; empty lists are left out, "To" shows a dash', () => {
    const r = record({
      to_recipients: [{ name: '林晓', address: 'lin@example.cn' }, { address: 'ops@example.cn' }],
      cc_recipients: [],
      rfc_message_id: '<m1@partner.example>',
    });
    expect(headerLines(r, zh, 'zh')).toEqual([
      ['发件人', '王磊 <Wang@Partner.example>'],
      ['收件人', '林晓 <lin@example.cn>、ops@example.cn'],
      ['时间', 'x'],
      ['邮件标识', '<m1@partner.example>'],
    ]);
    expect(headerLines(r, en, 'en')[1]).toEqual(['To', '林晓 <lin@example.cn>, ops@example.cn']);
    expect(headerLines(record({ to_recipients: [] }), zh, 'zh')[1]).toEqual(['收件人', '—']);
  });

  it('falls back to the plain recipient list and shows Cc and Bcc when given', () => {
    const r = record({ recipients: ['a@x.cn'], cc_recipients: [{ address: 'c@x.cn' }], bcc_recipients: 'b@x.cn' });
    expect(headerLines(r, zh, 'zh').slice(0, 4)).toEqual([
      ['发件人', '王磊 <Wang@Partner.example>'],
      ['收件人', 'a@x.cn'],
      ['抄送', 'c@x.cn'],
      ['密送', 'b@x.cn'],
    ]);
  });

  it.each([
    ['equal to the sender ignoring case', [{ address: 'wang@partner.EXAMPLE' }], false],
    ['another address', [{ name: '助理', address: 'assist@partner.example' }], true],
    ['empty', [], false],
  ])('Reply-To %s', (_name, replyTo, shown) => {
    const lines = headerLines(record({ reply_to: replyTo }), zh, 'zh');
    expect(labels(lines).includes('回复至')).toBe(shown);
  });
});
