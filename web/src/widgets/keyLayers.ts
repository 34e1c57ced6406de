// Who sees a key first. Whatever lies over the page and answers keys (a
// dialog, the full-screen reader, the required-update block) opens a layer
// here instead of a listener of its own. One listener, added before any
// screen is drawn, hands each key to the top layer alone: the block above
// every dialog, else the layer opened last. A key the top layer takes goes
// no further; one it leaves goes on to the page's own handlers. A layer
// keeps its place while it is open, however often its handler changes, so
// a dialog drawn again never climbs above one opened after it.

import { useEffect, useLayoutEffect, useRef } from 'react';

/** "block" lies above every "dialog", whenever either was opened. */
export type KeyLevel = 'dialog' | 'block';

/** Answers true when it took the key, which then reaches no other handler. */
export type KeyHandler = (e: KeyboardEvent) => boolean;

interface Layer {
  rank: number;
  order: number;
  handle: KeyHandler;
}

const RANK: Record<KeyLevel, number> = { dialog: 0, block: 1 };
const layers: Layer[] = [];
let opened = 0;

function top(): Layer | undefined {
  let best: Layer | undefined;
  for (const l of layers) if (!best || l.rank > best.rank || (l.rank === best.rank && l.order > best.order)) best = l;
  return best;
}

/** Hands a key to the top layer; answers whether it was taken. */
export function dispatchKey(e: KeyboardEvent): boolean {
  const layer = top();
  if (!layer || !layer.handle(e)) return false;
  e.stopImmediatePropagation();
  return true;
}

// The capture phase on the window comes before every other handler of the
// page, and this listener before any other added there later.
if (typeof window !== 'undefined') window.addEventListener('keydown', dispatchKey, true);

/** Opens a layer; answers the function that closes it. */
export function openKeyLayer(level: KeyLevel, handle: KeyHandler): () => void {
  const layer: Layer = { rank: RANK[level], order: ++opened, handle };
  layers.push(layer);
  return () => {
    const at = layers.indexOf(layer);
    if (at >= 0) layers.splice(at, 1);
  };
}

/** A layer open while the component is (and `open` holds), with the handler of its latest drawing. */
export function useKeyLayer(level: KeyLevel, handle: KeyHandler, open = true): void {
  const latest = useRef(handle);
  useLayoutEffect(() => {
    latest.current = handle;
  });
  useEffect(() => (open ? openKeyLayer(level, (e) => latest.current(e)) : undefined), [level, open]);
}
