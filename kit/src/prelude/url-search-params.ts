// URLSearchParams: an ordered list of (name, value) pairs.

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** Percent-decodes, leaving a malformed escape (or one that is no UTF-8) as it stands. */
export function lenientDecode(text: string): string {
  return text.replace(/(?:%[0-9A-Fa-f]{2})+/g, (run) => {
    try {
      return decodeURIComponent(run);
    } catch {
      return run;
    }
  });
}

/** encodeURIComponent with ! ' ( ) ~ also escaped and blanks as "+"; a lone surrogate becomes U+FFFD. */
export function formEncode(text: string): string {
  return encodeURIComponent(text.replace(LONE_SURROGATE, '\uFFFD'))
    .replace(/[!'()~]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase())
    .replace(/%20/g, '+');
}

export class KitURLSearchParams {
  private pairs: [string, string][] = [];

  constructor(init?: unknown) {
    if (init instanceof KitURLSearchParams) {
      this.pairs = init.pairs.map(([k, v]) => [k, v]);
    } else if (typeof init === 'string') {
      const text = init.startsWith('?') ? init.slice(1) : init;
      for (const piece of text.split('&')) {
        if (!piece) continue;
        const at = piece.indexOf('=');
        const name = at < 0 ? piece : piece.slice(0, at);
        const value = at < 0 ? '' : piece.slice(at + 1);
        this.pairs.push([lenientDecode(name.replace(/\+/g, ' ')), lenientDecode(value.replace(/\+/g, ' '))]);
      }
    } else if (init !== null && typeof init === 'object') {
      for (const key of Object.keys(init)) this.pairs.push([key, String((init as Record<string, unknown>)[key])]);
    }
  }

  append(name: unknown, value: unknown): void {
    this.pairs.push([String(name), String(value)]);
  }

  set(name: unknown, value: unknown): void {
    const key = String(name);
    const at = this.pairs.findIndex(([k]) => k === key);
    if (at < 0) {
      this.pairs.push([key, String(value)]);
      return;
    }
    this.pairs[at] = [key, String(value)];
    this.pairs = this.pairs.filter(([k], i) => i <= at || k !== key);
  }

  get(name: unknown): string | null {
    const key = String(name);
    const pair = this.pairs.find(([k]) => k === key);
    return pair ? pair[1] : null;
  }

  has(name: unknown): boolean {
    const key = String(name);
    return this.pairs.some(([k]) => k === key);
  }

  delete(name: unknown): void {
    const key = String(name);
    this.pairs = this.pairs.filter(([k]) => k !== key);
  }

  *entries(): IterableIterator<[string, string]> {
    for (const [k, v] of this.pairs.slice()) yield [k, v];
  }

  *keys(): IterableIterator<string> {
    for (const [k] of this.pairs.slice()) yield k;
  }

  *values(): IterableIterator<string> {
    for (const [, v] of this.pairs.slice()) yield v;
  }

  forEach(callback: (value: string, name: string, params: KitURLSearchParams) => void, thisArg?: unknown): void {
    for (const [k, v] of this.pairs.slice()) callback.call(thisArg, v, k, this);
  }

  [Symbol.iterator](): IterableIterator<[string, string]> {
    return this.entries();
  }

  toString(): string {
    return this.pairs.map(([k, v]) => `${formEncode(k)}=${formEncode(v)}`).join('&');
  }
}
