// The kit's twins of the plug-in definition rules: the validator that
// checks, cleans and normalises a custom plug-in's definition, the lenient
// reader that turns any stored value into a usable definition, and the
// default highlight. They follow the program's own rules, with three
// differences of the script world: lengths count UTF-16 code units and the
// white-space class is the script's, a definition stored as JSON text is
// not parsed (the fallback is used), and reminder days also read the
// hexadecimal, octal and binary number forms.

import publicDomains from '../../../web/src/apps/public_domains.json';

export type FieldType = 'text' | 'number' | 'date' | 'money';

export interface SceneField {
  name: string;
  type: FieldType;
  hint: string;
  label: string;
}

export interface Sender {
  address: string;
  name: string | null;
}

export interface SceneDefinition {
  domains: string[];
  senderAddresses?: string[];
  senders?: Sender[];
  sampleEmailIds?: string[];
  keywords: string[];
  fields: SceneField[];
  matterKey: string[];
  titleTemplate: string;
  nextStepTemplate: string;
  dueDateField: string | null;
  doneLabel: string | null;
  suggestClose: { field: string; equals: string } | null;
  highlight: string[];
  reminders: { daysBefore: number[]; textTemplate: string } | null;
}

export type Validation = { ok: true; definition: SceneDefinition } | { ok: false; error: string };

/** The personal mailbox domains: one data file, also read by the program and the page. */
export const PUBLIC_DOMAINS: readonly string[] = publicDomains;

const LIMITS = {
  domains: 200,
  senderAddresses: 200,
  senders: 10,
  sampleEmailIds: 10,
  keywords: 30,
  fields: 12,
  reminderDays: 5,
  reminderDayMax: 30,
};

export const FIELD_KEY = /^[a-zA-Z][a-zA-Z0-9]{0,39}$/;
const PLACEHOLDER = /\{([a-zA-Z][a-zA-Z0-9]{0,39})\}/g;
const IPV4 = /^(?:[0-9]{1,3}\.){3}[0-9]{1,3}$/;
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const CODES = 'CNY|RMB|USD|HKD|EUR|GBP|JPY|KRW|SGD|AUD|CAD|TWD|MOP|CHF';
const MONEY = [
  /[¥￥$€£₩₹]/,
  /[0-9]\s*(?:万|千)?\s*(?:元|块|美元|美金|港币|港元|欧元|英镑|日元|韩元|人民币|新台币|澳元|加元|新币)/,
  new RegExp(`(?:^|[^A-Za-z0-9_])(?:${CODES})\\s*[0-9]`, 'i'),
  new RegExp(`[0-9]\\s*(?:${CODES})(?:$|[^A-Za-z0-9_])`, 'i'),
  /[0-9]{1,3}(?:,[0-9]{3})+/,
];
const NUMBER_RUN = /[0-9.]+/g;
const TWO_DECIMALS = /^[0-9]+\.[0-9]{2}$/;
const FIELD_TYPES: FieldType[] = ['text', 'number', 'date', 'money'];

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** White-space runs become one blank, the ends are trimmed, the first `max` UTF-16 units kept. */
export function cleanLine(value: unknown, max: number): string {
  if (typeof value !== 'string') return '';
  // no blank left at the end by the cut, so a cleaned text cleans to itself
  return value.split(/\s+/).filter(Boolean).join(' ').slice(0, max).replace(/ $/, '');
}

export function strings(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

export function uniqueStrings(values: string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const v of values) {
    if (!v || seen.has(v)) continue;
    seen.add(v);
    out.push(v);
  }
  return out;
}

export function normalizeDomain(text: string): string | null {
  const d = text.trim().toLowerCase().replace(/\.+$/, '');
  if (!d || /[*/@]/.test(d) || !d.includes('.')) return null;
  if (IPV4.test(d)) return null;
  if (d.split('.').some((label) => !label || label.length > 63)) return null;
  if (!/^[a-z0-9.-]+$/.test(d)) return null;
  return d;
}

export function isPublicDomain(text: string): boolean {
  const d = text.trim().toLowerCase();
  return PUBLIC_DOMAINS.some((p) => d === p || d.endsWith('.' + p));
}

function angleAddress(text: string): string {
  if (text.endsWith('>') && text.includes('<')) return text.slice(text.lastIndexOf('<') + 1, text.length - 1);
  return text;
}

export function extractDomains(texts: string[]): { company: string[]; personal: string[] } {
  const company = new Set<string>();
  const personal = new Set<string>();
  for (const raw of texts) {
    let t = angleAddress(raw.trim());
    if (t.includes('@')) t = t.slice(t.lastIndexOf('@') + 1);
    const d = normalizeDomain(t);
    if (d) (isPublicDomain(d) ? personal : company).add(d);
  }
  return { company: [...company], personal: [...personal] };
}

