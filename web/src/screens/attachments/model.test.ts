import { describe, expect, it } from 'vitest';
import { fill } from '../../frame/i18n';
import { attachmentsTexts } from '../../texts/attachments';
import {
  afterRetry,
  afterUnlock,
  Attachment,
  AT,
  blockOf,
  extensionOf,
  kindOf,
  marksOf,
  PARTIAL_NOTE,
  previewOf,
  readAttachments,
  rememberNotice,
  senderDomain,
  sizeText,
  statusText,
  unlockBody,
  visionEngine,
} from './model';

const zh: AT = (k, v) => fill(attachmentsTexts.zh[k], v);
const en: AT = (k, v) => fill(attachmentsTexts.en[k], v);

function att(extra: Record<string, unknown> = {}): Attachment {
  const [a] = readAttachments({ attachments: [{ id: 'a1', filename: 'f.pdf', content_type: 'application/pdf', size_bytes: 2048, ...extra }] });
  return a;
}

describe('attachment kinds', () => {
  it.each([
    ['账单.PDF', 'application/octet-stream', 'pdf'],
    ['x.bin', 'application/pdf; name="x"', 'pdf'],
    ['IMG_1.HEIC', 'application/octet-stream', 'image'],
    ['scan', 'image/tiff', 'image'],
    ['a.docx', '', 'word'],
    ['a', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'word'],
    ['a.csv', 'text/csv', 'excel'],
    ['a', 'application/vnd.oasis.opendocument.spreadsheet', 'excel'],
    ['deck.key', '', 'slides'],
    ['a.7z', '', 'archive'],
    ['a', 'application/x-compressed', 'archive'],
    ['mail.eml', '', 'text'],
    ['a', 'TEXT/Plain; charset=utf-8', 'text'],
    // nine characters after the dot are no extension
    ['file.abcdefghi', 'application/octet-stream', 'other'],
    ['file.pdfxxxxxx', '', 'other'],
    ['file.docx.exe', '', 'other'],
  ])('%s (%s) is %s', (name, type, kind) => {
    expect(kindOf(name, type)).toBe(kind);
  });

  it.each([
    ['x.ABCDEFGH', 'abcdefgh'],
    ['file.abcdefghi', ''],
    ['a.tar.GZ', 'gz'],
    ['no-dot', ''],
    ['trailing.', ''],
    ['名.文件', ''],
  ])('the extension of %s is "%s"', (name, want) => {
    expect(extensionOf(name)).toBe(want);
  });
});

describe('previewable files', () => {
  it.each([
    ['a.pdf', 'application/pdf', { mode: 'direct', type: 'application/pdf' }],
    ['photo', 'IMAGE/JPEG; name=photo', { mode: 'direct', type: 'image/jpeg' }],
    ['账单.PDF', 'application/octet-stream', { mode: 'fetch', type: 'application/pdf' }],
    ['a.JPG', 'application/octet-stream', { mode: 'fetch', type: 'image/jpeg' }],
    ['a.webp', '', { mode: 'fetch', type: 'image/webp' }],
    ['IMG.heic', 'image/heic', null],
    ['a.bmp', 'image/bmp', null],
    ['a.docx', 'application/pdf-like', null],
  ])('%s (%s)', (name, type, want) => {
    expect(previewOf(name, type)).toEqual(want);
  });
});

