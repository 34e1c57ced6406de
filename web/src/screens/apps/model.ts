// The apps screen's logic: which categories and built-in cards a space shows,
// whether a built-in app is on, the plug-in answers as the screen reads them,
// the typed senders of the plug-in editor with the sender-domain rule, the
// ticked sample mails, and the feature tags of a plug-in card.

import { CATALOGUE, Category, CatalogueApp, SMART_INBOX } from '../../apps/catalogue';
import { isPublicMailDomain, normalizeSenderDomain } from '../../apps/senderDomains';
import type { SpaceKind } from '../../frame/shell';

// ---- built-in apps ----

export const CATEGORIES: readonly ('all' | Category)[] = ['all', 'intelligence', 'business', 'automation', 'life'];
export type CategoryKey = (typeof CATEGORIES)[number];

/** The built-in apps of a kind of space, in catalogue order. */
export function builtinsOf(kind: SpaceKind): CatalogueApp[] {
  return CATALOGUE.filter((a) => !a.spaces || a.spaces.includes(kind));
}

/**
 * The categories of the side list: "all" always, the others only when an app
 * of the space is in them. Plug-ins are listed under "life", so that category
 * is there whenever the plug-in section is.
 */
export function categoriesOf(kind: SpaceKind, pluginSection: boolean): CategoryKey[] {
  const used = new Set<string>(builtinsOf(kind).map((a) => a.category));
  if (pluginSection) used.add('life');
  return CATEGORIES.filter((c) => c === 'all' || used.has(c));
}

/** Plug-ins are listed under "all" and "life" only. */
export function showsPlugins(category: CategoryKey): boolean {
  return category === 'all' || category === 'life';
}

export interface Switches {
  rows: { id: string; enabled: boolean }[];
  legacy: boolean;
  migrationRequired: boolean;
}

export function readSwitches(data: Record<string, unknown>): Switches {
  const rows = Array.isArray(data.rows) ? data.rows : [];
  return {
    rows: rows
      .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object' && typeof (r as { id?: unknown }).id === 'string')
      .map((r) => ({ id: r.id as string, enabled: r.enabled === true })),
    legacy: data.legacy === true,
    migrationRequired: data.migrationRequired === true,
  };
}

/** Whether an app is on: its row says so; without a row only smart categories of a legacy account are. */
export function isOn(appId: string, s: Switches): boolean {
  const row = s.rows.find((r) => r.id === appId);
  if (row) return row.enabled;
  return s.legacy && appId === SMART_INBOX;
}

/** The switches with one app set (the optimistic change, or its undoing). */
export function withSwitch(s: Switches, appId: string, enabled: boolean): Switches {
  const has = s.rows.some((r) => r.id === appId);
  const rows = has ? s.rows.map((r) => (r.id === appId ? { ...r, enabled } : r)) : [...s.rows, { id: appId, enabled }];
  return { ...s, rows };
}

/** The apps of the space that need `appId` (their notes are shown before it is switched off). */
export function dependants(appId: string, kind: SpaceKind): CatalogueApp[] {
  return builtinsOf(kind).filter((a) => a.needs?.includes(appId));
}

/** The first app that `app` needs and that is off, or null. */
export function missingNeed(app: CatalogueApp, s: Switches): CatalogueApp | null {
  for (const id of app.needs ?? []) {
    if (!isOn(id, s)) return CATALOGUE.find((a) => a.id === id) ?? null;
  }
  return null;
}

// ---- plug-ins ----

export const PLUGIN_ICONS = [
  'BellRing',
  'CircleDollarSign',
  'FileCheck2',
  'Inbox',
  'MailCheck',
  'Plane',
  'ReceiptText',
  'Tags',
  'Workflow',
] as const;
export type PluginIcon = (typeof PLUGIN_ICONS)[number];

export interface Field {
  name: string;
  type: string;
  label: string;
  hint: string;
}

export interface Plugin {
  id: string;
  name: string;
  description: string;
  prompt: string;
  icon: PluginIcon;
  enabled: boolean;
  status: string;
  origin: 'mine' | 'community' | 'colleague';
  canEdit: boolean;
  hasUpdate: boolean;
  publicVersionId: string | null;
  definition: Record<string, unknown>;
  /** The server could not read the plug-in's row (too big, nested too deep). */
  unreadable: boolean;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** One plug-in of an answer ("item" or an element of "items"), or null when it has no id. */
export function readPlugin(v: unknown): Plugin | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== 'string' || !o.id) return null;
  const icon = PLUGIN_ICONS.find((i) => i === o.icon) ?? 'Tags';
  const origin = o.origin === 'mine' || o.origin === 'colleague' ? o.origin : 'community';
  return {
    id: o.id,
    name: text(o.name),
    description: text(o.description),
    prompt: text(o.prompt),
    icon,
    enabled: o.enabled === true,
    status: text(o.status),
    origin,
    canEdit: o.canEdit === true,
    hasUpdate: o.hasUpdate === true,
    publicVersionId: typeof o.publicVersionId === 'string' && o.publicVersionId ? o.publicVersionId : null,
    definition: o.definition && typeof o.definition === 'object' && !Array.isArray(o.definition) ? (o.definition as Record<string, unknown>) : {},
    unreadable: o.unreadable === true,
  };
}

