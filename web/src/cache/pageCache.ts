// The page answer cache: answers repeated reads of lists at once from what was
// stored before, re-reads them in the background and announces real changes
// through page events. Entries belong to an owner (signed-in address and
// space) so one space never sees another's answers; they survive restarts
// through the desktop's page-cache store, and so do the times of the last
// changes they are judged by.

import { ALL_GROUPS, GROUP_EVENTS, Group, groupOf, pathOnly, workDetailId } from './groups';

export interface Entry {
  path: string;
  group: string;
  status: number;
  contentType: string;
  body: string;
  at: number;
}

/** The persistent store (the desktop's page-cache commands). */
export interface Store {
  get(path: string): Promise<Entry | null>;
  put(entry: Entry): Promise<void>;
  remove(path: string): Promise<void>;
  owner(): Promise<string | null>;
}

export interface CacheDeps {
  store: Store;
  /** Sends one GET through the request wrapper's sending step (with its start-up retries). */
  fetcher: (path: string) => Promise<Response>;
  /** Sends a page event. */
  emit: (name: string, detail?: unknown) => void;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

export const LIMITS = {
  memoryEntries: 200,
  maxAgeMs: 24 * 60 * 60 * 1000,
  revalidateAfterMs: 15_000,
  changeWindowMs: 10_000,
  prefetchPerList: 8,
  prefetchWorkers: 2,
  prefetchAgainAfterMs: 15_000 * 20,
  failedDetailMs: 60_000,
  inFlightPollMs: 100,
  inFlightWaitMs: 30_000,
  refreshGroupEntries: 6,
} as const;

const OWNER_CHANGING = /^\/api\/(?:email-login\/verify|cairn-sso\/logout|invitations\/accept|context\/[a-z-]+)$/;
const NOT_A_CHANGE_SUFFIX = /\/(?:body|preview|suggest|test)$/;
const NOT_A_CHANGE = new Set(['/api/cairn-sso/refresh', '/api/notifications/read']);

/** Storage key of an older in-browser cache that is no longer read. */
export const OBSOLETE_STORAGE_KEY = 'tidepost:api-cache:v1';

function isOk(status: number): boolean {
  return status >= 200 && status < 300;
}

function stripServerNow(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(stripServerNow);
  if (v && typeof v === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, x] of Object.entries(v as Record<string, unknown>)) {
      if (k !== 'serverNow') out[k] = stripServerNow(x);
    }
    return out;
  }
  return v;
}

/** A body as compared for change: JSON without any "serverNow" member, else the text itself. */
export function comparableBody(body: string): string {
  try {
    return JSON.stringify(stripServerNow(JSON.parse(body)));
  } catch {
    return body;
  }
}

/** Removes "fresh=1" from a query, dropping a dangling "?" or "&". */
export function withoutFresh(path: string): string {
  const q = path.indexOf('?');
  if (q < 0) return path;
  const kept = path
    .slice(q + 1)
    .split('&')
    .filter((p) => p !== 'fresh=1' && p !== '');
  return kept.length ? `${path.slice(0, q)}?${kept.join('&')}` : path.slice(0, q);
}

function hasFresh(path: string): boolean {
  const q = path.indexOf('?');
  return q >= 0 && path.slice(q + 1).split('&').includes('fresh=1');
}

function tidyStillMoving(body: string): boolean {
  try {
    const job = JSON.parse(body)?.job;
    if (!job || typeof job !== 'object') return false;
    return job.state === 'running' || job.state === 'paused' || job.groupProgress?.settled === false;
  } catch {
    return false;
  }
}

/** Decodes the owner header ("+" as blank, then percent escapes); undefined when unreadable. */
export function decodeOwner(v: string): string | null | undefined {
  try {
    const s = decodeURIComponent(v.replace(/\+/g, ' '));
    return s === '' ? null : s;
  } catch {
    return undefined;
  }
}

