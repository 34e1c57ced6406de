// The width of the works list pane, dragged by the user and kept in local storage.

export const LIST_WIDTH_KEY = 'works:list-width';
export const LIST_WIDTH_DEFAULT = 420;
export const LIST_WIDTH_MIN = 300;
export const LIST_WIDTH_MAX = 720;

export function clampWidth(px: number): number {
  return Math.round(Math.min(LIST_WIDTH_MAX, Math.max(LIST_WIDTH_MIN, px)));
}

export function storedWidth(): number {
  try {
    const v = Number(localStorage.getItem(LIST_WIDTH_KEY));
    return Number.isFinite(v) && v > 0 ? clampWidth(v) : LIST_WIDTH_DEFAULT;
  } catch {
    return LIST_WIDTH_DEFAULT;
  }
}