export function readPlugins(data: Record<string, unknown>): Plugin[] {
  const items = Array.isArray(data.items) ? data.items : [];
  return items.map(readPlugin).filter((p): p is Plugin => p !== null);
}

export function fieldsOf(def: Record<string, unknown>): Field[] {
  const list = Array.isArray(def.fields) ? def.fields : [];
  return list
    .filter((f): f is Record<string, unknown> => !!f && typeof f === 'object')
    .map((f) => ({ name: text(f.name), type: text(f.type), label: text(f.label) || text(f.name), hint: text(f.hint) }));
}

export function stringsOf(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

/** Deleting is offered only while no public version exists. */
export function mayDelete(p: Plugin): boolean {
  return p.canEdit && p.publicVersionId === null;
}

// ---- feature tags ----

export type FeatureTag = 'perObject' | 'perPeriod' | 'periodReminder' | 'amount' | 'dueDate' | 'reminders';

const OBJECT_WORDS = /房|物业|租|话费|电话费|手机费|宽带|house|home|property|rent|phone|mobile/i;
const PERIOD_WORDS = /账期|期数|每期|本期|月份|每月|月度|period|monthly|billing cycle/i;

/**
 * Up to three tags of a plug-in card, from its fields and texts: a house,
 * property or phone-bill kind of matter gets the per-object tag; a matter by
 * period (a "period" field or key, or the words for a period) the per-period
 * tags; then what its fields extract.
 */
export function featureTags(p: Pick<Plugin, 'name' | 'description' | 'prompt' | 'definition'>): FeatureTag[] {
  const fields = fieldsOf(p.definition);
  const keys = stringsOf(p.definition.matterKey);
  const words = [p.name, p.description, p.prompt, ...fields.flatMap((f) => [f.name, f.label, f.hint])].join(' ');
  const tags: FeatureTag[] = [];
  if (OBJECT_WORDS.test(words)) tags.push('perObject');
  const periodField = [...fields.map((f) => f.name), ...keys].some((n) => /period/i.test(n));
  if (periodField || PERIOD_WORDS.test(words)) tags.push('perPeriod', 'periodReminder');
  if (fields.some((f) => f.type === 'money')) tags.push('amount');
  const due = typeof p.definition.dueDateField === 'string' && p.definition.dueDateField;
  if (due || fields.some((f) => f.type === 'date')) tags.push('dueDate');
  if (p.definition.reminders && typeof p.definition.reminders === 'object') tags.push('reminders');
  return [...new Set(tags)].slice(0, 3);
}

// ---- typed senders ----

/**
 * Splits the senders box into entries: line breaks, commas, semicolons and
 * blanks separate them, but a display name followed by an address in angle
 * brackets stays one entry (a quoted name may hold any of the separators).
 */
export function splitSenders(input: string): string[] {
  // pieces between line breaks, commas and semicolons outside quotes and angle brackets
  const pieces: string[] = [];
  let cur = '';
  let quoted = false;
  let angled = false;
  for (const ch of input) {
    if (ch === '"' && !angled) quoted = !quoted;
    else if (ch === '<' && !quoted) angled = true;
    else if (ch === '>' && !quoted) angled = false;
    if (!quoted && !angled && /[\n\r,;，；]/.test(ch)) {
      pieces.push(cur);
      cur = '';
    } else cur += ch;
  }
  pieces.push(cur);

  const out: string[] = [];
  for (const piece of pieces) {
    // words at blanks outside quotes and angle brackets
    const words = piece.match(/(?:"[^"]*"?|<[^>]*>?|[^\s"<]+)+/g) ?? [];
    let name: string[] = [];
    for (const w of words) {
      if (w.includes('<')) {
        out.push([...name, w].join(' '));
        name = [];
      } else if (isBareSender(w)) {
        out.push(...name, w);
        name = [];
      } else name.push(w);
    }
    out.push(...name);
  }
  const seen = new Set<string>();
  return out
    .map((s) => s.trim())
    .filter((s) => s && !seen.has(s.toLowerCase()) && !!seen.add(s.toLowerCase()));
}

/** A word that is an address or a domain by itself, never part of a display name. */
function isBareSender(w: string): boolean {
  if (w.startsWith('"')) return false;
  return w.includes('@') || /^[a-z0-9-]+(?:\.[a-z0-9-]+)*\.[a-z]{2,}\.?$/i.test(w);
}

/** The address of an entry: what lies in its angle brackets, else the entry. */
export function addressOf(entry: string): string {
  const t = entry.trim();
  const lt = t.lastIndexOf('<');
  if (t.endsWith('>') && lt >= 0) return t.slice(lt + 1, -1).trim();
  return t;
}

/** The domain part of an entry: after the last "@", or the whole text for a bare domain. */
export function domainOf(entry: string): string {
  const a = addressOf(entry);
  return a.slice(a.lastIndexOf('@') + 1);
}

