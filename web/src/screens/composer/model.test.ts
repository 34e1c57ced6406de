import { describe, expect, it } from 'vitest';
import { fill } from '../../frame/i18n';
import { composerTexts } from '../../texts/composer';
import { readHistory, resendValues } from './history';
import {
  addChips,
  composeRequest,
  CT,
  encodedSize,
  endsWithSeparator,
  choiceChanged,
  forwardDirty,
  ForwardDraft,
  forwardFields,
  forwardFileRefusal,
  forwardRefusal,
  includable,
  MB,
  noteOf,
  Original,
  replyDirty,
  replyRecipients,
  replyFileRefusal,
  replySendable,
  sizeText,
  validAddress,
} from './model';
import { switchQuestion } from './useComposer';

const t: CT = (k, v) => fill(composerTexts.en[k], v);
const files = (...sizes: number[]) => sizes.map((size) => ({ size }));

describe('address chips', () => {
  it('splits at ASCII and full-width separators and blanks', () => {
    expect(addChips([], 'a@x.com，b@y.org ')).toEqual(['a@x.com', 'b@y.org']);
    expect(addChips([], 'a@x.com;b@y.org；c@z.io\tD@w.net')).toEqual(['a@x.com', 'b@y.org', 'c@z.io', 'D@w.net']);
  });
  it('adds no address already there in other letter case', () => {
    expect(addChips(['Ann@X.com'], 'ann@x.COM')).toEqual(['Ann@X.com']);
    expect(addChips([], 'a@x.com,A@X.COM')).toEqual(['a@x.com']);
  });
  it.each([
    ['a@x.com', true],
    ['a.b@c.d.e', true],
    ['a@x', false],
    ['@x.com', false],
    ['a@@x.com', false],
    ['a@.com', false],
    ['a b@x.com', false],
  ])('%s valid: %s', (a, ok) => expect(validAddress(a)).toBe(ok));
  it('a typed separator turns the text into chips', () => {
    expect(endsWithSeparator('a@x.com，')).toBe(true);
    expect(endsWithSeparator('a@x.com ')).toBe(true);
    expect(endsWithSeparator('a@x.com')).toBe(false);
  });
});

describe('sizes', () => {
  it('encodes as base64 in 76-character lines', () => {
    expect(encodedSize(0)).toBe(0);
    expect(encodedSize(57)).toBe(78);
    expect(encodedSize(58)).toBe(84);
  });
  it('shows MB with one decimal from 1 MB up, else whole KB of at least 1', () => {
    expect(sizeText(1)).toBe('1 KB');
    expect(sizeText(1536)).toBe('2 KB');
    expect(sizeText(MB - 1)).toBe('1024 KB');
    expect(sizeText(MB)).toBe('1.0 MB');
    expect(sizeText(18 * MB)).toBe('18.0 MB');
  });
  it('an original of exactly 8 MB can be included, one byte more cannot', () => {
    expect(includable({ size: 8 * MB })).toBe(true);
    expect(includable({ size: 8 * MB + 1 })).toBe(false);
  });
});

describe('forward refusals, in order', () => {
  const ok = { body: { state: 'ready' as const }, originals: { state: 'ready' as const, list: [] }, to: ['a@x.com'], cc: [], bcc: [], total: 0 };
  it.each([
    ['body loading first', { ...ok, body: { state: 'loading' as const }, to: [] }, "The original email is still loading. You can forward once it's ready"],
    ['body failed', { ...ok, body: { state: 'failed' as const, error: 'timeout' }, to: [] }, "Couldn't load the original email (timeout). Reload it above before forwarding"],
    ['body before the attachment list', { ...ok, body: { state: 'loading' as const }, originals: { state: 'failed' as const, error: 'x' } }, "The original email is still loading. You can forward once it's ready"],
    ['attachment list loading', { ...ok, originals: { state: 'loading' as const }, to: [] }, "The original attachments are still loading. You can forward once they're ready"],
    ['attachment list failed', { ...ok, originals: { state: 'failed' as const, error: 'HTTP 502' }, to: [] }, "Couldn't load the original attachments (HTTP 502). Reload them before forwarding"],
    ['no recipient', { ...ok, to: [], total: 30 * MB }, 'Add a recipient'],
    ['invalid addresses, all fields', { ...ok, cc: ['bad'], bcc: ['also@bad'], total: 30 * MB }, 'Invalid addresses: bad, also@bad'],
    ['one byte over once encoded', { ...ok, total: 19_156_675 }, 'Attachments total 18.3 MB, about 25.0 MB once encoded, which is over 25 MB. Remove some'],
    ['19 MB raw', { ...ok, total: 19 * MB }, 'Attachments total 19.0 MB, about 26.0 MB once encoded, which is over 25 MB. Remove some'],
  ])('%s', (_n, f, want) => expect(forwardRefusal(f, t)).toBe(want));
  // 18 MB encodes to about 24.6 MB, so it still goes; the last raw total that fits is 19,156,674 bytes
  it.each([18 * MB, 19_156_674])('%i bytes pass', (total) => expect(forwardRefusal({ ...ok, total }, t)).toBeNull());
});

