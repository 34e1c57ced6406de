// Which app an e-mail's work belongs to, and what that app reads from it.
// A space's switched-on custom plug-ins are offered the e-mail first (one
// of another space by the version its switch pins, else its public one);
// among those whose domains recognise the sender the first by rank wins:
// sender score, then the most labels of a recognising domain, then the
// most keywords, then the earliest switching on, then the app id. In the
// personal space a bank's or an airline's mail becomes a bill or a trip
// when the organisation has that app on. The extraction workflow's answer
// is outside input: only the declared fields are kept, each read by its
// type and bounded; without an answer (an AI error, no gateway, nothing
// found) the work carries no values. A plug-in work's title and next step
// are its templates filled the way the works pages fill them (the subject
// stands in for an empty title). Everything else is the generic claim's.
import providers from '../../../web/src/apps/kinds/providers.json';
import { cairnDbFetch, cairnDbFetchIn } from '../db/cairn-db';
import { kitHost } from '../prelude/host';
import { senderNameKey, validateUserSceneDefinition, type SceneDefinition } from '../scenes/definition';
import { sceneMatches } from '../scenes/match';
import { cleanValue, filledTexts, type FieldValue } from '../scenes/present';

type Row = Record<string, unknown>;

export type ExtractKind = 'bill' | 'trip' | 'custom';

export interface AppChoice {
  appId: string;
  kind: ExtractKind;
  /** The plug-in's definition (custom only). */
  definition?: SceneDefinition;
  /** The plug-in's name, for "{name}" in its templates (custom only). */
  name?: string;
}

export interface AppWork {
  appId: string;
  title: string | null;
  nextStep: string | null;
  /** The due day, "YYYY-MM-DD". */
  dueDay: string | null;
  fields: Record<string, FieldValue>;
}

export interface Candidate {
  appId: string;
  /** The name the space knows the plug-in by: its own, or its version's. */
  name: string;
  definition: SceneDefinition;
  enabledAt: string | null;
}

const LIMIT = 220;
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
export const BANK_DOMAINS: readonly string[] = providers.banks.flatMap((p) => p.domains.map((d) => d.toLowerCase()));
export const CARRIER_DOMAINS: readonly string[] = providers.airlines.flatMap((p) => p.domains.map((d) => d.toLowerCase()));

/** The built-in kinds' fields and their types. */
export const BILL_FIELDS: Record<string, string> = {
  mailType: 'text',
  bank: 'text',
  last4: 'text',
  period: 'period',
  amountDue: 'money',
  minimumDue: 'money',
  dueDate: 'date',
  paidOn: 'date',
};
export const TRIP_FIELDS: Record<string, string> = {
  mailType: 'text',
  airline: 'text',
  flightNumber: 'text',
  date: 'date',
  origin: 'text',
  destination: 'text',
  departureTime: 'text',
  arrivalTime: 'text',
  previousDepartureTime: 'text',
  gate: 'text',
  seat: 'text',
  pnr: 'text',
  status: 'text',
};

function text(row: Row | null | undefined, name: string): string | null {
  const v = row?.[name];
  return typeof v === 'string' ? v : null;
}

function senderDomain(address: string): string {
  const at = address.lastIndexOf('@');
  return at < 0 ? '' : address.slice(at + 1).trim().toLowerCase();
}

function listed(domain: string, list: readonly string[]): boolean {
  return domain !== '' && list.some((d) => domain === d || domain.endsWith('.' + d));
}

/** 2: a sender with the address and the same name key; 1: one with the address and no name; else 0. */
export function senderScore(definition: SceneDefinition, address: string, name: string | null): number {
  const bare = address.trim().toLowerCase();
  let score = 0;
  for (const s of definition.senders ?? []) {
    if (s.address.trim().toLowerCase() !== bare) continue;
    if (s.name !== null && s.name !== '' && senderNameKey(s.name) === senderNameKey(name)) return 2;
    if (s.name === null || s.name === '') score = 1;
  }
  return score;
}

/** The most dot-separated labels among the definition's domains that recognise the sender. */
export function domainLabels(definition: SceneDefinition, address: string): number {
  const domain = senderDomain(address);
  let most = 0;
  for (const d of definition.domains)
    if (domain === d || domain.endsWith('.' + d)) most = Math.max(most, d.split('.').length);
  return most;
}

function switchedAt(value: string | null): number {
  const t = value === null ? NaN : Date.parse(value);
  return Number.isFinite(t) ? t : Number.POSITIVE_INFINITY;
}

