import { describe, expect, it } from 'vitest';
import { displaySize, Encode, fitSize, normaliseLink, SaveQueue, shrinkImage } from './model';

describe('link targets', () => {
  it.each([
    ['', null],
    ['   ', null],
    ['+86 (10) 1234-5678', 'tel:+861012345678'],
    ['tel:12345', 'tel:12345'],
    ['1234', null],
    ['12345', 'tel:12345'],
    ['123456789012345678901', null],
    ['12345678901234567890', 'tel:12345678901234567890'],
    ['https://tidepost.app/a b', null],
    ['https://tidepost.app/path?q=1', 'https://tidepost.app/path?q=1'],
    ['http://example.com', 'https://example.com'],
    ['HTTP://Example.com/x', 'https://Example.com/x'],
    ['https://localhost', null],
    ['mailto:lin@example.cn', 'mailto:lin@example.cn'],
    ['lin@example.cn', 'mailto:lin@example.cn'],
    ['ftp://example.com', null],
    ['javascript:alert(1)', null],
    ['example.com/about/us', 'https://example.com/about/us'],
    ['www.example.co', 'https://www.example.co'],
    ['example.c', null],
    ['nodot', null],
  ])('%j → %j', (typed, want) => expect(normaliseLink(typed)).toBe(want));
});

describe('image sizes', () => {
  it('fits 480 × 1200 and never enlarges', () => {
    expect(fitSize(960, 100)).toEqual({ width: 480, height: 50 });
    expect(fitSize(100, 2400)).toEqual({ width: 50, height: 1200 });
    expect(fitSize(300, 200)).toEqual({ width: 300, height: 200 });
  });
  it('shows half the pixel width, at most 200 px', () => {
    expect(displaySize(300, 100)).toEqual({ width: 150, height: 50 });
    expect(displaySize(480, 240)).toEqual({ width: 200, height: 100 });
  });
});

/** An encoder whose output size follows the area and the format, recording each call. */
function fakeEncoder(bytesPerPixel: { png: number; jpeg: (q: number) => number }) {
  const calls: string[] = [];
  const encode: Encode = async (size, type, q) => {
    calls.push(`${type === 'image/png' ? 'png' : `jpeg ${q}`} ${size.width}x${size.height}`);
    const per = type === 'image/png' ? bytesPerPixel.png : bytesPerPixel.jpeg(q!);
    return { size: Math.round(size.width * size.height * per) } as Blob;
  };
  return { encode, calls };
}

describe('image rounds', () => {
  it('a small PNG is kept as PNG', async () => {
    const f = fakeEncoder({ png: 1, jpeg: () => 0.1 });
    const out = await shrinkImage('image/gif', 200, 100, f.encode);
    expect(out?.type).toBe('image/png');
    expect(f.calls).toEqual(['png 200x100']);
  });
  it('a JPEG source never tries PNG; the first quality that fits is taken', async () => {
    const f = fakeEncoder({ png: 0, jpeg: (q) => (q > 0.8 ? 1 : 0.5) });
    const out = await shrinkImage('image/jpeg', 480, 600, f.encode);
    expect(f.calls).toEqual(['jpeg 0.86 480x600', 'jpeg 0.75 480x600']);
    expect(out).toMatchObject({ type: 'image/jpeg', width: 480, height: 600 });
  });
  it('shrinks to 75 % after each round of three qualities', async () => {
    const f = fakeEncoder({ png: 4, jpeg: () => 1.6 });
    const out = await shrinkImage('image/png', 4000, 3000, f.encode);
    // 480x360 at 1.6 B/px is 276 KB; 360x270 is 155 KB
    expect(f.calls).toEqual(['png 480x360', 'jpeg 0.86 480x360', 'jpeg 0.75 480x360', 'jpeg 0.6 480x360', 'jpeg 0.86 360x270']);
    expect(out).toMatchObject({ type: 'image/jpeg', width: 360, height: 270 });
  });
  it('gives up after four rounds', async () => {
    const f = fakeEncoder({ png: 100, jpeg: () => 100 });
    expect(await shrinkImage('image/png', 480, 1200, f.encode)).toBeNull();
    expect(f.calls).toHaveLength(1 + 4 * 3);
    expect(f.calls.at(-1)).toBe('jpeg 0.6 203x506');
  });
});

describe('save queue', () => {
  function deferred() {
    let resolve!: () => void;
    const p = new Promise<void>((r) => (resolve = r));
    return { p, resolve };
  }
  it('runs one job at a time and folds waiting saves into one that reads the text when it starts', async () => {
    let text = 'v1';
    const log: string[] = [];
    const gates: ReturnType<typeof deferred>[] = [];
    const q = new SaveQueue(async () => {
      log.push(`save ${text}`);
      const g = deferred();
      gates.push(g);
      await g.p;
      log.push('saved');
    });
    const first = q.save();
    await Promise.resolve();
    text = 'v2';
    const upload = q.run(async () => void log.push('upload'));
    const second = q.save();
    text = 'v3';
    const third = q.save();
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(['save v1']);
    gates[0].resolve();
    await upload;
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(['save v1', 'saved', 'upload', 'save v3']);
    gates[1].resolve();
    await Promise.all([first, second, third]);
    expect(log).toEqual(['save v1', 'saved', 'upload', 'save v3', 'saved']);
  });
  it('a failed job does not stop the next', async () => {
    const q = new SaveQueue(async () => undefined);
    await expect(q.run(async () => Promise.reject(new Error('x')))).rejects.toThrow('x');
    await expect(q.save()).resolves.toBeUndefined();
  });
});