describe('the forward form and its include boxes', () => {
  const offer: Original = { id: 'a1', filename: 'offer.pdf', size: 1000 };
  const terms: Original = { id: 'B2', filename: 'terms.txt', size: 10 };
  const huge: Original = { id: 'c3', filename: 'video.mp4', size: 8 * MB + 1 };
  const draft: ForwardDraft = { to: ['ann@x.com', 'bob@y.org'], cc: ['cat@z.io'], bcc: [], note: '请看', signature: true, originals: [offer, terms, huge], choice: {}, resent: null };
  const fields = (d: Partial<ForwardDraft>) => Object.fromEntries(forwardFields({ ...draft, ...d }));
  it('sends the addresses joined with commas, the note and the signature switch', () =>
    expect(fields({})).toEqual({ to: 'ann@x.com,bob@y.org', cc: 'cat@z.io', bcc: '', content: '请看', excludeAttachmentIds: '["c3"]', signature: 'on' }));
  it.each([
    ['all ticked: only the one over 8 MB is left out', {}, null, ['c3']],
    ['one unticked', { a1: false }, null, ['a1', 'c3']],
    ['all unticked', { a1: false, B2: false }, null, ['a1', 'B2', 'c3']],
    ['one over 8 MB cannot be ticked', { c3: true }, null, ['c3']],
    ['resend: ticked as last time, ids in any case', {}, ['b2'], ['a1', 'c3']],
    ['resend: a box ticked again', { a1: true }, ['b2'], ['c3']],
    ['resend: nothing sent last time', {}, [], ['a1', 'B2', 'c3']],
  ])('%s', (_n, choice, resent, left) => expect(JSON.parse(fields({ choice, resent }).excludeAttachmentIds)).toEqual(left));
  it('signature off', () => expect(fields({ signature: false }).signature).toBe('off'));
  it('a box counts as changed only when it differs from how it started', () => {
    expect(choiceChanged(draft.originals, {}, null)).toBe(false);
    expect(choiceChanged(draft.originals, { a1: true }, null)).toBe(false);
    expect(choiceChanged(draft.originals, { a1: false }, null)).toBe(true);
    expect(choiceChanged(draft.originals, { c3: true }, null)).toBe(false);
    expect(choiceChanged(draft.originals, { a1: true }, ['a1'])).toBe(false);
    expect(choiceChanged(draft.originals, { B2: true }, ['a1'])).toBe(true);
  });
});

describe('file checks', () => {
  it.each([
    ['11 files', files(), files(...Array(11).fill(1)), 'Up to 10 attachments per email'],
    ['count before size', files(...Array(9).fill(1)), files(11 * MB, 1), 'Up to 10 attachments per email'],
    ['one over 10 MB', files(), files(10 * MB + 1), 'Each attachment must be 10 MB or less'],
    ['total over 25 MB', files(10 * MB, 10 * MB), files(5 * MB + 1), 'Attachments must total 25 MB or less'],
  ])('reply: %s', (_n, have, added, want) => expect(replyFileRefusal(have, added, t)).toBe(want));
  it('reply accepts 10 files of 2.5 MB', () => expect(replyFileRefusal(files(), files(...Array(10).fill(2.5 * MB)), t)).toBeNull());
  it('forward: count, then size; the total waits for send', () => {
    expect(forwardFileRefusal(files(...Array(10).fill(1)), files(1), t)).toBe('You can add up to 10 extra attachments');
    expect(forwardFileRefusal(files(), files(10 * MB + 1), t)).toBe('Each attachment must be 10 MB or less');
    expect(forwardFileRefusal(files(10 * MB, 10 * MB), files(10 * MB), t)).toBeNull();
  });
});

