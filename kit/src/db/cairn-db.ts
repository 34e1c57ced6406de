// The kit's client of the server's table API: table URLs under the
// configured base address, a dummy filter on reads of tables that a cache
// could otherwise answer stale, a per-call memory of requests that failed
// for a missing table or column, the answer's "data" unwrapped for writes,
// and a local sort by every key of a multi-key order (the server orders by
// the first key only). `cairnDbFetchIn` reads long id lists in chunks.

type Env = Record<string, string | undefined>;

function env(): Env {
  const p = (globalThis as { process?: { env?: Env } }).process;
  return (p && p.env) || {};
}

/** Tables read with a fresh "{column}.neq" = new UUID filter. */
const FRESH_READ: Record<string, string> = {
  inbox_feed: 'email_id',
  email_messages: 'id',
  mail_alerts: 'id',
  teams: 'id',
  mail_alert_group_channels: 'id',
  mail_alert_rules: 'id',
  mail_alert_flow_webhook_targets: 'id',
  mail_alert_configurations: 'id',
  mail_workflows: 'id',
  mail_workflow_runs: 'id',
  mail_workflow_webhook_targets: 'workflow_id',
  email_labels: 'id',
  ai_guidance_versions: 'id',
  ai_guidance_suggestions: 'id',
  email_label_rule_suggestions: 'id',
  organization_app_purchases: 'id',
  organization_billing_profiles: 'organization_id',
  billing_plans: 'id',
  billing_plan_prices: 'id',
  billing_subscriptions: 'id',
  billing_upgrade_requests: 'id',
  billing_invoices: 'id',
  works: 'id',
  work_emails: 'email_id',
  work_reminders: 'id',
  work_notify_prefs: 'organization_id',
};

/** Tables read with a fresh "{column}.neq" = "-" + now in milliseconds (numeric ids). */
const FRESH_READ_NUMERIC: Record<string, string> = { audit_logs: 'id', work_events: 'id' };

const DEFAULT_SCHEMA_MISS_TTL_MS = 300000;

export class CairnDbError extends Error {
  readonly status: number;
  readonly detail: string;
  readonly code: string | null;

  constructor(status: number, detail: string) {
    super(`Cairn 数据库请求失败（${status}）：${detail}`);
    this.name = 'CairnDbError';
    this.status = status;
    this.detail = detail;
    let code: string | null = null;
    try {
      const body = JSON.parse(detail);
      if (body && typeof body === 'object' && typeof body.code === 'string' && body.code) code = body.code;
    } catch {
      // not JSON: no code
    }
    this.code = code;
  }
}

export function isSchemaMissingError(error: unknown): boolean {
  if (!(error instanceof Error)) return false;
  return error.message.includes('schema_missing') || error.message.includes('does not exist');
}

export interface OrderKey {
  column: string;
  descending: boolean;
  nullsFirst: boolean;
}

/** The keys of an order text such as "due_at.asc.nullsfirst,created_at.desc". */
export function parseOrder(text: string): OrderKey[] {
  const keys: OrderKey[] = [];
  for (const item of text.trim().split(',')) {
    const trimmed = item.trim();
    if (!trimmed) continue;
    const [column, direction, nulls] = trimmed.split('.');
    const descending = direction === 'desc';
    keys.push({ column, descending, nullsFirst: nulls === undefined ? descending : nulls === 'nullsfirst' });
  }
  return keys;
}

function rank(value: unknown): number | string {
  if (typeof value === 'number') return value;
  if (typeof value === 'boolean') return value ? 1 : 0;
  return String(value);
}

function compareValues(a: unknown, b: unknown): number {
  const x = rank(a);
  const y = rank(b);
  if (typeof x === 'number' && typeof y === 'number') return x < y ? -1 : x > y ? 1 : 0;
  const s = String(x);
  const t = String(y);
  return s < t ? -1 : s > t ? 1 : 0;
}

/** A stable sort of rows by every key; nulls and missing values placed as each key says. */
export function sortRows<T>(rows: T[], keys: OrderKey[]): T[] {
  const indexed = rows.map((row, index) => ({ row, index }));
  indexed.sort((p, q) => {
    for (const key of keys) {
      const a = (p.row as Record<string, unknown> | null)?.[key.column];
      const b = (q.row as Record<string, unknown> | null)?.[key.column];
      const aNull = a === null || a === undefined;
      const bNull = b === null || b === undefined;
      if (aNull || bNull) {
        if (aNull && bNull) continue;
        return aNull === key.nullsFirst ? -1 : 1;
      }
      const c = compareValues(a, b);
      if (c !== 0) return key.descending ? -c : c;
    }
    return p.index - q.index;
  });
  return indexed.map((p) => p.row);
}

interface SchemaMiss {
  status: number;
  detail: string;
  until: number;
}

/** Request shapes that failed for a missing table or column, kept for the rest of this evaluation. */
const schemaMisses = new Map<string, SchemaMiss>();

function schemaMissTtl(): number {
  const raw = env().CAIRN_DB_SCHEMA_MISS_TTL_MS;
  if (raw === undefined || raw === '') return DEFAULT_SCHEMA_MISS_TTL_MS;
  const n = Number(raw);
  return Number.isFinite(n) ? n : DEFAULT_SCHEMA_MISS_TTL_MS;
}

