// What the reader's attachments panel makes of one attachment record: its
// kind, whether and how it can be previewed, its size text, the marks that
// say how its text was read, which block it shows and the status sentence,
// and the state shown at once after a password or a recognition retry was
// accepted. Pure functions over the list answer and the text table.

import type { T } from '../../frame/i18n';
import type { attachmentsTexts } from '../../texts/attachments';

export type AT = T<Extract<keyof typeof attachmentsTexts.zh, string>>;

export interface Attachment {
  id: string;
  filename: string;
  content_type: string;
  size_bytes: number;
  password_required: boolean;
  extraction_status: string | null;
  analysis_status: string | null;
  analysis_reason: string | null;
  analysis_risk_level: string | null;
  analysis_labels: string[];
  analysis_summary: string | null;
  parser_status: string | null;
  parser_error: string | null;
  parsed_by: string | null;
  parsed_at: string | null;
  scan_suspected: boolean;
  password_memory_id: string | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/** The list answer's attachments; entries without an id are left out. */
export function readAttachments(raw: Record<string, unknown>): Attachment[] {
  const rows = Array.isArray(raw.attachments) ? raw.attachments : [];
  return rows
    .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object' && typeof (r as Record<string, unknown>).id === 'string')
    .map((r) => ({
      id: r.id as string,
      filename: text(r.filename) ?? '',
      content_type: text(r.content_type) ?? '',
      size_bytes: typeof r.size_bytes === 'number' && Number.isFinite(r.size_bytes) ? r.size_bytes : 0,
      password_required: r.password_required === true,
      extraction_status: text(r.extraction_status),
      analysis_status: text(r.analysis_status),
      analysis_reason: text(r.analysis_reason),
      analysis_risk_level: text(r.analysis_risk_level),
      analysis_labels: Array.isArray(r.analysis_labels) ? r.analysis_labels.filter((l): l is string => typeof l === 'string') : [],
      analysis_summary: text(r.analysis_summary),
      parser_status: text(r.parser_status),
      parser_error: text(r.parser_error),
      parsed_by: text(r.parsed_by),
      parsed_at: text(r.parsed_at),
      scan_suspected: r.scan_suspected === true,
      password_memory_id: text(r.password_memory_id),
    }));
}

export type Kind = 'pdf' | 'image' | 'word' | 'excel' | 'slides' | 'archive' | 'text' | 'other';

/** The file name's extension: 1 to 8 letters or digits after the last dot, lower-cased; '' when none. */
export function extensionOf(filename: string): string {
  const m = /\.([A-Za-z0-9]{1,8})$/.exec(filename);
  return m ? m[1].toLowerCase() : '';
}

/** The MIME type lower-cased without parameters. */
export function mimeOf(contentType: string): string {
  return (contentType.split(';')[0] ?? '').trim().toLowerCase();
}

const KIND_RULES: [Kind, string[], (mime: string) => boolean][] = [
  ['pdf', ['pdf'], (m) => m === 'application/pdf'],
  ['image', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'heic'], (m) => m.startsWith('image/')],
  ['word', ['doc', 'docx', 'rtf', 'odt'], (m) => m.includes('word')],
  ['excel', ['xls', 'xlsx', 'csv', 'ods'], (m) => m.includes('excel') || m.includes('spreadsheet')],
  ['slides', ['ppt', 'pptx', 'key', 'odp'], (m) => m.includes('presentation') || m.includes('powerpoint')],
  ['archive', ['zip', 'rar', '7z', 'gz', 'tar'], (m) => m.includes('zip') || m.includes('compressed')],
  ['text', ['txt', 'log', 'eml'], (m) => m.startsWith('text/')],
];

export function kindOf(filename: string, contentType: string): Kind {
  const ext = extensionOf(filename);
  const mime = mimeOf(contentType);
  for (const [kind, exts, byMime] of KIND_RULES) if (exts.includes(ext) || byMime(mime)) return kind;
  return 'other';
}

const DIRECT = new Set(['application/pdf', 'image/png', 'image/jpeg', 'image/gif', 'image/webp']);
const BY_EXTENSION: Record<string, string> = {
  pdf: 'application/pdf',
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
};

/**
 * How a file can be previewed: shown directly from the local API when its
 * declared type is one the page shows; else fetched and wrapped as a local
 * object of the type its extension names; else not at all.
 */
export type Preview = { mode: 'direct'; type: string } | { mode: 'fetch'; type: string } | null;

export function previewOf(filename: string, contentType: string): Preview {
  const mime = mimeOf(contentType);
  if (DIRECT.has(mime)) return { mode: 'direct', type: mime };
  const byExt = BY_EXTENSION[extensionOf(filename)];
  return byExt ? { mode: 'fetch', type: byExt } : null;
}

const MIB = 1024 * 1024;

