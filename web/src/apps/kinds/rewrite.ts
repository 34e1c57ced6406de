// The answer rewriting of the built-in work kinds: before any screen sees a
// works answer (the list, one work, the summary) or a mail's work, every
// work gets its app's name and a bill or trip its presenter's texts (with
// its due date and its reason to close), and the
// summary gets the bill and flight lines. A presenter that fails leaves the
// server's work.

import { CATALOGUE } from '../catalogue';
import type { Rewriter } from '../../frame/request';
import { isBuiltInKind, KindLang, KINDS, kindSummaries, presentKind, validDay } from './index';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);

const NOT_A_WORK = new Set(['summary', 'summaries', 'assignees', 'feedback-chat']);
const NOT_A_MAIL = new Set(['suggested-senders', 'metrics', 'read-all', 'export']);

export type AnswerKind = 'list' | 'work' | 'summary' | 'mail' | null;

/** Which answers the step rewrites: GET of the works list, one work, the summary and one mail. */
export function answerKind(method: string, path: string): AnswerKind {
  if (method !== 'GET') return null;
  const p = path.split('?')[0].replace(/\/+$/, '');
  if (p === '/api/works') return 'list';
  if (p === '/api/works/summary') return 'summary';
  let m = /^\/api\/works\/([^/]+)$/.exec(p);
  if (m) return NOT_A_WORK.has(m[1]) ? null : 'work';
  m = /^\/api\/inbox\/([^/]+)$/.exec(p);
  if (m) return NOT_A_MAIL.has(m[1]) ? null : 'mail';
  return null;
}

/** The display name of a built-in app in the UI language, or null for other apps. */
export function appDisplayName(appId: unknown, lang: KindLang): string | null {
  const app = typeof appId === 'string' ? CATALOGUE.find((a) => a.id === appId) : undefined;
  return app ? app.name[lang] : null;
}

/** One work view with its app's name and, for a bill or trip, its presenter's texts. */
export function presentWorkView(work: Obj, lang: KindLang): Obj {
  const out: Obj = { ...work };
  const name = appDisplayName(work.appId, lang);
  if (name) out.appName = name;
  const p = presentKind(work.appId, work.fields, lang);
  if (!p) {
    if (isBuiltInKind(work.appId)) out.highlight = KINDS[work.appId].highlight;
    return out;
  }
  if (p.title) out.title = p.title;
  out.nextStep = p.nextStep;
  out.dueDate = p.dueDate;
  out.doneLabel = p.doneLabel;
  out.facts = p.facts;
  out.highlight = p.highlight;
  if (p.closeReason) {
    // The presenter's own reason to close (a bill with nothing to pay) is
    // offered even where the server suggests nothing; such an offer closes
    // with "done" and the reason as note, as the server would refuse
    // "confirm_close" without its own suggestion.
    if (out.suggestClose !== true) out.closeByApp = true;
    out.suggestClose = true;
    out.suggestCloseReason = p.closeReason;
  }
  return out;
}

function events(list: unknown, lang: KindLang): unknown {
  if (!Array.isArray(list)) return list;
  return list.map((e) => {
    if (!isObj(e) || e.kind !== 'moved' || !isObj(e.detail)) return e;
    const name = appDisplayName(e.detail.toAppId, lang);
    return name ? { ...e, detail: { ...e.detail, toAppName: name } } : e;
  });
}

/** The space's calendar day at `now` in the time zone (the page's own zone when it is unknown). */
export function spaceDay(now: Date, timeZone: unknown) {
  let iso = '';
  try {
    if (typeof timeZone === 'string' && timeZone) iso = new Intl.DateTimeFormat('en-CA', { timeZone, year: 'numeric', month: '2-digit', day: '2-digit' }).format(now);
  } catch {
    iso = '';
  }
  if (!validDay(iso)) iso = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
  return validDay(iso)!;
}

/** The rewritten body of an answer of that kind. */
export function rewriteBody(kind: Exclude<AnswerKind, null>, body: Obj, lang: KindLang, now: Date): Obj {
  const work = (v: unknown) => (isObj(v) ? presentWorkView(v, lang) : v);
  switch (kind) {
    case 'list':
      return Array.isArray(body.items) ? { ...body, items: body.items.map(work) } : body;
    case 'work':
      return { ...body, work: work(body.work), events: events(body.events, lang) };
    case 'mail':
      return isObj(body.work) ? { ...body, work: work(body.work) } : body;
    case 'summary': {
      const out: Obj = { ...body };
      if (Array.isArray(body.apps)) out.apps = body.apps.map((a) => (isObj(a) && appDisplayName(a.appId, lang) ? { ...a, appName: appDisplayName(a.appId, lang) } : a));
      if (Array.isArray(body.sceneWorks)) {
        const works = body.sceneWorks.filter(isObj).map((w) => ({ appId: w.appId, fields: w.fields }));
        const lines = kindSummaries(works, spaceDay(now, body.timeZone), lang).map((l) => ({ ...l, appName: appDisplayName(l.appId, lang) ?? l.appId }));
        out.sceneSummaries = [...(Array.isArray(body.sceneSummaries) ? body.sceneSummaries : []), ...lines];
      }
      return out;
    }
  }
}

/** The rewriter the request wrapper runs: successful JSON answers of the kinds above, rewritten in the UI language. */
export function kindsRewriter(lang: () => KindLang, now: () => Date = () => new Date()): Rewriter {
  return async (method, path, res) => {
    const kind = answerKind(method, path);
    if (!kind || !res.ok || !(res.headers.get('content-type') ?? '').includes('json')) return res;
    let body: unknown;
    try {
      body = await res.clone().json();
    } catch {
      return res;
    }
    if (!isObj(body)) return res;
    const headers = new Headers(res.headers);
    headers.delete('content-length');
    return new Response(JSON.stringify(rewriteBody(kind, body, lang(), now())), { status: res.status, statusText: res.statusText, headers });
  };
}