describe('dirty and send rules', () => {
  const reply = { text: '', cc: '', bcc: '', files: [] as unknown[] };
  it.each([
    ['empty', reply, false],
    ['blank text', { ...reply, text: ' \n ' }, false],
    ['text', { ...reply, text: 'hi' }, true],
    ['cc', { ...reply, cc: 'a@x.com' }, true],
    ['bcc', { ...reply, bcc: 'a' }, true],
    ['a file', { ...reply, files: [1] }, true],
  ])('reply %s → %s', (_n, d, want) => expect(replyDirty(d)).toBe(want));
  const fwd = { to: [], cc: [], bcc: [], pending: '', note: '', files: [] as unknown[], excludedChanged: false };
  it.each([
    ['empty', fwd, false],
    ['a chip', { ...fwd, bcc: ['a@x.com'] }, true],
    ['pending text', { ...fwd, pending: 'a@' }, true],
    ['note', { ...fwd, note: 'fyi' }, true],
    ['upload', { ...fwd, files: [1] }, true],
    ['changed choice', { ...fwd, excludedChanged: true }, true],
  ])('forward %s → %s', (_n, d, want) => expect(forwardDirty(d)).toBe(want));
  it('a reply goes with only a file, not with neither, not while sending', () => {
    expect(replySendable({ text: '', files: [1] }, false)).toBe(true);
    expect(replySendable({ text: '  ', files: [] }, false)).toBe(false);
    expect(replySendable({ text: 'hi', files: [] }, true)).toBe(false);
  });
  it.each([
    [null, true, 'forward', false, null],
    ['reply', false, 'forward', false, null],
    ['reply', true, 'forward', false, 'switchToForward'],
    ['reply_all', true, 'forward', false, 'switchToForward'],
    ['forward', true, 'reply', false, 'switchToReply'],
    ['forward', true, 'forward', true, 'resendForward'],
    ['forward', true, 'forward', false, null],
    ['reply', true, 'reply_all', false, null],
  ] as const)('open %s dirty %s → %s (resend %s) asks %s', (open, dirty, next, resend, want) => expect(switchQuestion(open, dirty, next, resend)).toBe(want));
});

describe('resend values', () => {
  it.each([
    ['note\n\n---------- Forwarded message ----------\nFrom: a', 'note'],
    ['  hello  \n---------- 转发的邮件 ----------\nx\n---------- Forwarded message ----------', 'hello'],
    ['no separator\n', 'no separator'],
    ['---------- Forwarded message ----------\nbody', ''],
    ['text -- ---------- Forwarded message ---------- inline', 'text -- ---------- Forwarded message ---------- inline'],
  ])('note of %j', (body, want) => expect(noteOf(body)).toBe(want));
  const entries = readHistory({
    replies: [
      {
        id: 'f1',
        status: 'failed',
        reply_mode: 'forward',
        to_recipients: [{ name: 'A', address: 'a@x.com' }],
        cc_recipients: [],
        bcc_recipients: ['b@y.org'],
        body_text: 'See below\n---------- Forwarded message ----------\nold',
        attachments: [
          { source: 'original', attachmentId: 'att1', filename: 'q.pdf' },
          { source: 'upload', attachmentId: '', filename: 'extra.txt' },
          { source: 'other', filename: 'x' },
        ],
        created_at: '2026-01-01T00:00:00Z',
      },
      { id: 'r1', status: 'queued', reply_mode: 'reply_all', to_recipients: [], cc_recipients: [{ address: 'c@z.io' }, { address: 'd@z.io' }], bcc_recipients: [], body_text: 'Thanks', sender: null },
      { status: 'sent' },
    ],
  });
  it('reads entries forgivingly', () => {
    expect(entries.map((e) => [e.id, e.status, e.sender])).toEqual([
      ['f1', 'failed', null],
      ['r1', 'sending', null],
    ]);
  });
  it('a forward comes back with its addresses, note, original ids and upload names', () => {
    expect(resendValues(entries[0])).toEqual({ mode: 'forward', to: ['a@x.com'], cc: [], bcc: ['b@y.org'], note: 'See below', originalIds: ['att1'], uploadNames: ['extra.txt'] });
  });
  it('a reply comes back in its old mode with the text and joined Cc', () => {
    expect(resendValues(entries[1])).toEqual({ mode: 'reply_all', text: 'Thanks', cc: 'c@z.io, d@z.io', bcc: '' });
  });
});

describe('compose links', () => {
  it.each([
    ['?focus=e1&compose=replyAll', 'e1', { id: 'e1', mode: 'reply_all' }],
    ['?compose=forward', 'e1', { id: 'e1', mode: 'forward' }],
    ['?compose=reply', null, null],
    ['?compose=delete', 'e1', null],
  ])('%s', (search, focus, want) => expect(composeRequest(search, focus)).toEqual(want));
});

describe('the recipients of a reply', () => {
  const original = {
    senderAddress: 'Ann@X.test',
    replyTo: [] as { address: string }[],
    to: [{ address: 'me@box.test' }, { address: 'bo@x.test' }, { address: 'ann@x.test' }, { address: 'not an address' }],
    cc: [{ address: 'Cy@x.test' }, { address: 'BO@x.test' }],
  };
  it.each([
    ['reply', original, { to: ['ann@x.test'], cc: [] }],
    ['reply_all', original, { to: ['ann@x.test', 'bo@x.test'], cc: ['cy@x.test'] }],
    ['reply_all', { ...original, replyTo: [{ address: 'desk@x.test' }] }, { to: ['desk@x.test', 'bo@x.test', 'ann@x.test'], cc: ['cy@x.test'] }],
    ['reply_all', { ...original, senderAddress: 'ME@box.test', to: [], cc: [] }, { to: [], cc: [] }],
  ] as const)('%s to %o', (mode, o, want) => {
    expect(replyRecipients(mode, ' Me@Box.test ', o)).toEqual(want);
  });
});
