// Which e-mail is selected and which are checked: the selection after a load
// or after a removal, check boxes with shift ranges and their limit, and how
// many e-mails an in-place reload asks for.

export const PAGE_SIZE = 50;
export const RELOAD_MAX = 500;
export const CHECK_LIMIT = 100;

/** The limit of an in-place reload: as many as are shown, at least a page, at most 500. */
export function reloadLimit(shown: number): number {
  return Math.min(RELOAD_MAX, Math.max(PAGE_SIZE, shown));
}

/**
 * The e-mail to select after `removed` left the list: the first still present
 * of those that followed it, else the nearest still present before it.
 */
export function nextAfterRemoval(order: readonly string[], removed: string, present: ReadonlySet<string>): string | null {
  const at = order.indexOf(removed);
  if (at < 0) return null;
  for (let i = at + 1; i < order.length; i++) if (present.has(order[i]) && order[i] !== removed) return order[i];
  for (let i = at - 1; i >= 0; i--) if (present.has(order[i]) && order[i] !== removed) return order[i];
  return null;
}

/**
 * The selection after a load that replaced the list: a focused e-mail wins;
 * after a change of tab or filters the selection stays only while its e-mail
 * is still listed; otherwise it stays.
 */
export function selectionAfterLoad(
  current: string | null,
  opts: { focused: string | null; scopeChanged: boolean; present: ReadonlySet<string> },
): string | null {
  if (opts.focused) return opts.focused;
  if (opts.scopeChanged) return current && opts.present.has(current) ? current : null;
  return current;
}

/** Checks or unchecks one e-mail; refuses (capped) to go beyond the limit. */
export function toggleCheck(checked: readonly string[], id: string, limit = CHECK_LIMIT): { checked: string[]; capped: boolean } {
  if (checked.includes(id)) return { checked: checked.filter((x) => x !== id), capped: false };
  if (checked.length >= limit) return { checked: [...checked], capped: true };
  return { checked: [...checked, id], capped: false };
}

/**
 * Shift-click: checks every e-mail from the last clicked one to this one (in
 * list order), stopping at the limit.
 */
export function checkRange(
  checked: readonly string[],
  order: readonly string[],
  anchor: string | null,
  id: string,
  limit = CHECK_LIMIT,
): { checked: string[]; capped: boolean } {
  const to = order.indexOf(id);
  const from = anchor === null ? -1 : order.indexOf(anchor);
  if (to < 0) return { checked: [...checked], capped: false };
  if (from < 0) return toggleCheck(checked, id, limit);
  const [lo, hi] = from <= to ? [from, to] : [to, from];
  const out = [...checked];
  const have = new Set(out);
  let capped = false;
  for (let i = lo; i <= hi; i++) {
    if (have.has(order[i])) continue;
    if (out.length >= limit) {
      capped = true;
      break;
    }
    out.push(order[i]);
    have.add(order[i]);
  }
  return { checked: out, capped };
}
