// The works answers as the screen reads them: list items, the drawer's
// answer (work, e-mails, events, attachments) and the summary counts. Every
// member is checked, so a malformed answer shows what it can and never throws.

export interface Fact {
  field: string;
  label: string;
  value: string;
}

export interface Work {
  id: string;
  appId: string | null;
  appName: string | null;
  title: string;
  nextStep: string;
  status: string;
  dueAt: string | null;
  /** The due day a bill or trip presenter read from its fields (YYYY-MM-DD). */
  dueDate: string | null;
  overdue: boolean;
  highlight: string[];
  facts: Fact[];
  summary: string | null;
  suggestClose: boolean;
  suggestCloseReason: string;
  /** The suggestion to close is the presenter's, not the server's: it closes with "done". */
  closeByApp: boolean;
  doneLabel: string | null;
  emailCount: number;
  ownerId: string | null;
  ownerName: string | null;
  level: string | null;
  closedAt: string | null;
  closeNote: string | null;
}

export interface WorkEmail {
  id: string;
  subject: string;
  receivedAt: string | null;
}

export interface WorkEvent {
  id: string;
  kind: string;
  detail: Record<string, unknown>;
  createdAt: string | null;
}

export interface WorkAttachment {
  id: string;
  emailId: string;
  filename: string;
  passwordRequired: boolean;
}

export interface Detail {
  work: Work;
  emails: WorkEmail[];
  events: WorkEvent[];
  attachments: WorkAttachment[];
  provisional: boolean;
}

export interface AppCount {
  appId: string | null;
  appName: string | null;
  count: number;
  /** The app's open works per due bucket, as the summary's totals. */
  buckets?: DueCounts;
}

export interface DueCounts {
  overdue: number;
  dueSoon: number;
  upcoming: number;
  anytime: number;
}

export interface Summary {
  todo: number;
  overdue: number;
  dueSoon: number;
  upcoming: number;
  anytime: number;
  apps: AppCount[];
  mailboxes: number | null;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const textOrNull = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const idText = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

export function readWork(v: unknown): Work | null {
  const o = obj(v);
  const id = text(o.id);
  if (!id) return null;
  return {
    id,
    appId: textOrNull(o.appId),
    appName: textOrNull(o.appName),
    title: text(o.title),
    nextStep: text(o.nextStep),
    status: text(o.status) || 'todo',
    dueAt: textOrNull(o.dueAt),
    dueDate: typeof o.dueDate === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(o.dueDate) ? o.dueDate : null,
    overdue: o.overdue === true,
    highlight: list(o.highlight).filter((h): h is string => typeof h === 'string'),
    facts: list(o.facts).flatMap((f) => {
      const x = obj(f);
      const value = typeof x.value === 'number' ? String(x.value) : text(x.value);
      return value ? [{ field: text(x.field), label: text(x.label) || text(x.field), value }] : [];
    }),
    summary: textOrNull(o.summary),
    suggestClose: o.suggestClose === true,
    suggestCloseReason: text(o.suggestCloseReason),
    closeByApp: o.suggestClose === true && o.closeByApp === true,
    doneLabel: textOrNull(o.doneLabel),
    emailCount: count(o.emailCount),
    ownerId: textOrNull(o.ownerId),
    ownerName: textOrNull(o.ownerName),
    level: textOrNull(o.level),
    closedAt: textOrNull(o.closedAt),
    closeNote: textOrNull(o.closeNote),
  };
}

export function readItems(body: Obj): { items: Work[]; hasMore: boolean } {
  const items = list(body.items).flatMap((v) => {
    const w = readWork(v);
    return w ? [w] : [];
  });
  return { items, hasMore: body.hasMore === true };
}

export function readDetail(body: Obj): Detail | null {
  const work = readWork(body.work);
  if (!work) return null;
  return {
    work,
    emails: list(body.emails).flatMap((v) => {
      const o = obj(v);
      const id = text(o.id);
      return id ? [{ id, subject: text(o.subject), receivedAt: textOrNull(o.receivedAt) }] : [];
    }),
    events: list(body.events).map((v, i) => {
      const o = obj(v);
      return { id: idText(o.id) || String(i), kind: text(o.kind), detail: obj(o.detail), createdAt: textOrNull(o.createdAt) };
    }),
    attachments: list(body.attachments).flatMap((v) => {
      const o = obj(v);
      const id = idText(o.id);
      return id ? [{ id, emailId: text(o.emailId), filename: text(o.filename) || 'attachment', passwordRequired: o.passwordRequired === true }] : [];
    }),
    provisional: body.provisional === true,
  };
}

export function readSummary(body: Obj): Summary {
  return {
    todo: count(body.todo),
    overdue: count(body.overdue),
    dueSoon: count(body.dueSoon),
    upcoming: count(body.upcoming),
    anytime: count(body.anytime),
    apps: list(body.apps).map((v) => {
      const o = obj(v);
      const buckets = { overdue: count(o.overdue), dueSoon: count(o.dueSoon), upcoming: count(o.upcoming), anytime: count(o.anytime) };
      return { appId: textOrNull(o.appId), appName: textOrNull(o.appName), count: count(o.todo), buckets };
    }),
    mailboxes: typeof body.mailboxes === 'number' ? body.mailboxes : null,
  };
}

/** The facts the drawer lists: highlighted fields first, values equal to the title left out. */
export function shownFacts(w: Work): Fact[] {
  const kept = w.facts.filter((f) => f.value.trim() !== w.title.trim());
  const hi = new Set(w.highlight);
  return [...kept.filter((f) => hi.has(f.field)), ...kept.filter((f) => !hi.has(f.field))];
}

/** Appending a page keeps the works shown and adds the ids not yet there. */
export function appendWorks(shown: readonly Work[], more: readonly Work[]): Work[] {
  const have = new Set(shown.map((w) => w.id));
  return [...shown, ...more.filter((w) => !have.has(w.id))];
}