/** The candidate that takes an e-mail from this sender, by the plug-ins' ranking; null when none recognises it. */
export function rankPlugins(candidates: Candidate[], address: string, name: string | null): Candidate | null {
  const scored = candidates
    .filter((c) => sceneMatches(address, c.definition))
    .map((c) => ({
      c,
      key: [
        senderScore(c.definition, address, name),
        domainLabels(c.definition, address),
        c.definition.keywords.length,
        -switchedAt(c.enabledAt),
      ],
    }));
  scored.sort((a, b) => {
    for (let i = 0; i < a.key.length; i++) if (a.key[i] !== b.key[i]) return b.key[i] - a.key[i];
    return a.c.appId < b.c.appId ? -1 : a.c.appId > b.c.appId ? 1 : 0;
  });
  return scored.length ? scored[0].c : null;
}

/** The code of a table answer that came but cannot be read (too big, nested too deep). */
const UNREADABLE = 'ANSWER_UNREADABLE';

/**
 * The rows of `table` whose "id" is one of `ids`. Plug-in and version rows
 * come from other organisations too: an answer that cannot be read fails
 * only its own rows, which are read again in halves; a row that still
 * cannot be read is left out with a log line. Every other failure is the
 * read's.
 */
export async function readableRowsIn(table: string, ids: string[], select: string): Promise<Row[]> {
  if (!ids.length) return [];
  try {
    return (await cairnDbFetchIn<Row>(table, 'id', ids, { query: { select } })) ?? [];
  } catch (error) {
    if ((error as { code?: unknown })?.code !== UNREADABLE) throw error;
    if (ids.length === 1) {
      console.warn(`[WORKS] ${table} 的行 ${ids[0]} 太大或嵌套太深，读不出来，先略过这个插件`);
      return [];
    }
    const half = ids.length >> 1;
    return [...(await readableRowsIn(table, ids.slice(0, half), select)), ...(await readableRowsIn(table, ids.slice(half), select))];
  }
}

/** The plug-ins switched on in a space, each with the definition it runs there (invalid or unreadable ones left out). */
export async function switchedOnPlugins(organizationId: string, teamId: string | null): Promise<Candidate[]> {
  // The switch tables key spaces by UUID: another id has no switch rows.
  if (!UUID.test(teamId ?? organizationId)) return [];
  const switches = ((await (teamId === null
    ? cairnDbFetch<Row[]>('organization_user_scene_enables', {
        query: { select: 'scene_id,enabled,enabled_at,version_id', 'organization_id.eq': organizationId, limit: LIMIT },
      })
    : cairnDbFetch<Row[]>('team_user_scene_enables', {
        query: { select: 'scene_id,enabled,enabled_at,version_id', 'team_id.eq': teamId, limit: LIMIT },
      }))) ?? []).filter((s) => s.enabled === true && typeof s.scene_id === 'string');
  if (!switches.length) return [];
  const scenes = await readableRowsIn(
    'user_scenes',
    [...new Set(switches.map((s) => s.scene_id as string))],
    'id,organization_id,team_id,status,name,definition_json,public_version_id',
  );
  const byId = new Map(scenes.map((s) => [text(s, 'id'), s]));
  const own = (s: Row) =>
    s.organization_id === organizationId && (teamId === null ? s.team_id === null || s.team_id === undefined : s.team_id === teamId);
  const pinned = new Map<string, string>();
  for (const sw of switches) {
    const scene = byId.get(sw.scene_id as string);
    if (!scene || own(scene)) continue;
    const version = text(sw, 'version_id') ?? text(scene, 'public_version_id');
    if (version) pinned.set(sw.scene_id as string, version);
  }
  const versions = await readableRowsIn('user_scene_versions', [...new Set(pinned.values())], 'id,name,definition_json');
  const versionById = new Map(versions.map((v) => [text(v, 'id'), v]));
  const out: Candidate[] = [];
  for (const sw of switches) {
    const id = sw.scene_id as string;
    const scene = byId.get(id);
    if (!scene) continue;
    const version = own(scene) ? undefined : versionById.get(pinned.get(id) ?? '');
    const stored = own(scene) ? scene.definition_json : version?.definition_json;
    if (stored === undefined) continue;
    const checked = validateUserSceneDefinition(stored);
    if (!checked.ok) continue;
    const name = (version ? text(version, 'name') || text(scene, 'name') : text(scene, 'name')) ?? '';
    out.push({ appId: `us:${id}`, name, definition: checked.definition, enabledAt: text(sw, 'enabled_at') });
  }
  return out;
}

async function appOn(organizationId: string, appId: string): Promise<boolean> {
  const rows = await cairnDbFetch<Row[]>('organization_app_purchases', {
    query: { select: 'app_id,enabled', 'organization_id.eq': organizationId, 'app_id.eq': appId, limit: 1 },
  });
  return Array.isArray(rows) && rows.some((r) => r.enabled === true);
}

