// The AI guidance screen's data: the overview as the page reads it (an empty
// one when the first load failed), the rules of the draft and the active
// guidance merged into one list, a rule's identity and summary line, the
// editor's form, and the try-out panel's selection and looser list.

export interface Option {
  value: string;
  label: string;
}

export interface Rule {
  sender_domain: string;
  subject: string;
  expected: { note: string; action_type?: string | null; importance?: string | null };
}

export interface Overview {
  team: { id: string; name: string; teamType: string | null } | null;
  canManage: boolean;
  canAct: boolean;
  canManageTenant: boolean;
  active: { examples: Rule[] } | null;
  draft: { id: string; revision: number; examples: Rule[] } | null;
  pendingSuggestions: number;
  rescreenLimit: number;
  testLimit: number;
  limits: Record<string, number>;
  actionTypes: Option[];
  importances: Option[];
}

export type RuleStatus = 'draft' | 'published';
export interface ListRule {
  key: string;
  rule: Rule;
  status: RuleStatus;
}

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown, fallback: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const optText = (v: unknown): string | null => (typeof v === 'string' && v ? v : null);

function readRule(v: unknown): Rule | null {
  const o = obj(v);
  const e = obj(o.expected);
  const rule: Rule = {
    sender_domain: text(o.sender_domain),
    subject: text(o.subject),
    expected: { note: text(e.note), action_type: optText(e.action_type), importance: optText(e.importance) },
  };
  return rule.expected.note || rule.expected.action_type || rule.expected.importance ? rule : null;
}

function readRules(version: unknown): Rule[] {
  const list = obj(obj(version).content).examples;
  return Array.isArray(list) ? list.map(readRule).filter((r): r is Rule => r !== null) : [];
}

function readOptions(v: unknown): Option[] {
  return Array.isArray(v) ? v.map(obj).filter((o) => typeof o.value === 'string').map((o) => ({ value: text(o.value), label: text(o.label) || text(o.value) })) : [];
}

/** The overview of an answer; `readOverview({})` is the empty overview a failed first load shows. */
export function readOverview(data: Record<string, unknown>): Overview {
  const team = obj(data.team);
  const draft = data.draft ? obj(data.draft) : null;
  const limits: Record<string, number> = {};
  for (const [k, v] of Object.entries(obj(data.limits))) if (typeof v === 'number') limits[k] = v;
  return {
    team: typeof team.id === 'string' ? { id: team.id, name: text(team.name), teamType: optText(team.teamType) } : null,
    canManage: data.canManage === true,
    canAct: data.canAct === true,
    canManageTenant: data.canManageTenant === true,
    active: data.active ? { examples: readRules(data.active) } : null,
    draft: draft ? { id: text(draft.id), revision: num(draft.revision, 0), examples: readRules(draft) } : null,
    pendingSuggestions: num(data.pendingSuggestions, 0),
    rescreenLimit: num(data.rescreenLimit, 200),
    testLimit: num(data.testLimit, 5),
    limits,
    actionTypes: readOptions(data.actionTypes),
    importances: readOptions(data.importances),
  };
}

/** A rule's identity: domain lower-cased and trimmed, subject, action type, importance and note, joined by U+0001. */
export function ruleKey(rule: Rule): string {
  return [
    rule.sender_domain.trim().toLowerCase(),
    rule.subject.trim(),
    rule.expected.action_type ?? '',
    rule.expected.importance ?? '',
    rule.expected.note.trim(),
  ].join('\u0001');
}

/** The draft's rules that the active guidance lacks (drafts) first, then the active rules (published); each identity once. */
export function mergeRules(overview: Pick<Overview, 'active' | 'draft'>): ListRule[] {
  const published = overview.active?.examples ?? [];
  const publishedKeys = new Set(published.map(ruleKey));
  const seen = new Set<string>();
  const out: ListRule[] = [];
  const add = (rule: Rule, status: RuleStatus) => {
    const key = ruleKey(rule);
    if (seen.has(key)) return;
    seen.add(key);
    out.push({ key, rule, status });
  };
  for (const r of overview.draft?.examples ?? []) if (!publishedKeys.has(ruleKey(r))) add(r, 'draft');
  for (const r of published) add(r, 'published');
  return out;
}

