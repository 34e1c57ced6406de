// The structure chat's proposal: its create, update and merge operations read
// from the chat's answer, the check of each against what the publish accepts
// (the chat may propose names the publish refuses), the order the publish
// sends them in, and the catalogue as it would look after the checked ones.

import { displayOrder, Label } from './model';

export const NAME_LIMIT = 20;
export const DESCRIPTION_LIMIT = 500;

export type Operation =
  | { id: string; type: 'create'; tempId: string; name: string; description: string; color: string; parentKey: string | null; reason: string }
  | { id: string; type: 'update'; key: string; name?: string; description?: string; parentKey?: string | null; reason: string }
  | { id: string; type: 'merge'; sourceKey: string; targetKey: string; reason: string };

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The operations of a chat answer; items of another shape are left out. */
export function readOperations(raw: unknown): Operation[] {
  if (!Array.isArray(raw)) return [];
  const out: Operation[] = [];
  for (const item of raw) {
    if (!item || typeof item !== 'object') continue;
    const o = item as Record<string, unknown>;
    const reason = text(o.reason);
    if (o.type === 'create' && typeof o.tempId === 'string') {
      out.push({
        id: text(o.id) || `create:${o.tempId}`,
        type: 'create',
        tempId: o.tempId,
        name: text(o.name),
        description: text(o.description),
        color: text(o.color) || 'violet',
        parentKey: typeof o.parentKey === 'string' && o.parentKey ? o.parentKey : null,
        reason,
      });
    } else if (o.type === 'update' && typeof o.key === 'string') {
      const op: Operation = { id: text(o.id) || `update:${o.key}`, type: 'update', key: o.key, reason };
      if (typeof o.name === 'string') op.name = o.name;
      if (typeof o.description === 'string') op.description = o.description;
      if (o.parentKey === null || typeof o.parentKey === 'string') op.parentKey = (o.parentKey as string | null) || null;
      out.push(op);
    } else if (o.type === 'merge' && typeof o.sourceKey === 'string' && typeof o.targetKey === 'string') {
      out.push({ id: text(o.id) || `merge:${o.sourceKey}:${o.targetKey}`, type: 'merge', sourceKey: o.sourceKey, targetKey: o.targetKey, reason });
    }
  }
  return out;
}

export type OperationProblem = 'nameEmpty' | 'nameTooLong' | 'nameComma' | 'descriptionTooLong' | 'parentUnchecked';

/**
 * What keeps the publish from accepting this checked operation, or null.
 * `checkedTemps` are the temporary ids of the checked creations: a child
 * whose new parent is left unchecked would be refused too.
 */
export function operationProblem(op: Operation, checkedTemps: ReadonlySet<string>, keys: ReadonlySet<string>): OperationProblem | null {
  if (op.type === 'merge') return null;
  if (op.type === 'create' || op.name !== undefined) {
    const name = (op.name ?? '').trim();
    if (!name) return 'nameEmpty';
    if ([...name].length > NAME_LIMIT) return 'nameTooLong';
    if (/[,，]/.test(name)) return 'nameComma';
  }
  if ([...(op.description ?? '').trim()].length > DESCRIPTION_LIMIT) return 'descriptionTooLong';
  const parent = op.parentKey;
  if (parent && !keys.has(parent) && !checkedTemps.has(parent)) return 'parentUnchecked';
  return null;
}

/** The checked operations with their problems; publishing waits until none has one. */
export function problemsOf(ops: readonly Operation[], checked: ReadonlySet<string>, labels: readonly Label[]): Map<string, OperationProblem> {
  const keys = new Set(labels.map((l) => l.key));
  const temps = new Set(ops.filter((o) => o.type === 'create' && checked.has(o.id)).map((o) => (o as { tempId: string }).tempId));
  const out = new Map<string, OperationProblem>();
  for (const op of ops) {
    if (!checked.has(op.id)) continue;
    const p = operationProblem(op, temps, keys);
    if (p) out.set(op.id, p);
  }
  return out;
}

/**
 * The publish order: creations of first-level labels, creations of children,
 * updates, then merges so that no label is merged away while another pending
 * merge still merges into it (request order where merges form a cycle).
 */
export function publishOrder(ops: readonly Operation[]): Operation[] {
  const creates = ops.filter((o) => o.type === 'create');
  const top = creates.filter((o) => !o.parentKey);
  const children = creates.filter((o) => o.parentKey);
  const updates = ops.filter((o) => o.type === 'update');
  let merges = ops.filter((o): o is Extract<Operation, { type: 'merge' }> => o.type === 'merge');
  const ordered: Operation[] = [];
  while (merges.length) {
    const free = merges.find((m) => !merges.some((other) => other !== m && other.targetKey === m.sourceKey)) ?? merges[0];
    ordered.push(free);
    merges = merges.filter((m) => m !== free);
  }
  return [...top, ...children, ...updates, ...ordered];
}

export type Mark = 'new' | 'renamed' | 'moved' | 'merged' | 'edited';

export interface PreviewEntry {
  key: string;
  name: string;
  parentKey: string | null;
  marks: Mark[];
  /** For a label merged away: the name of the label that takes its mail. */
  mergedInto?: string;
}

export interface PreviewGroup {
  top: PreviewEntry;
  children: PreviewEntry[];
  /** Nothing in the group changes: shown folded. */
  unchanged: boolean;
}

/** The catalogue after the checked operations, grouped by first-level label. */
export function previewCatalogue(labels: readonly Label[], ops: readonly Operation[], checked: ReadonlySet<string>): PreviewGroup[] {
  const entries = new Map<string, PreviewEntry>();
  for (const l of displayOrder([...labels])) entries.set(l.key, { key: l.key, name: l.name, parentKey: l.parentKey, marks: [] });
  const mark = (e: PreviewEntry, m: Mark) => {
    if (!e.marks.includes(m)) e.marks.push(m);
  };
  for (const op of publishOrder(ops.filter((o) => checked.has(o.id)))) {
    if (op.type === 'create') {
      entries.set(op.tempId, { key: op.tempId, name: op.name.trim(), parentKey: op.parentKey, marks: ['new'] });
    } else if (op.type === 'update') {
      const e = entries.get(op.key);
      if (!e) continue;
      if (op.name !== undefined && op.name.trim() !== e.name) {
        e.name = op.name.trim();
        mark(e, 'renamed');
      }
      if (op.parentKey !== undefined && op.parentKey !== e.parentKey) {
        e.parentKey = op.parentKey;
        mark(e, 'moved');
      }
      if (op.description !== undefined) mark(e, 'edited');
    } else {
      const e = entries.get(op.sourceKey);
      const target = entries.get(op.targetKey);
      if (!e) continue;
      mark(e, 'merged');
      e.mergedInto = target?.name ?? op.targetKey;
    }
  }
  const all = [...entries.values()];
  const groups: PreviewGroup[] = [];
  for (const top of all.filter((e) => !e.parentKey || !entries.has(e.parentKey))) {
    const children = all.filter((e) => e.parentKey === top.key);
    groups.push({ top, children, unchanged: [top, ...children].every((e) => e.marks.length === 0) });
  }
  return groups;
}

/** The catalogue the chat started from, as the publish's baseline. */
export function baselineOf(labels: readonly Label[]) {
  return labels.map((l) => ({ key: l.key, name: l.name, description: l.description, parentKey: l.parentKey }));
}
