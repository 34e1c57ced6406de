// The signature editor's rules without the page: link targets, the image
// size rounds over any encoder, the limits, and the save queue that runs
// saves and uploads one at a time.

export const MAX_IMAGES = 3;
export const MAX_SOURCE = 5 * 1024 * 1024;
export const MAX_IMAGE = 200 * 1024;
export const MAX_IMAGES_TOTAL = 600 * 1024;
export const FIT = { width: 480, height: 1200 };
export const SOURCE_TYPES = ['image/png', 'image/jpeg', 'image/gif'];
export const SAVE_DELAY_MS = 1500;

/** The link target the editor stores for what the user typed, or null when refused. */
export function normaliseLink(typed: string): string | null {
  const s = typed.trim();
  if (!s) return null;
  const phone = /^tel:/i.test(s) ? s.slice(4) : /^\+?[\d\s()-]+$/.test(s) ? s : null;
  if (phone !== null) {
    const n = phone.replace(/[\s()-]/g, '');
    return /^\+?\d{5,20}$/.test(n) ? 'tel:' + n : null;
  }
  if (/\s/.test(s)) return null;
  const web = /^(https?):\/\/([^/?#]+)(.*)$/i.exec(s);
  if (web) return web[2].includes('.') ? 'https://' + web[2] + web[3] : null;
  const mail = /^(?:mailto:)?([^\s@:/]+@[^\s@/]+\.[^\s@/]+)$/i.exec(s);
  if (mail) return 'mailto:' + mail[1];
  if (/^[a-z][a-z0-9+.-]*:/i.test(s)) return null;
  if (/^[a-z0-9-]+(\.[a-z0-9-]+)*\.[a-z]{2,}(\/.*)?$/i.test(s)) return 'https://' + s;
  return null;
}

/** The size an image of `w` × `h` is drawn at to fit the limit, never enlarged. */
export function fitSize(w: number, h: number): { width: number; height: number } {
  const k = Math.min(1, FIT.width / w, FIT.height / h);
  return { width: Math.max(1, Math.round(w * k)), height: Math.max(1, Math.round(h * k)) };
}

/** Draws the image at a size and encodes it; the page's encoder draws on a canvas. */
export type Encode = (size: { width: number; height: number }, type: 'image/png' | 'image/jpeg', quality?: number) => Promise<Blob | null>;

export const JPEG_QUALITIES = [0.86, 0.75, 0.6];
export const ROUNDS = 4;

/** The processed image: PNG first (not for JPEG sources), then JPEG qualities over rounds shrinking to 75 %; null when none fits. */
export async function shrinkImage(sourceType: string, w: number, h: number, encode: Encode): Promise<{ blob: Blob; type: 'image/png' | 'image/jpeg'; width: number; height: number } | null> {
  let size = fitSize(w, h);
  if (sourceType !== 'image/jpeg') {
    const png = await encode(size, 'image/png');
    if (png && png.size <= MAX_IMAGE) return { blob: png, type: 'image/png', ...size };
  }
  for (let round = 0; round < ROUNDS; round++) {
    for (const q of JPEG_QUALITIES) {
      const jpeg = await encode(size, 'image/jpeg', q);
      if (jpeg && jpeg.size <= MAX_IMAGE) return { blob: jpeg, type: 'image/jpeg', ...size };
    }
    size = { width: Math.max(1, Math.round(size.width * 0.75)), height: Math.max(1, Math.round(size.height * 0.75)) };
  }
  return null;
}

/** How an inserted image is shown: half its pixel width, at most 200 px, height in proportion. */
export function displaySize(w: number, h: number): { width: number; height: number } {
  const width = Math.min(200, Math.round(w / 2));
  return { width, height: Math.round((h * width) / Math.max(1, w)) };
}

/**
 * Runs saves and uploads one at a time. A save asked for while another job
 * runs is held and, when its turn comes, sends the text current then; saves
 * asked for meanwhile fold into that one.
 */
export class SaveQueue {
  private chain: Promise<unknown> = Promise.resolve();
  private saveWaiting = false;
  constructor(private readonly saveNow: () => Promise<void>) {}

  save(): Promise<void> {
    if (this.saveWaiting) return this.chain.then(() => undefined);
    this.saveWaiting = true;
    const run = this.chain.then(() => {
      this.saveWaiting = false;
      return this.saveNow();
    });
    this.chain = run.catch(() => undefined);
    return run;
  }

  /** Runs `job` after whatever is in flight; nothing else starts until it ends. */
  run<T>(job: () => Promise<T>): Promise<T> {
    const r = this.chain.then(job);
    this.chain = r.catch(() => undefined);
    return r;
  }
}
