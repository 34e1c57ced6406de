// Page events: named window events that carry a detail between parts of the page.

export function emitPage(name: string, detail?: unknown): void {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

/** Listens to a page event; answers the function that stops listening. */
export function onPage<T = unknown>(name: string, handler: (detail: T) => void): () => void {
  const fn = (ev: Event) => handler((ev as CustomEvent<T>).detail);
  window.addEventListener(name, fn);
  return () => window.removeEventListener(name, fn);
}