export interface SenderCheck {
  /** The entries to send (usable company senders), as typed. */
  senders: string[];
  /** Their company domains, canonical, each once. */
  domains: string[];
  /** Entries at a public mail domain, dropped. */
  droppedPublic: string[];
  /** Entries whose domain is no domain at all, refused. */
  invalid: string[];
}

/** Applies the sender-domain rule to the senders box. */
export function checkSenders(input: string): SenderCheck {
  const out: SenderCheck = { senders: [], domains: [], droppedPublic: [], invalid: [] };
  for (const entry of splitSenders(input)) {
    const d = normalizeSenderDomain(domainOf(entry));
    if (d === null) out.invalid.push(entry);
    else if (isPublicMailDomain(d)) out.droppedPublic.push(entry);
    else {
      out.senders.push(entry);
      if (!out.domains.includes(d)) out.domains.push(d);
    }
  }
  return out;
}

/** A complete e-mail address typed into the sample search (text, "@", text, ".", text, no blanks). */
export function typedAddress(q: string): string | null {
  const t = q.trim();
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(t) ? t : null;
}

/** The senders box with `address` added as a line of its own, unless an entry has that address already. */
export function addSender(box: string, address: string): string {
  const a = address.trim();
  if (!a) return box;
  const entries = splitSenders(box);
  if (entries.some((e) => addressOf(e).toLowerCase() === a.toLowerCase())) return box;
  return [...entries, a].join('\n');
}

/** The senders box without the entries of `address`. */
export function removeSender(box: string, address: string): string {
  const a = address.trim().toLowerCase();
  const entries = splitSenders(box);
  const kept = entries.filter((e) => addressOf(e).toLowerCase() !== a);
  return kept.length === entries.length ? box : kept.join('\n');
}

// ---- ticked samples ----

export const MAX_TICKED = 10;

export interface Sample {
  id: string;
  subject: string;
  senderName: string;
  senderAddress: string;
  receivedAt: string;
  old: boolean;
}

export function readSample(v: unknown): Sample | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== 'string' || !o.id) return null;
  return {
    id: o.id,
    subject: text(o.subject),
    senderName: text(o.senderName),
    senderAddress: text(o.senderAddress),
    receivedAt: text(o.receivedAt),
    old: o.old === true,
  };
}

export function readSamples(v: unknown): Sample[] {
  return (Array.isArray(v) ? v : []).map(readSample).filter((s): s is Sample => s !== null);
}

export interface Picks {
  /** The ticked samples, in ticking order. */
  ticked: Sample[];
  /** The senders box. */
  senders: string;
}

/** Ticks a sample: its sender joins the senders; an eleventh tick is ignored. */
export function tick(p: Picks, s: Sample): Picks {
  if (p.ticked.some((x) => x.id === s.id) || p.ticked.length >= MAX_TICKED) return p;
  return { ticked: [...p.ticked, s], senders: addSender(p.senders, s.senderAddress) };
}

/** Unticks a sample: its sender leaves the senders unless another ticked sample has it. */
export function untick(p: Picks, id: string): Picks {
  const s = p.ticked.find((x) => x.id === id);
  if (!s) return p;
  const ticked = p.ticked.filter((x) => x.id !== id);
  const shared = ticked.some((x) => x.senderAddress.toLowerCase() === s.senderAddress.toLowerCase());
  return { ticked, senders: shared ? p.senders : removeSender(p.senders, s.senderAddress) };
}

/**
 * Up to 10 samples of a label with distinct sender addresses, for the prompt
 * helper's sender offer.
 */
export function distinctSenders(samples: Sample[]): Sample[] {
  const seen = new Set<string>();
  const out: Sample[] = [];
  for (const s of samples) {
    const a = s.senderAddress.toLowerCase();
    if (!a || seen.has(a)) continue;
    seen.add(a);
    out.push(s);
    if (out.length === 10) break;
  }
  return out;
}

// ---- editor ----

export const NAME_MIN = 2;
export const NAME_MAX = 40;
export const PURPOSE_MAX = 200;
export const REQUIREMENT_MAX = 200;

/** What the editor sends as the plug-in's requirement: the purpose text, or the name when it is empty. */
export function promptOf(name: string, purpose: string): string {
  return purpose.trim() || name.trim();
}

/** The backfill summary of a switch answer, or null. */
export interface Backfill {
  days: number;
  matched: number;
  older: number;
  decided: number;
}

export function readBackfill(v: unknown): Backfill | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x >= 0 ? Math.floor(x) : 0);
  if (typeof o.days !== 'number') return null;
  return { days: n(o.days), matched: n(o.matched), older: n(o.older), decided: n(o.decided) };
}

/** Which backfill toast to show: none matched, some matched (some may be decided already). */
export function backfillKey(b: Backfill): 'backfill.none' | 'backfill.some' | 'backfill.someDecided' {
  if (b.matched + b.older === 0) return 'backfill.none';
  return b.decided > 0 ? 'backfill.someDecided' : 'backfill.some';
}