/** From 1 MiB up the size in MiB with one decimal, else whole KiB, at least 1 KB. */
export function sizeText(bytes: number): string {
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

export const VISION_PREFIX = 'AI 识别';
export const VISION_SKIPPED = 'AI 识别（已跳过）';
export const PARTIAL_NOTE = '只读出一部分：AI 单次输出长度到了上限，后面的内容没有识别';

export interface Reading {
  /** Handed to AI vision (a run or a refusal). */
  vision: boolean;
  /** Refused by a limit before any vision run. */
  skipped: boolean;
  readByVision: boolean;
  /** AI vision stopped at its output limit: the text is partial. */
  partial: boolean;
  readByParser: boolean;
  /** A vision attempt ended without a text. */
  visionNoText: boolean;
}

export function readingOf(a: Attachment): Reading {
  const vision = !!a.parsed_by && a.parsed_by.startsWith(VISION_PREFIX);
  const skipped = a.parsed_by === VISION_SKIPPED;
  const completed = a.parser_status === 'completed';
  const readByVision = vision && !skipped && completed && (!a.parser_error || a.parser_error === PARTIAL_NOTE);
  return {
    vision,
    skipped,
    readByVision,
    partial: readByVision && a.parser_error === PARTIAL_NOTE,
    readByParser: !vision && completed && !!a.parsed_by && !a.parser_error,
    visionNoText: vision && (a.parser_status === 'failed' || completed) && !readByVision,
  };
}

/** The engine a vision label names: the label without "AI 识别" and its full-width brackets, else "AI". */
export function visionEngine(parsedBy: string | null): string {
  const rest = (parsedBy ?? '').slice(VISION_PREFIX.length).trim();
  const inner = /^（(.*)）$/.exec(rest);
  const name = (inner ? inner[1] : rest).trim();
  return name || 'AI';
}

export interface Mark {
  key: 'parser' | 'vision' | 'partial' | 'scan' | 'memory';
  label: string;
  title: string;
}

/** The marks shown beside the file name, each with its explanatory title; `when` formats the read time. */
export function marksOf(a: Attachment, t: AT, when: (iso: string) => string): Mark[] {
  const r = readingOf(a);
  const out: Mark[] = [];
  if (r.readByParser) out.push({ key: 'parser', label: t('mark.parser'), title: t('mark.parserTitle', { e: a.parsed_by ?? '' }) });
  if (r.readByVision) {
    const at = a.parsed_at ? when(a.parsed_at) : '';
    out.push({ key: 'vision', label: t('mark.vision'), title: t('mark.visionTitle', { e: visionEngine(a.parsed_by), a: at }) });
  }
  if (r.partial) out.push({ key: 'partial', label: t('mark.partial'), title: t('mark.partialTitle') });
  if (a.scan_suspected) out.push({ key: 'scan', label: t('mark.scan'), title: t('mark.scanTitle') });
  if (a.password_memory_id) out.push({ key: 'memory', label: t('mark.memory'), title: t('mark.memoryTitle') });
  return out;
}

/** Which of the three blocks an attachment shows below its line. */
export function blockOf(a: Attachment): 'password' | 'analysis' | 'status' {
  if (a.password_required) return 'password';
  if (a.analysis_status === 'completed') return 'analysis';
  return 'status';
}

export type RiskLevel = 'critical' | 'high' | 'medium' | 'low';

/** The risk level of a completed analysis; a missing or unknown level counts as low. */
export function riskOf(a: Attachment): RiskLevel {
  const l = a.analysis_risk_level;
  return l === 'critical' || l === 'high' || l === 'medium' ? l : 'low';
}

/** The status sentence of an attachment that is neither locked nor analysed. */
export function statusText(a: Attachment, t: AT): string {
  const r = readingOf(a);
  const failed = a.analysis_status === 'failed';
  const e = failed ? t('base.failed') : a.scan_suspected ? t('base.scan') : t('base.unsupported');
  const ps = a.parser_status;
  if (!failed && a.analysis_status !== 'skipped') {
    return r.readByVision ? t('status.visionRead') : r.readByParser ? t('status.parserRead') : t('status.working');
  }
  if (failed && (r.readByVision || r.readByParser || !ps)) return t('status.retrying');
  if (r.skipped) return t('status.visionSkipped', { e, a: a.parser_error || t('status.overLimit') });
  if (r.vision && ps === 'queued') return t('status.visionQueued', { e });
  if (r.vision && ps === 'failed') return t('status.visionFailed', { e, a: a.parser_error || t('status.unknownReason') });
  if (r.vision && ps === 'completed') return t('status.visionNoText', { e });
  if (ps === 'queued') return t('status.parserQueued', { e }) + (a.parser_error ? t('status.parserNote', { e: a.parser_error }) : '');
  if (ps === 'failed' || ps === 'completed') {
    const err = ps === 'failed' && a.parser_error ? t('status.parserError', { e: a.parser_error }) : '';
    return t('status.parserFailed', { e }) + err + t('status.downloadToRead');
  }
  if (a.scan_suspected) return t('status.scan', { e });
  return e;
}

/** The notice after a password was accepted with remembering asked; `domain` is the sender's, when known. */
export function rememberNotice(domain: string | null, t: AT): string {
  return t('notice.remember', { e: domain ? t('notice.domain', { e: domain }) : t('notice.noDomain') });
}

/** The sender's domain of an address, lower-cased; null when the address has none. */
export function senderDomain(address: string | null | undefined): string | null {
  const a = (address ?? '').trim();
  const at = a.lastIndexOf('@');
  const d = at >= 0 ? a.slice(at + 1).trim().toLowerCase() : '';
  return d || null;
}

/** An attachment as shown at once after its password was accepted. */
export function afterUnlock(a: Attachment): Attachment {
  return { ...a, password_required: false, extraction_status: 'pending', analysis_status: 'pending', analysis_reason: null };
}

/** An attachment as shown at once after its recognition was handed to AI vision again. */
export function afterRetry(a: Attachment): Attachment {
  return { ...a, parser_status: 'queued', parser_error: null, parsed_by: VISION_PREFIX };
}

export const KEYWORD_MAX = 100;

/** What the unlock request sends: remembering only when ticked by a user who may act, the keyword trimmed and only when typed. */
export function unlockBody(id: string, password: string, remember: boolean, keyword: string, canAct: boolean): Record<string, unknown> {
  const body: Record<string, unknown> = { attachmentId: id, password };
  if (remember && canAct) {
    body.remember = true;
    const k = keyword.trim();
    if (k) body.rememberKeyword = k;
  }
  return body;
}