/**
 * Store path of the times the cache judges stored answers by (the last change
 * request, and when each group was last marked stale). Not a local API path,
 * so no answer is ever stored under it; kept beside the answers so that an
 * answer read before a change is not served as fresh after the page loads again.
 */
export const CHANGES_PATH = 'tidepost:changes';
const CHANGES_GROUP = 'changes';

interface ChangeTimes {
  lastChangeAt?: number;
  staleAt?: Record<string, number>;
}

/** Marks an answer given from a stored entry while a fresh read of it is on its way. */
export const STALE_HEADER = 'x-tidepost-stale';

function entryResponse(e: Entry, stale = false): Response {
  const headers: Record<string, string> = { 'content-type': e.contentType };
  if (stale) headers[STALE_HEADER] = '1';
  return new Response(e.body, { status: e.status, headers });
}

export class PageCache {
  private owners = new Map<string, Map<string, Entry>>();
  private current: string | null = null;
  private mem = new Map<string, Entry>();
  private inFlight = new Set<string>();
  private failedAt = new Map<string, number>();
  private generation = 0;
  private staleAt = new Map<string, number>();
  private lastChangeAt = -Infinity;
  private changesLoad = new Map<string, Promise<void>>();
  private queue: string[] = [];
  private workers = 0;
  private ownerChanging = 0;
  private ownerLoad: Promise<void> | null = null;
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;

  constructor(private readonly deps: CacheDeps) {
    this.now = deps.now ?? (() => Date.now());
    this.sleep = deps.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
  }

  /** The current owner (for tests and diagnostics). */
  get owner(): string | null {
    return this.current;
  }

  /** Number of entries held in memory over all owners. */
  get size(): number {
    let n = 0;
    for (const m of this.owners.values()) n += m.size;
    return n;
  }

  /** Whether an entry for the path is held in memory for the current owner. */
  has(path: string): boolean {
    return this.mem.has(path);
  }

  /** Called for every local API request; answers what the caller receives. */
  async wrap(method: string, path: string, send: () => Promise<Response>): Promise<Response> {
    const m = method.toUpperCase();
    if (m !== 'GET' && m !== 'HEAD') return this.wrapWrite(path, send);
    return this.wrapRead(path, send);
  }

  /** Marks a group stale now and re-reads its most recently used entries in the background. */
  refreshGroup(group: Group): void {
    this.staleAt.set(group, this.now());
    void this.saveChanges();
    const recent = [...this.mem.values()].filter((e) => e.group === group).slice(-LIMITS.refreshGroupEntries);
    for (const e of recent.reverse()) void this.revalidate(e.path);
  }

  /** Switches to no owner (sign-in is required). */
  clearOwner(): void {
    this.switchOwner(null);
  }

  // ---- writes ----

  private async wrapWrite(path: string, send: () => Promise<Response>): Promise<Response> {
    const p = pathOnly(path);
    if (OWNER_CHANGING.test(p)) {
      this.ownerChanging++;
      this.generation++;
      this.queue = [];
      try {
        return await send();
      } finally {
        const owner = await this.storeOwner();
        this.switchOwner(owner);
        this.ownerChanging--;
      }
    }
    if (!NOT_A_CHANGE_SUFFIX.test(p) && !NOT_A_CHANGE.has(p)) {
      const t = this.now();
      this.lastChangeAt = t;
      for (const g of ALL_GROUPS) this.staleAt.set(g, t);
      // stored while the request is out; its answer waits for it, so a page
      // loaded after the answer knows of the change
      const saved = this.saveChanges();
      const res = await this.sendWatched(send);
      await saved;
      return res;
    }
    return this.sendWatched(send);
  }

  // ---- change times kept across page loads ----

  /** Reads the current owner's stored change times once per page life; they only ever raise the ones held. */
  private loadChanges(): Promise<void> {
    const owner = this.current;
    if (owner === null) return Promise.resolve();
    let load = this.changesLoad.get(owner);
    if (!load) {
      load = this.deps.store.get(CHANGES_PATH).then(
        (e) => this.mergeChanges(e),
        () => {
          this.changesLoad.delete(owner); // read again next time
        },
      );
      this.changesLoad.set(owner, load);
    }
    return load;
  }

