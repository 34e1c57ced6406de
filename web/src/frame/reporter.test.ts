import { describe, expect, it } from 'vitest';
import { Report, Reporter, describe as describeValue } from './reporter';

function setup() {
  let t = 1_000_000;
  const sent: Report[] = [];
  const r = new Reporter({ send: (x) => sent.push(x), now: () => t, route: () => '/inbox' });
  return { r, sent, advance: (ms: number) => (t += ms) };
}

describe('error reporter limits', () => {
  it('sends at most 30 reports per 60-second window, restarting at the first report 60 s after the window start', () => {
    const { r, sent, advance } = setup();
    for (let i = 0; i < 31; i++) r.report('error', 'console', `m${i}`, null);
    expect(sent.length).toBe(30);
    advance(59_999);
    expect(r.report('error', 'console', 'late', null)).toBe(false);
    advance(1);
    expect(r.report('error', 'console', 'next window', null)).toBe(true);
    expect(sent.at(-1)).toMatchObject({ message: 'next window', route: '/inbox', level: 'error' });
  });

  it('drops ResizeObserver loop messages in any letter case', () => {
    const { r, sent } = setup();
    r.report('error', 'uncaught', 'resizeobserver LOOP completed with undelivered notifications', null);
    expect(sent).toEqual([]);
  });

  it('reports a repeated crash of the same source and message as an error', () => {
    const { r, sent } = setup();
    r.report('crash', 'uncaught', 'TypeError: x', 's');
    r.report('crash', 'uncaught', 'TypeError: x', 's');
    r.report('crash', 'render', 'TypeError: x', 's');
    expect(sent.map((s) => s.level)).toEqual(['crash', 'error', 'crash']);
  });

  it('does not report console output printed while a render error is printed', () => {
    const { r, sent } = setup();
    r.renderError('caught', new TypeError('boom'), '\n    in Inbox', () => r.consoleError(['The above error occurred']));
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ level: 'error', source: 'render-caught', message: 'TypeError: boom' });
    expect(sent[0].stack).toContain('\n组件：\n    in Inbox');
    r.consoleError(['after', new Error('e')]);
    expect(sent[1]).toMatchObject({ source: 'console', message: 'after Error: e' });
    expect(sent[1].stack).toContain('Error: e');
  });

  it.each([
    [new RangeError('r'), 'RangeError: r'],
    ['text', 'text'],
    [{ a: 1 }, '{"a":1}'],
    [undefined, 'undefined'],
  ])('describes %j', (value, message) => {
    expect(describeValue(value).message).toBe(message);
  });

  it('describes a value whose JSON form fails by its text form', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(describeValue(cyclic).message).toBe('[object Object]');
  });
});