describe('size text', () => {
  it.each([
    [0, '1 KB'],
    [300, '1 KB'],
    [1536, '2 KB'],
    [1024 * 1023, '1023 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [1024 * 1024, '1.0 MB'],
    [Math.round(2.56 * 1024 * 1024), '2.6 MB'],
  ])('%d bytes → %s', (bytes, want) => {
    expect(sizeText(bytes)).toBe(want);
  });
});

describe('reading marks', () => {
  const when = (iso: string) => `@${iso}`;
  const keys = (a: Attachment) => marksOf(a, zh, when).map((m) => m.key);
  it.each([
    ['vision read', { parsed_by: 'AI 识别（Qwen-VL）', parser_status: 'completed' }, ['vision']],
    ['vision read partly', { parsed_by: 'AI 识别', parser_status: 'completed', parser_error: PARTIAL_NOTE }, ['vision', 'partial']],
    ['vision ran without text', { parsed_by: 'AI 识别', parser_status: 'completed', parser_error: 'AI 识别没有读出文字' }, []],
    ['vision refused', { parsed_by: 'AI 识别（已跳过）', parser_status: 'completed' }, []],
    ['parser plug-in', { parsed_by: 'ocr-plus', parser_status: 'completed' }, ['parser']],
    ['parser with an error', { parsed_by: 'ocr-plus', parser_status: 'completed', parser_error: 'x' }, []],
    ['scan and saved password', { scan_suspected: true, password_memory_id: 'm1' }, ['scan', 'memory']],
  ])('%s', (_n, extra, want) => {
    expect(keys(att(extra))).toEqual(want);
  });

  it('the vision title names the engine and the time', () => {
    const [m] = marksOf(att({ parsed_by: 'AI 识别（Qwen-VL）', parser_status: 'completed', parsed_at: 'T1' }), zh, when);
    expect(m.title).toContain('Qwen-VL');
    expect(m.title).toContain('@T1');
    expect(visionEngine('AI 识别')).toBe('AI');
    expect(visionEngine('AI 识别（）')).toBe('AI');
  });
});

describe('blocks', () => {
  it.each([
    [{ password_required: true, analysis_status: 'completed' }, 'password'],
    [{ analysis_status: 'completed' }, 'analysis'],
    [{ analysis_status: 'skipped' }, 'status'],
  ])('%j → %s', (extra, want) => {
    expect(blockOf(att(extra))).toBe(want);
  });
});

describe('status table', () => {
  const SCAN = '没有文字层（可能是扫描件），内置功能读不出里面的字';
  const UNSUP = '该附件格式暂不支持文本分析';
  const FAIL = '内置功能读取这个附件时出错';
  const v = (status: string, extra: Record<string, unknown> = {}) => ({ parsed_by: 'AI 识别', parser_status: status, ...extra });
  it.each([
    ['pending, nothing read', { analysis_status: 'pending' }, '附件正在提取和分析'],
    ['processing after a vision read', { analysis_status: 'processing', ...v('completed') }, 'AI 识别已读出文字，正在分析'],
    ['pending after a parser read', { analysis_status: 'pending', parsed_by: 'ocr', parser_status: 'completed' }, '解析插件已读出文字，正在分析'],
    ['failed without parser state', { analysis_status: 'failed' }, '附件分析失败，系统会自动重试'],
    ['failed after a vision read', { analysis_status: 'failed', ...v('completed') }, '附件分析失败，系统会自动重试'],
    ['skipped by the limit with its message', { analysis_status: 'skipped', scan_suspected: true, parsed_by: 'AI 识别（已跳过）', parser_status: 'failed', parser_error: '今天的识别次数用完了' }, `${SCAN}；没有交给 AI 识别：今天的识别次数用完了，请下载后自己看`],
    ['skipped without a message', { analysis_status: 'skipped', parsed_by: 'AI 识别（已跳过）', parser_status: 'failed' }, `${UNSUP}；没有交给 AI 识别：超过识别上限，请下载后自己看`],
    ['vision queued', { analysis_status: 'skipped', scan_suspected: true, ...v('queued') }, `${SCAN}，正在交给 AI 识别…`],
    ['vision failed', { analysis_status: 'skipped', ...v('failed', { parser_error: '超时' }) }, `${UNSUP}；AI 识别没读成：超时，请下载后自己看`],
    ['vision failed, no reason', { analysis_status: 'skipped', ...v('failed') }, `${UNSUP}；AI 识别没读成：原因未知，请下载后自己看`],
    ['vision without text', { analysis_status: 'skipped', ...v('completed', { parser_error: 'AI 识别没有读出文字' }) }, `${UNSUP}；AI 识别也没读出文字，请下载后自己看`],
    ['failed analysis, vision without text', { analysis_status: 'failed', ...v('completed', { parser_error: 'AI 识别没有读出文字' }) }, `${FAIL}；AI 识别也没读出文字，请下载后自己看`],
    ['parser queued with a note', { analysis_status: 'skipped', parsed_by: 'ocr', parser_status: 'queued', parser_error: '排队第 2' }, `${UNSUP}，正在交给解析插件读取…（排队第 2）`],
    ['parser failed', { analysis_status: 'skipped', parsed_by: 'ocr', parser_status: 'failed', parser_error: '坏文件' }, `${UNSUP}；解析插件也没读出来（坏文件），请下载后自己看`],
    ['parser completed without text', { analysis_status: 'skipped', parsed_by: 'ocr', parser_status: 'completed', parser_error: '空' }, `${UNSUP}；解析插件也没读出来，请下载后自己看`],
    ['scan suspected', { analysis_status: 'skipped', scan_suspected: true }, `${SCAN}，请下载后自己看`],
    ['unsupported', { analysis_status: 'skipped' }, UNSUP],
  ])('%s', (_n, extra, want) => {
    expect(statusText(att(extra), zh)).toBe(want);
  });

  it('reads in English too', () => {
    expect(statusText(att({ analysis_status: 'skipped', parsed_by: 'AI 识别（已跳过）', parser_status: 'failed' }), en)).toBe(
      "Text analysis isn't supported for this format yet. Not sent to AI vision: over the recognition limit. Download it to read",
    );
  });
});

describe('notice after remembering', () => {
  it.each([
    [zh, 'bank.example', '密码能打开附件的话，系统会记住它；以后 bank.example 发到这个邮箱的加密附件会自动打开'],
    [zh, null, '密码能打开附件的话，系统会记住它；以后这个发件域发到这个邮箱的加密附件会自动打开'],
    [en, 'bank.example', 'If the password opens the attachment, it will be saved. Encrypted attachments from bank.example to this mailbox will open automatically'],
    [en, null, 'If the password opens the attachment, it will be saved. Encrypted attachments from this domain to this mailbox will open automatically'],
  ])('%#', (t, domain, want) => {
    expect(rememberNotice(domain, t)).toBe(want);
  });

  it.each([
    ['Bills <x>', null],
    ['bills@Bank.Example ', 'bank.example'],
    ['a@b@c.example', 'c.example'],
    ['x@', null],
    [null, null],
  ])('the domain of %s is %s', (address, want) => {
    expect(senderDomain(address)).toBe(want);
  });
});

describe('states shown at once', () => {
  it('after an accepted password: unlocked and pending, the reason gone, the rest kept', () => {
    const a = att({ password_required: true, extraction_status: 'unsupported', analysis_status: 'skipped', analysis_reason: 'PDF 密码不正确，请重新输入', scan_suspected: true });
    const b = afterUnlock(a);
    expect(b).toEqual({ ...a, password_required: false, extraction_status: 'pending', analysis_status: 'pending', analysis_reason: null });
    expect([blockOf(a), blockOf(b)]).toEqual(['password', 'status']);
    expect(statusText(b, zh)).toBe('附件正在提取和分析');
  });

  it('after a queued retry: vision queued, the earlier error gone', () => {
    const a = att({ analysis_status: 'skipped', parsed_by: 'AI 识别（已跳过）', parser_status: 'failed', parser_error: '今天的识别次数用完了' });
    const b = afterRetry(a);
    expect([b.parser_status, b.parser_error, b.parsed_by]).toEqual(['queued', null, 'AI 识别']);
    expect(statusText(b, zh)).toBe('该附件格式暂不支持文本分析，正在交给 AI 识别…');
  });
});

describe('unlock request body', () => {
  it.each([
    ['plain', [' pw ', false, 'x', true], { attachmentId: 'a1', password: ' pw ' }],
    ['remembered with a keyword', ['pw', true, ' 6225 ', true], { attachmentId: 'a1', password: 'pw', remember: true, rememberKeyword: '6225' }],
    ['remembered, blank keyword', ['pw', true, '  ', true], { attachmentId: 'a1', password: 'pw', remember: true }],
    ['ticked by a read-only user', ['pw', true, 'k', false], { attachmentId: 'a1', password: 'pw' }],
  ] as const)('%s', (_n, [pw, remember, keyword, canAct], want) => {
    expect(unlockBody('a1', pw, remember, keyword, canAct)).toEqual(want);
  });
});

describe('list answer', () => {
  it('defaults what is missing and drops entries without an id', () => {
    const list = readAttachments({ attachments: [{ id: 'x', analysis_labels: null, size_bytes: '5' }, { filename: 'no id' }, null] });
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ analysis_labels: [], size_bytes: 0, password_required: false, analysis_status: null });
  });
});