export interface SummaryTexts {
  onlySender: (e: string) => string;
  subjectHas: (e: string) => string;
  unrestricted: string;
}

const labelOf = (options: Option[], value: string | null | undefined) => (value ? (options.find((o) => o.value === value)?.label ?? value) : null);

/** The rule's summary line: sender, subject, the action type's and importance's labels, joined by " · ". */
export function summaryLine(rule: Rule, overview: Pick<Overview, 'actionTypes' | 'importances'>, t: SummaryTexts): string {
  const parts: string[] = [];
  const domain = rule.sender_domain.trim();
  const subject = rule.subject.trim();
  if (domain) parts.push(t.onlySender(domain));
  if (subject) parts.push(t.subjectHas(subject));
  if (!parts.length) parts.push(t.unrestricted);
  const action = labelOf(overview.actionTypes, rule.expected.action_type);
  const importance = labelOf(overview.importances, rule.expected.importance);
  if (action) parts.push(action);
  if (importance) parts.push(importance);
  return parts.join(' · ');
}

/** The editor's fields. */
export interface RuleForm {
  senderDomain: string;
  subject: string;
  actionType: string;
  importance: string;
  note: string;
}

export function formOf(rule: Rule | null): RuleForm {
  return {
    senderDomain: rule?.sender_domain ?? '',
    subject: rule?.subject ?? '',
    actionType: rule?.expected.action_type ?? '',
    importance: rule?.expected.importance ?? '',
    note: rule?.expected.note ?? '',
  };
}

/** The characters of a text, as the server counts them. */
export const charCount = (s: string) => [...s].length;

/** Why the form cannot be saved: 'note' when the sentence is missing, 'subject' or 'note' when over its limit; null when it can. */
export function formProblem(form: RuleForm, limits: Record<string, number>): 'noteMissing' | 'subjectLong' | 'noteLong' | null {
  if (!form.note.trim()) return 'noteMissing';
  if (limits.exampleSubject && charCount(form.subject.trim()) > limits.exampleSubject) return 'subjectLong';
  if (limits.exampleNote && charCount(form.note.trim()) > limits.exampleNote) return 'noteLong';
  return null;
}

/** The example the items route takes, in its flat form. */
export function exampleBody(form: RuleForm) {
  return {
    sender_domain: form.senderDomain.trim(),
    subject: form.subject.trim(),
    action_type: form.actionType || null,
    importance: form.importance || null,
    note: form.note.trim(),
  };
}

/** The selection after clicking `id`: removed when chosen, added while fewer than `limit` are chosen, else unchanged. */
export function toggleCapped(selected: string[], id: string, limit: number): string[] {
  if (selected.includes(id)) return selected.filter((s) => s !== id);
  return selected.length >= limit ? selected : [...selected, id];
}

/** The try-out panel's identity: a new rule, draft or draft revision starts it afresh. */
export function panelKey(ruleKeyText: string, draft: Overview['draft']): string {
  return `${ruleKeyText}\u0002${draft?.id ?? ''}\u0002${draft?.revision ?? ''}`;
}

export type RowState = 'waiting' | 'running' | 'done' | 'error';

export interface LooserEntry {
  emailId: string;
  subject: string;
  reasons: string[];
}

/** The looser e-mails of a list of entries {emailId, subject, looserReasons}. */
export function readLooser(v: unknown): LooserEntry[] {
  if (!Array.isArray(v)) return [];
  return v
    .map(obj)
    .map((e) => ({ emailId: text(e.emailId), subject: text(e.subject), reasons: Array.isArray(e.looserReasons) ? e.looserReasons.filter((r): r is string => typeof r === 'string') : [] }))
    .filter((e) => e.reasons.length > 0);
}
