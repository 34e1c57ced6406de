// The signature's two forms: the stored one, where every image is an img
// whose only attribute is src = "sig-image:" + its id in lower case, and the
// editing one, where the image data is shown and the id rides along in
// data-signature-image. Both pass the inert filter.

import { inertHtml, Profile, SIG_PREFIX, signatureProfile } from '../composer/inert';
import { displaySize } from './model';

export interface SigImage {
  id: string;
  dataUrl: string;
  width: number;
  height: number;
  size: number;
}

const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function readImages(v: unknown): SigImage[] {
  return (Array.isArray(v) ? v : []).flatMap((i) => {
    const o = i && typeof i === 'object' ? (i as Record<string, unknown>) : {};
    const id = typeof o.id === 'string' ? o.id.toLowerCase() : '';
    const dataUrl = typeof o.dataUrl === 'string' ? o.dataUrl : '';
    if (!ID.test(id) || !/^data:image\/(png|jpeg|gif);base64,/i.test(dataUrl)) return [];
    const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x > 0 ? x : 0);
    return [{ id, dataUrl, width: n(o.width), height: n(o.height), size: n(o.size) }];
  });
}

const storedProfile: Profile = {
  ...signatureProfile(new Map()),
  attributes: { a: ['href'], img: ['src'] },
  attribute: (e, n, v) => {
    if (e === 'img') return ID.test(v.slice(SIG_PREFIX.length)) && v.startsWith(SIG_PREFIX) ? v : null;
    return signatureProfile(new Map()).attribute(e, n, v);
  },
};

/** The editing form of the stored HTML: known images shown (at their stored size, else their display size), unknown ones gone. */
export function editingForm(stored: string, images: SigImage[]): string {
  const byId = new Map(images.map((i) => [i.id, i.dataUrl]));
  const html = inertHtml(stored, signatureProfile(byId));
  const box = document.createElement('div');
  box.innerHTML = html;
  const idOf = new Map(images.map((i) => [i.dataUrl, i]));
  for (const img of Array.from(box.querySelectorAll('img'))) {
    const image = idOf.get(img.getAttribute('src') ?? '');
    if (!image) {
      img.remove();
      continue;
    }
    img.setAttribute('data-signature-image', image.id);
    img.removeAttribute('alt');
    if (!img.getAttribute('width') && image.width) {
      const d = displaySize(image.width, image.height);
      img.setAttribute('width', String(d.width));
      img.setAttribute('height', String(d.height));
    }
  }
  return box.innerHTML;
}

/** The stored form of an editing area's HTML. */
export function storedForm(editing: string): string {
  const box = document.createElement('div');
  box.innerHTML = inertHtml(editing, { ...signatureProfile(new Map()), attributes: { a: ['href'], img: ['src', 'data-signature-image'] }, attribute: (e, n, v) => (e === 'img' ? v : signatureProfile(new Map()).attribute(e, n, v)) });
  for (const img of Array.from(box.querySelectorAll('img'))) {
    const id = (img.getAttribute('data-signature-image') ?? '').toLowerCase();
    if (!ID.test(id)) {
      img.remove();
      continue;
    }
    const clean = document.createElement('img');
    clean.setAttribute('src', SIG_PREFIX + id);
    img.replaceWith(clean);
  }
  return inertHtml(box.innerHTML, storedProfile).replace(/ target="_blank" rel="noreferrer"/g, '');
}

/** The ids of the images the editing HTML still shows. */
export function usedIds(editing: string): string[] {
  return [...editing.matchAll(/data-signature-image="([0-9a-f-]{36})"/gi)].map((m) => m[1].toLowerCase());
}