/** The app that takes the e-mail, or null for a generic work. */
export async function chooseApp(email: Row, personal: boolean, organizationId: string, teamId: string): Promise<AppChoice | null> {
  const address = text(email, 'sender_address') ?? '';
  const plugin = rankPlugins(await switchedOnPlugins(organizationId, personal ? null : teamId), address, text(email, 'sender_name'));
  if (plugin) return { appId: plugin.appId, kind: 'custom', definition: plugin.definition, name: plugin.name };
  if (!personal) return null;
  const domain = senderDomain(address);
  if (listed(domain, BANK_DOMAINS) && (await appOn(organizationId, 'bills'))) return { appId: 'bills', kind: 'bill' };
  if (listed(domain, CARRIER_DOMAINS) && (await appOn(organizationId, 'trips'))) return { appId: 'trips', kind: 'trip' };
  return null;
}

const PERIOD = /^(\d{4})-(\d{1,2})$/;

function cleanTyped(type: string, value: unknown): FieldValue {
  if (type !== 'period') return cleanValue(type, value);
  if (typeof value !== 'string') return null;
  const m = PERIOD.exec(value.trim());
  return m && Number(m[2]) >= 1 && Number(m[2]) <= 12 ? value.trim() : null;
}

/** The declared fields of an extraction answer, each read by its type; anything else is dropped. */
export function cleanFields(answer: unknown, declared: Record<string, string>): Record<string, FieldValue> {
  const source = answer !== null && typeof answer === 'object' && !Array.isArray(answer) ? (answer as Row) : {};
  const inner = source.fields;
  const values = inner !== null && typeof inner === 'object' && !Array.isArray(inner) ? (inner as Row) : source;
  const out: Record<string, FieldValue> = {};
  for (const [name, type] of Object.entries(declared)) {
    if (!Object.prototype.hasOwnProperty.call(values, name)) continue;
    const v = cleanTyped(type, values[name]);
    if (v !== null) out[name] = v;
  }
  return out;
}

function isRateLimit(error: unknown): boolean {
  const e = error as { code?: unknown; message?: unknown };
  return e?.code === 'AI_RATE_LIMITED' || String(e?.message ?? '').includes('AI_RATE_LIMITED');
}

function declaredOf(choice: AppChoice): Record<string, string> {
  if (choice.kind === 'bill') return BILL_FIELDS;
  if (choice.kind === 'trip') return TRIP_FIELDS;
  return Object.fromEntries((choice.definition?.fields ?? []).map((f) => [f.name, f.type]));
}

function join(parts: (string | null | undefined)[]): string | null {
  const t = parts.filter((p): p is string => typeof p === 'string' && p.trim() !== '').join(' ').trim();
  return t || null;
}

/** The work an app makes of the e-mail: its fields, title, next step and due day. */
export async function appWork(choice: AppChoice, email: Row): Promise<AppWork> {
  const declared = declaredOf(choice);
  const input: Row = {
    email: {
      id: text(email, 'id'),
      team_id: text(email, 'team_id'),
      subject: text(email, 'subject'),
      sender_address: text(email, 'sender_address'),
      sender_name: text(email, 'sender_name'),
      received_at: text(email, 'received_at'),
      body_preview: text(email, 'body_preview'),
    },
  };
  if (choice.kind === 'custom' && choice.definition)
    input.fields = choice.definition.fields.map((f) => ({ name: f.name, type: f.type, hint: f.hint, label: f.label }));
  let fields: Record<string, FieldValue> = {};
  try {
    fields = cleanFields(await kitHost('extract', { kind: choice.kind, input, mode: 'execute' }), declared);
  } catch (error) {
    if (isRateLimit(error)) throw error;
    console.warn(`[WORKS] 邮件 ${text(email, 'id')} 没读出 ${choice.appId} 的字段，按邮件本身建工作：${String((error as Error)?.message ?? error)}`);
  }
  const str = (name: string) => (typeof fields[name] === 'string' ? (fields[name] as string) : null);
  if (choice.kind === 'custom' && choice.definition) {
    const d = choice.definition;
    // The texts the works pages show for these fields (in the program's
    // language), so that the stored title is the one shown and searched.
    const filled = filledTexts(d, choice.name ?? '', new Map(Object.entries(fields)), 'zh');
    return {
      appId: choice.appId,
      title: filled.title || null,
      nextStep: filled.nextStep || null,
      dueDay: d.dueDateField ? str(d.dueDateField) : null,
      fields,
    };
  }
  if (choice.kind === 'bill') {
    const last4 = str('last4');
    const period = str('period');
    const title = str('bank') || last4 ? join([str('bank'), last4 ? `尾号 ${last4}` : null, period ? `${period} 账单` : '信用卡账单']) : null;
    return { appId: choice.appId, title, nextStep: null, dueDay: str('dueDate'), fields };
  }
  const route = str('origin') && str('destination') ? `${str('origin')}→${str('destination')}` : null;
  const title = str('flightNumber') || str('airline') ? join([str('airline'), str('flightNumber'), str('date'), route]) : null;
  return { appId: choice.appId, title, nextStep: null, dueDay: str('date'), fields };
}