export function keepSenderAddresses(texts: string[]): string[] {
  const kept: string[] = [];
  const seen = new Set<string>();
  for (const raw of texts) {
    const t = raw.trim();
    if (!t || seen.has(t.toLowerCase())) continue;
    if (!extractDomains([t]).company.length) continue;
    seen.add(t.toLowerCase());
    kept.push(t);
    if (kept.length >= LIMITS.senderAddresses) break;
  }
  return kept;
}

export function senderNameKey(name?: string | null): string {
  return name ? name.split(/\s+/).filter(Boolean).join(' ').toLowerCase() : '';
}

export function sampleSenders(pairs: { address: string; name?: string | null }[]): Sender[] {
  const kept: Sender[] = [];
  for (const pair of pairs) {
    const address = angleAddress(pair.address.trim()).trim().toLowerCase();
    if (!address.includes('@') || !extractDomains([address]).company.length) continue;
    const name = cleanLine(pair.name ?? null, 80) || null;
    const clash = kept.some(
      (s) => s.address === address && (name === null || senderNameKey(s.name) === senderNameKey(name)),
    );
    if (clash) continue;
    kept.push({ address, name });
    if (kept.length >= LIMITS.senders) break;
  }
  return kept;
}

export function reminderDays(value: unknown): number[] {
  if (!Array.isArray(value)) return [];
  const texts = value.map((v) => (typeof v === 'number' ? String(v) : typeof v === 'string' ? v : 'x'));
  const days: number[] = [];
  for (const text of uniqueStrings(texts)) {
    const t = text.trim();
    const n = t === '' ? 0 : Number(t);
    if (!Number.isInteger(n) || n < 0 || n > LIMITS.reminderDayMax || days.includes(n)) continue;
    days.push(n);
  }
  return days;
}

export function unknownPlaceholder(template: string, fieldNames: Set<string>): string | null {
  for (const m of template.matchAll(PLACEHOLDER)) {
    const key = m[1];
    if (key !== 'name' && !fieldNames.has(key)) return key;
  }
  return null;
}

export function containsMoney(text: string): boolean {
  if (MONEY.some((p) => p.test(text))) return true;
  return (text.match(NUMBER_RUN) ?? []).some((run) => TWO_DECIMALS.test(run));
}

export function defaultHighlight(fields: { name: string; type: string }[]): string[] {
  const main = fields.find((f) => f.name === 'title') ?? fields.find((f) => f.type === 'text');
  const typed = fields.filter((f) => f.type === 'date' || f.type === 'money').map((f) => f.name);
  if (typed.length) return uniqueStrings([...(main ? [main.name] : []), ...typed]);
  return fields
    .map((f) => f.name)
    .filter((n) => n !== main?.name)
    .slice(0, 2);
}

function fail(error: string): Validation {
  return { ok: false, error };
}

