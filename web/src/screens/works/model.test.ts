import { describe, expect, it } from 'vitest';
import { fill } from '../../frame/i18n';
import { worksTexts } from '../../texts/works';
import { appendWorks, readDetail, readItems, shownFacts } from './model';
import { eventText } from './timeline';
import type { WT } from './WorkRow';

const t = ((k: keyof typeof worksTexts.zh, v?: Record<string, string | number>) => fill(worksTexts.zh[k], v)) as WT;
const tEn = ((k: keyof typeof worksTexts.en, v?: Record<string, string | number>) => fill(worksTexts.en[k], v)) as WT;

describe('reading the works answers', () => {
  it('skips items without id and reads bad members as empty', () => {
    const { items, hasMore } = readItems({ items: [{ title: 'no id' }, { id: 'w1', title: 7, emailCount: -3, facts: 'x', overdue: 'yes' }], hasMore: true });
    expect(hasMore).toBe(true);
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ id: 'w1', title: '', emailCount: 0, facts: [], overdue: false, status: 'todo' });
  });

  it('reads the drawer answer with numeric event ids and a provisional mark', () => {
    const d = readDetail({
      work: { id: 'w1' },
      events: [{ id: 42, kind: 'created', detail: null }],
      attachments: [{ id: 'a1', emailId: 'e1', filename: '', passwordRequired: 'true' }],
      provisional: true,
    });
    expect(d?.events[0]).toMatchObject({ id: '42', detail: {} });
    expect(d?.attachments[0]).toMatchObject({ filename: 'attachment', passwordRequired: false });
    expect(d?.provisional).toBe(true);
    expect(readDetail({ work: null })).toBeNull();
  });

  it('lists highlighted facts first and leaves out values equal to the title', () => {
    const [w] = readItems({
      items: [
        {
          id: 'w1',
          title: '招商银行 信用卡账单',
          highlight: ['amount'],
          facts: [
            { field: 'bank', label: '银行', value: '招商银行 信用卡账单' },
            { field: 'due', label: '到期', value: '12-20' },
            { field: 'amount', label: '金额', value: 1234.5 },
            { field: 'empty', label: '空', value: '' },
          ],
        },
      ],
    }).items;
    expect(shownFacts(w).map((f) => f.field)).toEqual(['amount', 'due']);
  });

  it('adds only the works of a page not shown yet', () => {
    const a = readItems({ items: [{ id: '1' }, { id: '2' }] }).items;
    const b = readItems({ items: [{ id: '2' }, { id: '3' }] }).items;
    expect(appendWorks(a, b).map((w) => w.id)).toEqual(['1', '2', '3']);
  });
});

describe('timeline lines', () => {
  const ev = (kind: string, detail: Record<string, unknown> = {}) => ({ id: '1', kind, detail, createdAt: null });
  it.each([
    [ev('created'), '建立', 'Created'],
    [ev('closed', { note: '已转账' }), '关闭', 'Closed'],
    [ev('moved', { toAppId: 'us:x', toAppName: '房租' }), '邮件已转到「房租」', 'Email moved to 房租'],
    [ev('moved', { toWorkId: 'w2' }), '邮件已转成单独一项工作', 'Email moved to its own task'],
    [ev('fields_changed', { changes: [{ field: 'amount', from: '10', to: '12' }] }), '信息有变化：amount 10 → 12', 'Details changed: amount 10 → 12'],
    [ev('reminded', { daysBefore: 0 }), '提醒：今天到期', 'Reminder: due today'],
    [ev('reminded', { daysBefore: 2 }), '提醒：2 天后到期', 'Reminder: due in 2 days'],
    [ev('reminded', { daysBefore: -1 }), '提醒：已逾期 1 天', 'Reminder: 1 day overdue'],
    [ev('reminded', {}), '其他变化', 'Other change'],
    [ev('something_new'), '其他变化', 'Other change'],
  ])('%o', (e, zh, en) => {
    expect(eventText(e, t, '；')).toBe(zh);
    expect(eventText(e, tEn, '; ')).toBe(en);
  });
});
