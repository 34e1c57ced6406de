// URL: absolute addresses of the form scheme://host/path?query#hash only.
import { KitURLSearchParams } from './url-search-params';

const ABSOLUTE = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)([^?#]*)(\?[^#]*)?(#.*)?$/;
const HAS_SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;

function invalid(text: string): TypeError {
  return new TypeError('Invalid URL: ' + text);
}

export class KitURL {
  readonly protocol: string;
  readonly host: string;
  readonly hostname: string;
  readonly pathname: string;
  readonly hash: string;
  readonly searchParams: KitURLSearchParams;

  constructor(input: unknown, base?: unknown) {
    let text = String(input);
    if (base !== undefined && !HAS_SCHEME.test(text)) {
      const baseText = String(base);
      const m = ABSOLUTE.exec(baseText);
      if (!m) throw invalid(baseText);
      const origin = `${m[1]}://${m[2]}`;
      if (text.startsWith('/')) {
        text = origin + text;
      } else {
        const path = m[3] || '/';
        text = origin + path.slice(0, path.lastIndexOf('/') + 1) + text;
      }
    }
    const m = ABSOLUTE.exec(text);
    if (!m) throw invalid(text);
    this.protocol = m[1].toLowerCase() + ':';
    this.host = m[2];
    this.hostname = m[2].replace(/:\d*$/, '');
    this.pathname = m[3] || '/';
    this.hash = m[5] && m[5] !== '#' ? m[5] : '';
    this.searchParams = new KitURLSearchParams(m[4] ? m[4].slice(1) : '');
  }

  get origin(): string {
    return `${this.protocol}//${this.host}`;
  }

  get search(): string {
    const query = this.searchParams.toString();
    return query ? '?' + query : '';
  }

  get href(): string {
    return this.origin + this.pathname + this.search + this.hash;
  }

  toString(): string {
    return this.href;
  }

  toJSON(): string {
    return this.href;
  }
}