  private mergeChanges(e: Entry | null): void {
    if (!e || e.group !== CHANGES_GROUP) return;
    let times: ChangeTimes;
    try {
      times = JSON.parse(e.body) ?? {};
    } catch {
      return;
    }
    // a time ahead of the page's clock (the clock went back) counts as now
    const now = this.now();
    const read = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(v, now) : -Infinity);
    this.lastChangeAt = Math.max(this.lastChangeAt, read(times.lastChangeAt));
    const stale = times.staleAt && typeof times.staleAt === 'object' ? times.staleAt : {};
    for (const g of ALL_GROUPS) {
      const t = read((stale as Record<string, unknown>)[g]);
      if (t > (this.staleAt.get(g) ?? -Infinity)) this.staleAt.set(g, t);
    }
  }

  /** Stores the change times held now (after reading the stored ones, so none is lowered); never fails. */
  private async saveChanges(): Promise<void> {
    await this.loadOwnerOnce();
    await this.loadChanges();
    if (this.current === null) return;
    const times: ChangeTimes = { staleAt: Object.fromEntries(this.staleAt) };
    if (Number.isFinite(this.lastChangeAt)) times.lastChangeAt = this.lastChangeAt;
    const at = Math.max(this.lastChangeAt, ...this.staleAt.values());
    if (!Number.isFinite(at)) return;
    try {
      await this.deps.store.put({
        path: CHANGES_PATH,
        group: CHANGES_GROUP,
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify(times),
        at,
      });
    } catch {
      /* a store failure is ignored, as for answers */
    }
  }

  /** Sends without storing; the answer may still name a new owner. */
  private async sendWatched(send: () => Promise<Response>): Promise<Response> {
    const res = await send();
    this.watchOwner(res);
    return res;
  }

  // ---- reads ----

  private async wrapRead(path: string, send: () => Promise<Response>): Promise<Response> {
    if (this.ownerChanging > 0) return send();
    await this.loadOwnerOnce();
    const p = pathOnly(path);

    if (p === '/api/billing/checkout-result') {
      const res = await this.sendWatched(send);
      if (isOk(res.status)) {
        try {
          const body = await res.clone().json();
          if (body?.state === 'fulfilled') this.refreshGroup('billing');
        } catch {
          /* not JSON: nothing to refresh */
        }
      }
      return res;
    }

    const group = groupOf(p);
    if (!group) return this.sendWatched(send);

    if (hasFresh(path)) return this.sendAndStore(withoutFresh(path), group, send);

    const entry = await this.lookup(path, group);
    const now = this.now();
    if (entry && now - entry.at < LIMITS.maxAgeMs && !(p === '/api/mail-tidy/current' && tidyStillMoving(entry.body))) {
      if (entry.at < this.lastChangeAt && now - this.lastChangeAt < LIMITS.changeWindowMs) {
        return this.sendAndStore(path, group, send);
      }
      const stale = entry.at < (this.staleAt.get(group) ?? -Infinity) || now - entry.at >= LIMITS.revalidateAfterMs;
      if (stale) void this.revalidate(path);
      return entryResponse(entry, stale);
    }

    const workId = workDetailId(p);
    if (workId && !(now - (this.failedAt.get(path) ?? -Infinity) < LIMITS.failedDetailMs)) {
      const item = this.workFromLists(workId);
      if (item) {
        void this.detailInBackground(path);
        return new Response(
          JSON.stringify({ work: item, emails: [], events: [], attachments: [], provisional: true }),
          { status: 200, headers: { 'content-type': 'application/json' } },
        );
      }
    }
    return this.sendAndStore(path, group, send);
  }

  private async sendAndStore(path: string, group: Group, send: () => Promise<Response>): Promise<Response> {
    const sentAt = this.now();
    const gen = this.generation;
    const res = await send();
    await this.storeAnswer(path, group, res, sentAt, gen);
    return res;
  }

  private async lookup(path: string, group: Group): Promise<Entry | null> {
    const hit = this.mem.get(path);
    if (hit) {
      this.touch(path, hit);
      return hit;
    }
    if (this.current === null) return null;
    await this.loadChanges();
    const gen = this.generation;
    let stored: Entry | null = null;
    try {
      stored = await this.deps.store.get(path);
    } catch {
      return null;
    }
    if (!stored || stored.group !== group || gen !== this.generation) return null;
    // A read that raced with a newer answer keeps the newer one.
    const raced = this.mem.get(path);
    if (raced) return raced;
    this.memPut(stored);
    return stored;
  }

  private workFromLists(id: string): unknown | null {
    const lists = [...this.mem.values()]
      .filter((e) => pathOnly(e.path) === '/api/works')
      .sort((a, b) => b.at - a.at);
    for (const list of lists) {
      try {
        const items = JSON.parse(list.body)?.items;
        if (!Array.isArray(items)) continue;
        const found = items.find((it) => it && typeof it === 'object' && String(it.id) === id);
        if (found) return found;
      } catch {
        /* a list that is not JSON holds nothing */
      }
    }
    return null;
  }

  private async detailInBackground(path: string): Promise<void> {
    if (!this.inFlight.has(path)) return this.revalidate(path);
    const until = this.now() + LIMITS.inFlightWaitMs;
    while (this.inFlight.has(path) && this.now() < until) await this.sleep(LIMITS.inFlightPollMs);
    if (this.mem.has(path)) this.announce(path);
    else await this.revalidate(path);
  }

  // ---- storing and revalidating ----

  /** Stores a 200 JSON answer; answers whether it was an answer that can be stored. */
  private async storeAnswer(path: string, group: Group, res: Response, sentAt: number, gen: number): Promise<boolean> {
    const contentType = res.headers.get('content-type') ?? '';
    this.watchOwner(res);
    if (res.status !== 200 || !contentType.includes('json')) return false;
    let body: string;
    try {
      body = await res.clone().text();
    } catch {
      return false;
    }
    const entry: Entry = { path, group, status: res.status, contentType, body, at: sentAt };
    if (this.current !== null && gen === this.generation) {
      this.memPut(entry);
      this.deps.store.put(entry).catch(() => {});
      if (pathOnly(path) === '/api/works') this.queuePrefetch(body);
    }
    return true;
  }

  private async revalidate(path: string): Promise<void> {
    if (this.inFlight.has(path)) return;
    const group = groupOf(path);
    if (!group) return;
    this.inFlight.add(path);
    const gen = this.generation;
    const sentAt = this.now();
    try {
      let res: Response | null = null;
      try {
        res = await this.deps.fetcher(path);
      } catch {
        res = null;
      }
      if (gen !== this.generation) return;
      // compared with what is held now: a fresh read that landed meanwhile
      // (a screen asking with "fresh=1") already told its screen
      const old = this.mem.get(path)?.body ?? null;
      const stored = res ? await this.storeAnswer(path, group, res, sentAt, gen) : false;
      if (gen !== this.generation) return;
      if (!stored) {
        this.mem.delete(path);
        this.deps.store.remove(path).catch(() => {});
        this.failedAt.set(path, this.now());
        if (old === null) this.announce(path);
        return;
      }
      const fresh = this.mem.get(path)?.body;
      if (old === null || (fresh !== undefined && comparableBody(old) !== comparableBody(fresh))) this.announce(path);
    } finally {
      this.inFlight.delete(path);
    }
  }

  private announce(path: string): void {
    if (workDetailId(path)) {
      this.deps.emit('tidepost:api-refreshed', { path });
      return;
    }
    const g = groupOf(path);
    if (g) this.deps.emit(GROUP_EVENTS[g]);
  }

  // ---- prefetch of work details ----

  private freshInMemory(path: string): boolean {
    const e = this.mem.get(path);
    return !!e && this.now() - e.at < LIMITS.prefetchAgainAfterMs;
  }

  private queuePrefetch(listBody: string): void {
    let items: unknown;
    try {
      items = JSON.parse(listBody)?.items;
    } catch {
      return;
    }
    if (!Array.isArray(items)) return;
    const paths: string[] = [];
    for (const it of items) {
      const id = it && typeof it === 'object' ? (it as { id?: unknown }).id : undefined;
      if (typeof id !== 'string' && typeof id !== 'number') continue;
      const p = `/api/works/${id}`;
      if (!workDetailId(p)) continue;
      if (this.inFlight.has(p) || this.queue.includes(p) || paths.includes(p) || this.freshInMemory(p)) continue;
      paths.push(p);
      if (paths.length >= LIMITS.prefetchPerList) break;
    }
    this.queue.push(...paths);
    while (this.workers < LIMITS.prefetchWorkers && this.queue.length) {
      this.workers++;
      void this.prefetchWorker().finally(() => this.workers--);
    }
  }

  private async prefetchWorker(): Promise<void> {
    for (;;) {
      const path = this.queue.shift();
      if (path === undefined) return;
      if (this.inFlight.has(path) || this.freshInMemory(path)) continue;
      this.inFlight.add(path);
      const gen = this.generation;
      const sentAt = this.now();
      try {
        const res = await this.deps.fetcher(path);
        if (!(await this.storeAnswer(path, 'works', res, sentAt, gen))) this.failedAt.set(path, this.now());
      } catch {
        this.failedAt.set(path, this.now());
      } finally {
        this.inFlight.delete(path);
      }
    }
  }

  // ---- owners and memory ----

  private async storeOwner(): Promise<string | null> {
    try {
      const o = await this.deps.store.owner();
      return typeof o === 'string' && o !== '' ? o : null;
    } catch {
      return null;
    }
  }

  private loadOwnerOnce(): Promise<void> {
    if (!this.ownerLoad) {
      this.ownerLoad = this.storeOwner().then((o) => {
        if (this.ownerChanging === 0) this.switchOwner(o);
      });
    }
    return this.ownerLoad;
  }

  private watchOwner(res: Response): void {
    if (this.ownerChanging > 0) return;
    const raw = res.headers.get('x-tidepost-owner');
    if (raw === null) return;
    const owner = decodeOwner(raw);
    if (owner === undefined || owner === this.current) return;
    this.switchOwner(owner);
    this.deps.emit('desktop:refresh');
  }

  private switchOwner(owner: string | null): void {
    if (owner !== null && owner === this.current) return;
    this.generation++;
    this.queue = [];
    this.current = owner;
    if (owner === null) {
      this.mem = new Map();
      return;
    }
    let m = this.owners.get(owner);
    if (!m) {
      m = new Map();
      this.owners.set(owner, m);
    }
    this.mem = m;
    this.touchOwner(owner);
  }

  private touchOwner(owner: string): void {
    const m = this.owners.get(owner);
    if (!m) return;
    this.owners.delete(owner);
    this.owners.set(owner, m);
  }

  private touch(path: string, e: Entry): void {
    this.mem.delete(path);
    this.mem.set(path, e);
    if (this.current !== null) this.touchOwner(this.current);
  }

  private memPut(e: Entry): void {
    this.touch(e.path, e);
    this.evict();
  }

  private evict(): void {
    while (this.size > LIMITS.memoryEntries) {
      let dropped = false;
      for (const [owner, m] of this.owners) {
        if (owner === this.current && m.size <= 1) continue;
        const oldest = m.keys().next();
        if (oldest.done) continue;
        m.delete(oldest.value);
        if (m.size === 0 && owner !== this.current) this.owners.delete(owner);
        dropped = true;
        break;
      }
      if (!dropped) return;
    }
  }
}