export function validateUserSceneDefinition(value: unknown, requireSenderDomains = false): Validation {
  if (!isPlainObject(value)) return fail('配置不对');

  const domainSet = new Set<string>();
  for (const element of Array.isArray(value.domains) ? value.domains : []) {
    if (typeof element !== 'string') continue;
    let t = element.trim();
    if (t.includes('@')) t = t.slice(t.lastIndexOf('@') + 1);
    const d = normalizeDomain(t);
    if (!d) continue;
    if (isPublicDomain(d)) return fail(`不能用公共邮箱域名：${d}`);
    domainSet.add(d);
    if (domainSet.size > LIMITS.domains) return fail(`发件域名最多 ${LIMITS.domains} 个`);
  }
  const domains = [...domainSet];

  const keywords = uniqueStrings(
    (Array.isArray(value.keywords) ? value.keywords : []).map((k) => cleanLine(k, 40)).filter((k) => k.length >= 2),
  );
  if (keywords.length > LIMITS.keywords) return fail(`主题关键词最多 ${LIMITS.keywords} 个`);

  const senderAddresses = keepSenderAddresses(strings(value.senderAddresses));
  const sampleEmailIds = uniqueStrings(strings(value.sampleEmailIds).filter((id) => id.length === 36 && UUID.test(id))).slice(
    0,
    LIMITS.sampleEmailIds,
  );
  const pairs: { address: string; name?: string }[] = [];
  for (const s of Array.isArray(value.senders) ? value.senders : []) {
    if (isPlainObject(s) && typeof s.address === 'string') {
      pairs.push({ address: s.address, name: typeof s.name === 'string' ? s.name : undefined });
    }
  }
  const senders = sampleSenders(pairs);

  if (requireSenderDomains && !domains.length) return fail('启用前要有发件域名（从样例或发件地址抽，不能只靠一句话）');

  if (!Array.isArray(value.fields) || value.fields.length < 1 || value.fields.length > LIMITS.fields) {
    return fail(`字段要有 1 到 ${LIMITS.fields} 个`);
  }
  const fields: SceneField[] = [];
  const names = new Set<string>();
  for (const f of value.fields) {
    if (!isPlainObject(f)) return fail('字段格式不对');
    const name = typeof f.name === 'string' ? f.name.trim() : '';
    if (!FIELD_KEY.test(name)) return fail(`字段名不合法：${name || '空'}`);
    if (names.has(name)) return fail(`字段名重复：${name}`);
    if (!FIELD_TYPES.includes(f.type as FieldType)) return fail(`字段 ${name} 的类型不对`);
    const hint = cleanLine(f.hint, 80);
    if (!hint) return fail(`字段 ${name} 要有一句给模型的说明`);
    const label = cleanLine(f.label, 40) || name;
    names.add(name);
    fields.push({ name, type: f.type as FieldType, hint, label });
  }

  const matterKey = uniqueStrings(strings(value.matterKey).filter((n) => names.has(n)));
  if (!matterKey.length) return fail('事务键至少要选一个字段');

  const titleTemplate = cleanLine(value.titleTemplate, 200);
  const nextStepTemplate = cleanLine(value.nextStepTemplate, 200);
  const badTitle = unknownPlaceholder(titleTemplate, names);
  if (badTitle) return fail(`标题模板里有不认识的字段：${badTitle}`);
  const badNext = unknownPlaceholder(nextStepTemplate, names);
  if (badNext) return fail(`下一步模板里有不认识的字段：${badNext}`);

  let dueDateField: string | null = null;
  if (typeof value.dueDateField === 'string' && value.dueDateField) {
    if (!fields.some((f) => f.name === value.dueDateField && f.type === 'date')) return fail('截止必须选一个日期字段');
    dueDateField = value.dueDateField;
  }

  const doneLabel = cleanLine(value.doneLabel, 20) || null;

  let suggestClose: SceneDefinition['suggestClose'] = null;
  if (isPlainObject(value.suggestClose)) {
    const field = typeof value.suggestClose.field === 'string' ? value.suggestClose.field : '';
    const equals = cleanLine(value.suggestClose.equals, 80);
    if (!names.has(field) || !equals) return fail('建议关闭的字段或值不对');
    suggestClose = { field, equals };
  }

  const highlight = uniqueStrings(strings(value.highlight).filter((n) => names.has(n)));

  let reminders: SceneDefinition['reminders'] = null;
  if (isPlainObject(value.reminders)) {
    const daysBefore = reminderDays(value.reminders.daysBefore);
    if (daysBefore.length < 1 || daysBefore.length > LIMITS.reminderDays) {
      return fail(`提醒天数 1 到 ${LIMITS.reminderDays} 个，取值 0 到 ${LIMITS.reminderDayMax}`);
    }
    const textTemplate = cleanLine(value.reminders.textTemplate, 120);
    if (!textTemplate) return fail('提醒文案不能空');
    if (containsMoney(textTemplate)) return fail('提醒文案不能带金额');
    const bad = unknownPlaceholder(textTemplate, names);
    if (bad) return fail(`提醒文案里有不认识的字段：${bad}`);
    reminders = { daysBefore, textTemplate };
  }

  const definition: SceneDefinition = {
    domains,
    senderAddresses,
    ...(senders.length ? { senders } : {}),
    ...(sampleEmailIds.length ? { sampleEmailIds } : {}),
    keywords,
    fields,
    matterKey,
    titleTemplate,
    nextStepTemplate,
    dueDateField,
    doneLabel,
    suggestClose,
    highlight,
    reminders,
  };
  return { ok: true, definition };
}

/** The definition the lenient reader gives for a value that does not validate. */
export function fallbackDefinition(): SceneDefinition {
  return {
    domains: [],
    keywords: [],
    fields: [{ name: 'title', type: 'text', hint: '名称', label: '名称' }],
    matterKey: ['title'],
    titleTemplate: '{title}',
    nextStepTemplate: '',
    dueDateField: null,
    doneLabel: null,
    suggestClose: null,
    highlight: [],
    reminders: null,
  };
}

/** Any stored value as a usable definition; a JSON text is not parsed here. Never throws. */
export function asDefinition(value: unknown): SceneDefinition {
  if (typeof value === 'string') return fallbackDefinition();
  const checked = validateUserSceneDefinition(value, false);
  return checked.ok ? checked.definition : fallbackDefinition();
}
