// The categories step's list of AI-suggested categories: reading the
// suggestions, ticking them (a child only under a ticked parent), the share
// of the sample the ticked ones cover, the set that is created on confirm,
// and the structure chat's operations applied to the unsaved list.

import type { Operation } from '../screens/labels/structure';

export interface Suggestion {
  id: string;
  name: string;
  description: string;
  color: string;
  count: number;
  examples: string[];
  selected: boolean;
  note: string;
  children: Suggestion[];
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

function readOne(raw: unknown, id: string, children: boolean): Suggestion {
  const o = obj(raw);
  return {
    id,
    name: text(o.name),
    description: text(o.description),
    color: text(o.color) || 'violet',
    count: typeof o.count === 'number' && o.count > 0 ? Math.floor(o.count) : 0,
    examples: Array.isArray(o.examples) ? o.examples.filter((e): e is string => typeof e === 'string') : [],
    selected: o.recommended !== false,
    note: text(o.note),
    children: children && Array.isArray(o.children) ? o.children.map((c, j) => readOne(c, `${id}-${j}`, false)) : [],
  };
}

/** The suggestions of the AI's answer, ids "s0", "s1", … and "s0-0" for children; a child starts ticked only under a ticked parent. */
export function readSuggestions(raw: unknown): Suggestion[] {
  const list = (Array.isArray(raw) ? raw : []).map((s, i) => readOne(s, `s${i}`, true));
  for (const s of list) if (!s.selected) s.children = s.children.map((c) => ({ ...c, selected: false }));
  return list;
}

/** Ticks or unticks one category: unticking a parent unticks its children; ticking a child ticks its parent. */
export function toggle(list: Suggestion[], id: string): Suggestion[] {
  return list.map((p) => {
    if (p.id === id) {
      const selected = !p.selected;
      return { ...p, selected, children: selected ? p.children : p.children.map((c) => ({ ...c, selected: false })) };
    }
    const child = p.children.find((c) => c.id === id);
    if (!child) return p;
    const selected = !child.selected;
    return { ...p, selected: selected || p.selected, children: p.children.map((c) => (c.id === id ? { ...c, selected } : c)) };
  });
}

/** The whole percent of the sample the ticked categories (and ticked children) cover, at most 100. */
export function coveragePercent(list: Suggestion[], sample: number): number {
  if (sample <= 0) return 0;
  let n = 0;
  for (const p of list) {
    if (p.selected) n += p.count;
    for (const c of p.children) if (c.selected) n += c.count;
  }
  return Math.min(100, Math.round((n / sample) * 100));
}

export interface Chosen {
  top: Suggestion;
  children: Suggestion[];
}

/** What confirming creates: every ticked named category, and every category with a ticked named child. */
export function chosen(list: Suggestion[]): Chosen[] {
  const out: Chosen[] = [];
  for (const p of list) {
    const children = p.children.filter((c) => c.selected && c.name.trim());
    if ((p.selected || children.length) && p.name.trim()) out.push({ top: p, children });
  }
  return out;
}

/** The count of categories confirming creates. */
export function chosenCount(c: Chosen[]): number {
  return c.reduce((n, g) => n + 1 + g.children.length, 0);
}

/** Whether two chosen names are the same (trimmed, case ignored), over parents and children. */
export function hasDuplicateNames(c: Chosen[]): boolean {
  const seen = new Set<string>();
  for (const g of c) {
    for (const s of [g.top, ...g.children]) {
      const k = s.name.trim().toLowerCase();
      if (seen.has(k)) return true;
      seen.add(k);
    }
  }
  return false;
}

/** The body that creates one category; examples are the first three sample subjects. */
export function createBody(s: Suggestion, parentKey?: string) {
  const body: Record<string, unknown> = { name: s.name.trim(), description: s.description.trim(), color: s.color, examples: s.examples.slice(0, 3).join('\n') };
  if (parentKey) body.parentKey = parentKey;
  return body;
}

/** The unsaved list as the structure chat's catalogue: keys are the suggestion ids. */
export function asCatalogue(list: Suggestion[]) {
  const out: { key: string; name: string; description: string; parentKey: string | null; enabled: boolean }[] = [];
  for (const p of list) {
    out.push({ key: p.id, name: p.name, description: p.description, parentKey: null, enabled: p.selected });
    for (const c of p.children) out.push({ key: c.id, name: c.name, description: c.description, parentKey: p.id, enabled: c.selected });
  }
  return out;
}

/** The list after the chat's operations (in publish order); answers it with the number of changes made. */
export function applyOperations(list: Suggestion[], ops: Operation[], newId: (temp: string) => string): { list: Suggestion[]; changed: number } {
  let tops = list.map((p) => ({ ...p, children: p.children.map((c) => ({ ...c })) }));
  const ids = new Map<string, string>();
  const idOf = (k: string) => ids.get(k) ?? k;
  const find = (id: string): { item: Suggestion; parent: Suggestion | null } | null => {
    for (const p of tops) {
      if (p.id === id) return { item: p, parent: null };
      const c = p.children.find((x) => x.id === id);
      if (c) return { item: c, parent: p };
    }
    return null;
  };
  const detach = (id: string) => {
    tops = tops.filter((p) => p.id !== id);
    for (const p of tops) p.children = p.children.filter((c) => c.id !== id);
  };
  let changed = 0;
  for (const op of ops) {
    if (op.type === 'create') {
      const s: Suggestion = { id: newId(op.tempId), name: op.name.trim(), description: op.description.trim(), color: op.color, count: 0, examples: [], selected: true, note: '', children: [] };
      ids.set(op.tempId, s.id);
      const parent = op.parentKey ? find(idOf(op.parentKey)) : null;
      if (parent && !parent.parent) {
        parent.item.children.push(s);
        parent.item.selected = true;
      } else tops.push(s);
      changed++;
    } else if (op.type === 'update') {
      const f = find(idOf(op.key));
      if (!f) continue;
      if (op.name !== undefined) f.item.name = op.name.trim();
      if (op.description !== undefined) f.item.description = op.description.trim();
      if (op.parentKey !== undefined && (op.parentKey ? idOf(op.parentKey) : null) !== (f.parent?.id ?? null)) {
        const target = op.parentKey ? find(idOf(op.parentKey)) : null;
        detach(f.item.id);
        if (target && !target.parent && f.item.children.length === 0) target.item.children.push(f.item);
        else tops.push(f.item);
      }
      changed++;
    } else {
      const src = find(idOf(op.sourceKey));
      const dst = find(idOf(op.targetKey));
      if (!src || !dst) continue;
      dst.item.count += src.item.count;
      dst.item.examples = [...dst.item.examples, ...src.item.examples];
      detach(src.item.id);
      changed++;
    }
  }
  return { list: tops, changed };
}
