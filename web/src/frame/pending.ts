// The screens this desktop build does not carry yet, by their route: the
// route table shows a "not available yet" view for them, and the
// navigation leaves them out, so no entry leads only to that view.

export const PENDING_SCREENS: Record<string, string> = {};

/** Whether a navigation target (a path, perhaps with a query) opens a screen this build does not carry. */
export function isPendingScreen(href: string): boolean {
  const path = href.split(/[?#]/)[0].replace(/\/+$/, '') || '/';
  return path in PENDING_SCREENS;
}
