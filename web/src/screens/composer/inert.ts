// Outside HTML enters the page only through here: it is parsed inert (a
// DOMParser document runs no script and loads nothing) and rebuilt from the
// elements and attributes one profile allows; everything else is dropped,
// keeping the text of unknown elements.

export interface Profile {
  elements: Set<string>;
  /** Attributes kept per element; each value passes `attribute` first. */
  attributes: Record<string, string[]>;
  /** The value to keep for an attribute, or null to drop it. */
  attribute(element: string, name: string, value: string): string | null;
}

/** Elements whose content is never text for the reader. */
const DROPPED = new Set(['script', 'style', 'template', 'iframe', 'object', 'embed', 'svg', 'math', 'noscript', 'head', 'title', 'meta', 'link']);

function safeHref(v: string): string | null {
  const s = v.trim();
  return /^(https:\/\/|mailto:|tel:)/i.test(s) ? s : null;
}

/** What the reply body sends: text formatting and lists, links with safe schemes. */
export const richTextProfile: Profile = {
  elements: new Set(['p', 'br', 'div', 'span', 'strong', 'b', 'em', 'i', 'u', 's', 'ul', 'ol', 'li', 'blockquote', 'a']),
  attributes: { a: ['href'] },
  attribute: (_e, _n, v) => safeHref(v),
};

export const SIG_PREFIX = 'sig-image:';

/** The signature's elements; "sig-image:" sources become the matching image's data URL, others go. */
export function signatureProfile(images: Map<string, string>): Profile {
  return {
    elements: new Set(['div', 'p', 'br', 'b', 'strong', 'i', 'em', 'a', 'img']),
    attributes: { a: ['href'], img: ['src', 'alt', 'width', 'height'] },
    attribute: (e, n, v) => {
      if (e === 'a') return safeHref(v);
      if (n === 'src') {
        const s = v.trim();
        if (!s.toLowerCase().startsWith(SIG_PREFIX)) return null;
        return images.get(s.slice(SIG_PREFIX.length).toLowerCase()) ?? null;
      }
      if (n === 'width' || n === 'height') return /^\d{1,4}$/.test(v.trim()) ? v.trim() : null;
      return v.slice(0, 200);
    },
  };
}

function copy(from: Node, into: Node, doc: Document, p: Profile) {
  for (const child of Array.from(from.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) {
      into.appendChild(doc.createTextNode(child.textContent ?? ''));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const el = child as Element;
    const name = el.localName.toLowerCase();
    if (DROPPED.has(name)) continue;
    if (!p.elements.has(name)) {
      copy(el, into, doc, p);
      continue;
    }
    const out = doc.createElement(name);
    for (const attr of p.attributes[name] ?? []) {
      const v = el.getAttribute(attr);
      if (v === null) continue;
      const kept = p.attribute(name, attr, v);
      if (kept !== null) out.setAttribute(attr, kept);
    }
    if (name === 'img' && !out.hasAttribute('src')) continue;
    if (name === 'a') {
      out.setAttribute('target', '_blank');
      out.setAttribute('rel', 'noreferrer');
    }
    copy(el, out, doc, p);
    into.appendChild(out);
  }
}

/** The HTML kept of `html` under the profile. */
export function inertHtml(html: string, p: Profile): string {
  const parsed = new DOMParser().parseFromString(html, 'text/html');
  const doc = document.implementation.createHTMLDocument('');
  const box = doc.createElement('div');
  copy(parsed.body, box, doc, p);
  return box.innerHTML;
}

/** The plain text of an editing area: block ends and breaks become line ends. */
export function plainText(root: HTMLElement): string {
  let out = '';
  const walk = (n: Node, listIndex: { n: number } | null) => {
    for (const c of Array.from(n.childNodes)) {
      if (c.nodeType === Node.TEXT_NODE) out += c.textContent ?? '';
      else if (c.nodeType === Node.ELEMENT_NODE) {
        const tag = (c as Element).localName;
        if (tag === 'br') {
          out += '\n';
          continue;
        }
        const block = ['div', 'p', 'li', 'ul', 'ol', 'blockquote'].includes(tag);
        if (block && out && !out.endsWith('\n')) out += '\n';
        if (tag === 'li') out += listIndex ? `${++listIndex.n}. ` : '- ';
        walk(c, tag === 'ol' ? { n: 0 } : tag === 'ul' ? null : listIndex);
        if (block && !out.endsWith('\n')) out += '\n';
      }
    }
  };
  walk(root, null);
  return out.replace(/\n+$/, '');
}
