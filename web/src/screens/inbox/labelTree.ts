// The catalogue's labels as a two-level tree: the inbox sidebar lists it and
// the reader's label editor builds its choices on it.

import type { CatalogueLabel } from './model';

export interface Branch {
  label: CatalogueLabel;
  children: CatalogueLabel[];
}

/** Top-level labels with their children; a child whose parent is missing is listed at the top. */
export function labelTree(labels: readonly CatalogueLabel[]): Branch[] {
  const keys = new Set(labels.map((l) => l.key));
  const tops = labels.filter((l) => !l.parentKey || !keys.has(l.parentKey));
  return tops.map((label) => ({ label, children: labels.filter((c) => c.parentKey === label.key && c.key !== label.key) }));
}
