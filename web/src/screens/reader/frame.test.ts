import { describe, expect, it } from 'vitest';
import { FRAME_SANDBOX, frameDocument, makeNonce, readFrameMessage } from './frame';

const NONCE = '0123456789abcdef0123456789abcdef';

describe('frame document', () => {
  it('makes a fresh nonce of 32 lowercase hex digits each time', () => {
    const a = makeNonce();
    expect(a).toMatch(/^[0-9a-f]{32}$/);
    expect(makeNonce()).not.toBe(a);
  });

  it('carries the exact policy, the base target and the nonce on its only script', () => {
    const doc = frameDocument('<p>你好</p>', NONCE, false);
    expect(doc.startsWith('<!DOCTYPE html><html><head><meta charset="utf-8">')).toBe(true);
    expect(doc).toContain(
      `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src http: https: data: tidepost-img:; style-src 'unsafe-inline'; font-src http: https: data:; script-src 'nonce-${NONCE}';">`,
    );
    expect(doc).toContain('<meta name="viewport" content="width=device-width, initial-scale=1">');
    expect(doc).toContain('<base target="_blank">');
    expect(doc.match(/<script[^>]*>/g)).toEqual([`<script nonce="${NONCE}">`]);
    // the script stamps every message with the nonce and sits before the mail
    expect(doc).toContain(`var N = '${NONCE}';`);
    expect(doc.indexOf('<script')).toBeLessThan(doc.indexOf('<p>你好</p>'));
    expect(doc.endsWith('<body><p>你好</p></body></html>')).toBe(true);
  });

  it('hides vertical overflow in the panel and scrolls in full screen', () => {
    expect(frameDocument('', NONCE, false)).toContain('html{overflow-x:auto;overflow-y:hidden}');
    expect(frameDocument('', NONCE, true)).toContain('html{overflow-x:auto;overflow-y:auto}');
  });

  it('sandboxes scripts and popups only', () => {
    expect(FRAME_SANDBOX).toBe('allow-scripts allow-popups allow-popups-to-escape-sandbox');
  });
});

describe('messages from the frame', () => {
  const frame = { name: 'frame window' };
  const msg = (data: unknown, source: unknown = frame) => readFrameMessage({ source, data }, frame, NONCE);
  const height = (h: unknown) => ({ type: 'morvane:email-height', height: h, nonce: NONCE });
  const link = (href: unknown) => ({ type: 'tidepost:email-link', href, nonce: NONCE });

  it.each([
    ['a height', height(800), { kind: 'height', height: 800 }],
    ['a fractional height, rounded up', height(800.2), { kind: 'height', height: 801 }],
    ['a small height, raised to 120', height(30), { kind: 'height', height: 120 }],
    ['a huge height, held at 20,000', height(30_000), { kind: 'height', height: 20_000 }],
    ['a NaN height', height(Number.NaN), null],
    ['an infinite height', height(Number.POSITIVE_INFINITY), null],
    ['a height as text', height('800'), null],
    ['an https link', link('https://partner.example/a?b=1'), { kind: 'link', url: 'https://partner.example/a?b=1' }],
    ['an http link', link('http://partner.example/'), { kind: 'link', url: 'http://partner.example/' }],
    ['a mailto link', link('mailto:a@b.cn'), null],
    ['a javascript link', link('javascript:alert(1)'), null],
    ['a data link', link('data:text/html,<b>x</b>'), null],
    ['an address that does not parse', link('not a url'), null],
    ['a message without the nonce', { type: 'morvane:email-height', height: 800 }, null],
    ['a message with another nonce', { ...link('https://a.example/'), nonce: 'f'.repeat(32) }, null],
    ['an unknown type', { type: 'other', nonce: NONCE }, null],
    ['no object', 'https://a.example/', null],
  ])('%s', (_name, data, want) => {
    expect(msg(data)).toEqual(want);
  });

  it('drops messages from any window but its own frame', () => {
    expect(msg(link('https://a.example/'), { name: 'another window' })).toBeNull();
    expect(msg(link('https://a.example/'), null)).toBeNull();
    expect(readFrameMessage({ source: null, data: link('https://a.example/') }, null, NONCE)).toBeNull();
  });
});
