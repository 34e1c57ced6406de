// Recent local changes kept for 15 seconds and laid over reloaded
// catalogues, so that an answer served from the page cache does not undo
// what the user has just saved, disabled, merged or deleted.

import { Label } from './model';

export const OVERLAY_MS = 15_000;

type Change = { label: Label; at: number } | { removed: string; at: number };

export class RecentChanges {
  private changes: Change[] = [];

  constructor(private readonly now: () => number = Date.now) {}

  saved(label: Label): void {
    this.changes = this.changes.filter((c) => ('label' in c ? c.label.key : c.removed) !== label.key);
    this.changes.push({ label, at: this.now() });
  }

  removed(key: string): void {
    this.changes = this.changes.filter((c) => ('label' in c ? c.label.key : c.removed) !== key);
    this.changes.push({ removed: key, at: this.now() });
  }

  /** The catalogue with the changes of the last 15 seconds applied. */
  apply(labels: Label[]): Label[] {
    const t = this.now();
    this.changes = this.changes.filter((c) => t - c.at < OVERLAY_MS);
    let out = [...labels];
    for (const c of this.changes) {
      if ('removed' in c) {
        out = out.filter((l) => l.key !== c.removed);
      } else {
        const i = out.findIndex((l) => l.key === c.label.key);
        if (i >= 0) out[i] = c.label;
        else out.push(c.label);
      }
    }
    return out;
  }
}

/** Lets only the newest of overlapping loads apply its answers. */
export class LoadCounter {
  private n = 0;
  next(): number {
    return ++this.n;
  }
  isLatest(id: number): boolean {
    return id === this.n;
  }
}
