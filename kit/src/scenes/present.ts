// How a custom plug-in presents one of its works: the extracted fields read
// by their declared types, their display texts, the filled title and
// next-step templates, the done label, the facts worth showing and the
// highlighted fields. Lengths count UTF-16 code units, as everywhere in
// the kit.
import { defaultHighlight, type SceneDefinition } from './definition';

export interface Money {
  amount: number;
  currency: string;
}

export type FieldValue = null | string | number | Money[];

export interface Fact {
  field: string;
  label: string;
  value: string;
}

export interface Presentation {
  title: string;
  nextStep: string | null;
  doneLabel: string | null;
  facts: Fact[];
  highlight: string[];
}

const PLACEHOLDER = /\{([a-zA-Z][a-zA-Z0-9]{0,39})\}/g;
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
/** A decimal number as written in text: sign, digits with an optional fraction, an optional exponent. */
const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const SYMBOLS: Record<string, string> = { CNY: '¥', USD: '$', HKD: 'HK$' };
const NO_TITLE = '（无主题）';

/** White-space runs become one blank and the ends are trimmed. */
function fold(text: string): string {
  return text.split(/\s+/).filter(Boolean).join(' ');
}

function isRealDate(text: string): boolean {
  const m = DATE.exec(text);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1) return false;
  const days = new Date(Date.UTC(y, mo, 0)).getUTCDate();
  return d <= days;
}

/** A stored field value read by its declared type; null when it does not fit. */
export function cleanValue(type: string, value: unknown): FieldValue {
  switch (type) {
    case 'text': {
      if (typeof value !== 'string') return null;
      const text = value.trim().slice(0, 500);
      return text && text.toLowerCase() !== 'null' ? text : null;
    }
    case 'number': {
      if (typeof value === 'number') return Number.isFinite(value) ? value : null;
      if (typeof value !== 'string') return null;
      const text = value.replace(/,/g, '').trim();
      if (!DECIMAL.test(text)) return null;
      const n = Number(text);
      return Number.isFinite(n) ? n : null;
    }
    case 'date':
      return typeof value === 'string' && isRealDate(value) ? value : null;
    case 'money': {
      if (!Array.isArray(value) || value.length === 0) return null;
      const items: Money[] = [];
      for (const item of value) {
        if (item === null || typeof item !== 'object' || Array.isArray(item)) return null;
        const { amount, currency } = item as { amount?: unknown; currency?: unknown };
        if (typeof amount !== 'number' || !Number.isFinite(amount)) return null;
        if (typeof currency !== 'string' || !/^[a-zA-Z]{3}$/.test(currency)) return null;
        // At most one amount per currency: the first one named stands.
        const code = currency.toUpperCase();
        if (!items.some((m) => m.currency === code)) items.push({ amount, currency: code });
      }
      return items;
    }
    default:
      return null;
  }
}

function grouped(amount: number): string {
  const whole = Number.isInteger(amount);
  const text = Math.abs(amount).toFixed(whole ? 0 : 2);
  const [int, frac] = text.split('.');
  const withCommas = int.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return frac === undefined ? withCommas : `${withCommas}.${frac}`;
}

function moneyText(item: Money): string {
  const sign = item.amount < 0 ? '-' : '';
  const symbol = SYMBOLS[item.currency];
  if (symbol !== undefined) return `${sign}${symbol}${grouped(item.amount)}`;
  return `${item.currency} ${sign}${grouped(item.amount)}`;
}

/** The display text of a cleaned value of that type; null for none. */
export function displayText(type: string, value: FieldValue, lang: string): string | null {
  if (value === null) return null;
  if (Array.isArray(value)) return value.map(moneyText).join(' + ');
  if (typeof value === 'number') return String(value);
  if (type === 'date') {
    const m = DATE.exec(value);
    if (!m) return value;
    const month = Number(m[2]);
    const day = Number(m[3]);
    return lang === 'zh' ? `${month}月${day}日` : `${MONTHS[month - 1]} ${day}`;
  }
  return value;
}

/** A template with every placeholder replaced, folded to one line. */
export function fillTemplate(template: string, texts: Map<string, string | null>, pluginName: string): string {
  const filled = template.replace(PLACEHOLDER, (_whole, key: string) => {
    if (texts.has(key)) return texts.get(key) ?? '';
    if (key === 'name') return pluginName;
    return '';
  });
  return fold(filled);
}

/**
 * The title and next step a definition makes of cleaned field values: each
 * placeholder filled with its value's display text ("{name}" with the
 * plug-in's name unless a field is called so), the due-date field left out
 * of the title and a raw due date the title ends with removed; the title cut
 * to 200 characters, the next step to 500, either empty when nothing is left.
 * The claim stores these texts and the works pages show them, so a work's
 * stored title is the one shown.
 */
export function filledTexts(
  definition: SceneDefinition,
  pluginName: string,
  values: ReadonlyMap<string, FieldValue>,
  lang: string,
): { title: string; nextStep: string } {
  const texts = new Map<string, string | null>();
  for (const field of definition.fields) texts.set(field.name, displayText(field.type, values.get(field.name) ?? null, lang));
  const due = definition.dueDateField;
  const titleTexts = new Map(texts);
  if (due && titleTexts.has(due)) titleTexts.set(due, null);
  let title = fillTemplate(definition.titleTemplate, titleTexts, pluginName);
  const rawDue = due ? values.get(due) : null;
  if (typeof rawDue === 'string' && rawDue && title.endsWith(rawDue)) title = fold(title.slice(0, title.length - rawDue.length));
  return { title: title.slice(0, 200), nextStep: fillTemplate(definition.nextStepTemplate, texts, pluginName).slice(0, 500) };
}

function storedText(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** The presentation of a work row by a plug-in's definition. */
export function present(definition: SceneDefinition, pluginName: string, row: Record<string, unknown>, lang: string): Presentation {
  let highlight: string[] = [];
  try {
    highlight = definition.highlight.length ? [...definition.highlight] : defaultHighlight(definition.fields);
  } catch {
    highlight = [];
  }
  try {
    const stored = row.fields !== null && typeof row.fields === 'object' && !Array.isArray(row.fields) ? (row.fields as Record<string, unknown>) : {};
    const values = new Map<string, FieldValue>();
    const texts = new Map<string, string | null>();
    for (const field of definition.fields) {
      const value = cleanValue(field.type, stored[field.name]);
      values.set(field.name, value);
      texts.set(field.name, displayText(field.type, value, lang));
    }
    const filled = filledTexts(definition, pluginName, values, lang);
    let title = filled.title;
    if (!title) title = fold(storedText(row.title)).slice(0, 200);
    if (!title) title = NO_TITLE;
    const next = filled.nextStep;
    const done = fold(definition.doneLabel ?? '').slice(0, 500);
    const facts: Fact[] = [];
    for (const field of definition.fields) {
      const value = texts.get(field.name);
      if (value === null || value === undefined) continue;
      const fact = {
        field: field.name.trim().slice(0, 200),
        label: (field.label ?? '').trim().slice(0, 200),
        value: value.trim().slice(0, 200),
      };
      if (!fact.field || !fact.label || !fact.value) continue;
      facts.push(fact);
      if (facts.length === 30) break;
    }
    return { title, nextStep: next || null, doneLabel: done || null, facts, highlight };
  } catch {
    return { title: storedText(row.title), nextStep: typeof row.next_step === 'string' ? row.next_step : null, doneLabel: null, facts: [], highlight };
  }
}
