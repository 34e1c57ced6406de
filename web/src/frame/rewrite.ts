// Answer rewriting hooks: screens that present answers in their own way (the
// built-in work kinds, the mail workflow estimates) register a rewriter here;
// the request wrapper passes every local API answer through them in order.

import type { Rewriter } from './request';

const list: Rewriter[] = [];

export function registerRewriter(rw: Rewriter): () => void {
  list.push(rw);
  return () => {
    const i = list.indexOf(rw);
    if (i >= 0) list.splice(i, 1);
  };
}

export function rewriters(): readonly Rewriter[] {
  return list;
}
