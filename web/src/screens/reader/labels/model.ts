// The labels editor of the reader as data: the labels the user may choose
// (GET /api/email-labels), the tree it lists them in with the e-mail's own
// labels that the catalogue lacks, the search that keeps parents and
// children, the cap of five labels, the parents a new label may go under,
// and the restricted labels a save would newly add.

import { labelTree } from '../../inbox/labelTree';

/** An e-mail carries at most this many labels. */
export const MAX_LABELS = 5;
/** The search field (and so a new label's name) holds at most this many characters. */
export const SEARCH_MAX = 20;

export interface LabelOption {
  key: string;
  name: string;
  color: string | null;
  parentKey: string | null;
  /** Visible to selected members only. */
  restricted: boolean;
}

export interface EditorBranch {
  label: LabelOption;
  children: LabelOption[];
}

export function readOption(raw: unknown): LabelOption | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.key !== 'string' || !r.key) return null;
  return {
    key: r.key,
    name: typeof r.name === 'string' && r.name ? r.name : r.key,
    color: typeof r.color === 'string' ? r.color : null,
    parentKey: typeof r.parentKey === 'string' && r.parentKey ? r.parentKey : null,
    restricted: r.restricted === true,
  };
}

export function readOptions(body: Record<string, unknown>): LabelOption[] {
  return (Array.isArray(body.labels) ? body.labels : []).map(readOption).filter((l): l is LabelOption => l !== null);
}

/**
 * The catalogue as the editor lists it: top-level labels with their
 * children (a child whose parent is missing stands at the top), then the
 * e-mail's labels that the catalogue does not hold, under their key.
 */
export function editorTree(options: readonly LabelOption[], selected: readonly string[]): EditorBranch[] {
  const byKey = new Map(options.map((o) => [o.key, o]));
  const tree = labelTree(options).map((b) => ({ label: byKey.get(b.label.key)!, children: b.children.map((c) => byKey.get(c.key)!) }));
  for (const key of selected) {
    if (!byKey.has(key)) tree.push({ label: { key, name: key, color: null, parentKey: null, restricted: false }, children: [] });
  }
  return tree;
}

export const searchText = (s: string) => [...s].slice(0, SEARCH_MAX).join('');

/** The tree narrowed to a search, case-insensitively: a matching label keeps its parent, a matching parent keeps its children. */
export function filterTree(tree: readonly EditorBranch[], query: string): EditorBranch[] {
  const q = searchText(query).trim().toLowerCase();
  if (!q) return [...tree];
  const hit = (l: LabelOption) => l.name.toLowerCase().includes(q);
  const out: EditorBranch[] = [];
  for (const b of tree) {
    if (hit(b.label)) out.push(b);
    else {
      const children = b.children.filter(hit);
      if (children.length) out.push({ label: b.label, children });
    }
  }
  return out;
}

/** Adds or removes a label; a sixth is refused and the selection stays as it was. */
export function toggleLabel(selected: readonly string[], key: string): { selected: string[]; refused: boolean } {
  if (selected.includes(key)) return { selected: selected.filter((k) => k !== key), refused: false };
  if (selected.length >= MAX_LABELS) return { selected: [...selected], refused: true };
  return { selected: [...selected, key], refused: false };
}

/** The label whose name is the text, ignoring case and surrounding blanks. */
export function exactMatch(options: readonly LabelOption[], text: string): LabelOption | null {
  const want = text.trim().toLowerCase();
  if (!want) return null;
  return options.find((o) => o.name.toLowerCase() === want) ?? null;
}

/** The top-level labels a new label may go under, those matching the text first. */
export function parentChoices(options: readonly LabelOption[], text: string): LabelOption[] {
  const q = text.trim().toLowerCase();
  const tops = options.filter((o) => !o.parentKey);
  if (!q) return tops;
  const hit = (o: LabelOption) => o.name.toLowerCase().includes(q);
  return [...tops.filter(hit), ...tops.filter((o) => !hit(o))];
}

/** Restricted labels in `next` that `before` did not have, by name. */
export function newlyRestricted(options: readonly LabelOption[], before: readonly string[], next: readonly string[]): string[] {
  const had = new Set(before);
  return next.filter((k) => !had.has(k)).flatMap((k) => {
    const o = options.find((x) => x.key === k);
    return o?.restricted ? [o.name] : [];
  });
}

/** The labels a successful save set: the answer's list, else those sent. */
export function savedLabels(body: Record<string, unknown>, sent: readonly string[]): string[] {
  return Array.isArray(body.labels) ? body.labels.filter((k): k is string => typeof k === 'string') : [...sent];
}