function bodyMembers(body: unknown): string {
  let value: unknown = body;
  if (typeof body === 'string') {
    try {
      value = JSON.parse(body);
    } catch {
      return '';
    }
  }
  const row = Array.isArray(value) ? value[0] : value;
  if (row === null || typeof row !== 'object' || Array.isArray(row)) return '';
  return Object.keys(row).sort().join(',');
}

function requestShape(method: string, table: string, params: URLSearchParams, body: unknown): string {
  const parts: string[] = [];
  params.forEach((value, name) => parts.push(name === 'select' || name === 'order' ? `${name}=${value}` : name));
  parts.sort();
  return `${method} ${table}?${parts.join('&')} ${bodyMembers(body)}`;
}

export interface FetchInit {
  method?: string;
  headers?: Record<string, string>;
  body?: unknown;
}

export interface CairnDbOptions {
  query?: Record<string, unknown>;
  init?: FetchInit;
}

export async function cairnDbFetch<T = any>(table: string, options: CairnDbOptions = {}): Promise<T> {
  const base = env().CAIRN_DB_REST_BASE_URL ?? '';
  const key = env().CAIRN_DB_API_KEY ?? '';
  if (!base || !key) throw new Error('Cairn 数据库 REST 环境变量尚未配置');
  const query = options.query ?? {};
  const init = options.init ?? {};

  const orderText = typeof query.order === 'string' ? query.order.trim() : null;
  const orderKeys = orderText === null ? [] : parseOrder(orderText);
  const sentOrder = orderKeys.length ? `${orderKeys[0].column}.${orderKeys[0].descending ? 'desc' : 'asc'}` : null;

  const params = new URLSearchParams();
  for (const [name, value] of Object.entries(query)) {
    if (value === undefined) continue;
    if (name === 'order' && orderText !== null) {
      if (sentOrder !== null) params.set('order', sentOrder);
      continue;
    }
    params.set(name, String(value));
  }

  const method = (init.method ?? 'GET').toUpperCase();
  if (method === 'GET') {
    const fresh = FRESH_READ[table];
    if (fresh && !params.has(`${fresh}.neq`)) params.set(`${fresh}.neq`, crypto.randomUUID());
    const numeric = FRESH_READ_NUMERIC[table];
    if (numeric && !params.has(`${numeric}.neq`)) params.set(`${numeric}.neq`, `-${Date.now()}`);
  }

  const shape = requestShape(method, table, params, init.body);
  const remembered = schemaMisses.get(shape);
  if (remembered) {
    if (Date.now() < remembered.until) throw new CairnDbError(remembered.status, remembered.detail);
    schemaMisses.delete(shape);
  }

  const search = params.toString();
  const url = `${base.replace(/\/+$/, '')}/${table}${search ? '?' + search : ''}`;
  const response = await fetch(url, {
    ...init,
    headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json', ...(init.headers ?? {}) },
    cache: 'no-store',
  } as RequestInit);

  if (response.status < 200 || response.status > 299) {
    const error = new CairnDbError(response.status, await response.text());
    const ttl = schemaMissTtl();
    if (isSchemaMissingError(error) && ttl > 0) {
      if (!schemaMisses.has(shape)) {
        console.warn(`[cairn-db] 缺表或缺列，${Math.round(ttl / 1000)} 秒内同类请求不再发给网关：${shape}`);
      }
      schemaMisses.set(shape, { status: error.status, detail: error.detail, until: Date.now() + ttl });
    }
    throw error;
  }

  const text = await response.text();
  if (text.trim() === '') return undefined as T;
  let answer = JSON.parse(text);
  if (method !== 'GET' && !table.startsWith('rpc/') && answer && typeof answer === 'object' && !Array.isArray(answer) && 'data' in answer) {
    const data = answer.data;
    answer = Array.isArray(data) ? data : data === null || data === undefined ? [] : [data];
  }
  if (Array.isArray(answer) && orderText !== null && orderText !== (sentOrder ?? '')) {
    answer = sortRows(answer, orderKeys);
  }
  return answer as T;
}

export interface CairnDbInOptions {
  query?: Record<string, unknown>;
  chunkSize?: number;
  concurrency?: number;
}

export async function cairnDbFetchIn<T = any>(
  table: string,
  column: string,
  values: unknown[],
  options: CairnDbInOptions = {},
): Promise<T[]> {
  const seen = new Set<string>();
  const distinct: string[] = [];
  for (const value of values ?? []) {
    if (value === null || value === undefined) continue;
    const text = String(value);
    if (!text || seen.has(text)) continue;
    seen.add(text);
    distinct.push(text);
  }
  if (!distinct.length) return [];
  const size = Math.floor(Number(options.chunkSize ?? 100)) > 0 ? Math.floor(Number(options.chunkSize ?? 100)) : 100;
  const chunks: string[][] = [];
  for (let i = 0; i < distinct.length; i += size) chunks.push(distinct.slice(i, i + size));
  const limit = options.concurrency === undefined ? chunks.length : Math.max(1, Math.floor(Number(options.concurrency)) || 1);
  const results: T[][] = new Array(chunks.length);
  let next = 0;
  const lane = async () => {
    while (next < chunks.length) {
      const at = next++;
      const rows = await cairnDbFetch<unknown>(table, {
        query: { ...(options.query ?? {}), [`${column}.in`]: chunks[at].join(',') },
      });
      results[at] = Array.isArray(rows) ? (rows as T[]) : rows === null || rows === undefined ? [] : [rows as T];
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, chunks.length) }, lane));
  return results.flat();
}
