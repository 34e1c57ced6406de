import { describe, expect, it } from 'vitest';
import { dispatchKey, openKeyLayer } from './keyLayers';

// A key event as the window listener gets it: whether it went further.
function press(key: string) {
  let stopped = false;
  const e = { key, stopImmediatePropagation: () => (stopped = true) } as unknown as KeyboardEvent;
  const taken = dispatchKey(e);
  return { taken, stopped };
}

describe('key layers', () => {
  it('hand each key to the top layer alone: the block above every dialog, else the dialog opened last', () => {
    const seen: string[] = [];
    const layer = (name: string, takes: (key: string) => boolean) => (e: KeyboardEvent) => {
      seen.push(`${name}:${e.key}`);
      return takes(e.key);
    };
    const escapeOnly = (key: string) => key === 'Escape';
    const closeDialog = openKeyLayer('dialog', layer('dialog', escapeOnly));
    const closeBlock = openKeyLayer('block', layer('block', () => true));
    // a dialog opened while the block shows stays below it
    const closeLater = openKeyLayer('dialog', layer('later', escapeOnly));

    expect(press('Escape')).toEqual({ taken: true, stopped: true });
    expect(press('j')).toEqual({ taken: true, stopped: true });
    expect(seen).toEqual(['block:Escape', 'block:j']);

    closeBlock();
    seen.length = 0;
    expect(press('Escape')).toEqual({ taken: true, stopped: true });
    // a key the top dialog leaves goes on to the page, not to the dialog below
    expect(press('j')).toEqual({ taken: false, stopped: false });
    expect(seen).toEqual(['later:Escape', 'later:j']);

    closeLater();
    closeDialog();
    seen.length = 0;
    expect(press('Escape')).toEqual({ taken: false, stopped: false });
    expect(seen).toEqual([]);
  });
});
