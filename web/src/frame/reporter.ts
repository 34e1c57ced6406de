// Error reporting: uncaught errors, unhandled rejections, console errors and
// render errors of the page go to the desktop log through "ui_report", within
// limits so a page stuck in an error loop cannot flood the log.

export type Level = 'crash' | 'error';

export interface Report {
  level: Level;
  source: string;
  message: string;
  stack: string | null;
  route: string;
}

export interface ReporterDeps {
  send: (r: Report) => void;
  now: () => number;
  route: () => string;
}

export const REPORT_LIMIT = 30;
export const REPORT_WINDOW_MS = 60_000;
const IGNORED = /ResizeObserver loop/i;

/** A value's message and stack as reported. */
export function describe(value: unknown): { message: string; stack: string | null } {
  if (value instanceof Error) {
    return { message: `${value.name}: ${value.message}`, stack: value.stack ?? null };
  }
  if (typeof value === 'string') return { message: value, stack: null };
  try {
    const json = JSON.stringify(value);
    return { message: json === undefined ? String(value) : json, stack: null };
  } catch {
    return { message: String(value), stack: null };
  }
}

export class Reporter {
  private windowStart = -Infinity;
  private count = 0;
  private seen = new Set<string>();
  private printingRenderError = false;

  constructor(private readonly deps: ReporterDeps) {}

  report(level: Level, source: string, message: string, stack: string | null): boolean {
    if (IGNORED.test(message)) return false;
    const now = this.deps.now();
    if (now - this.windowStart >= REPORT_WINDOW_MS) {
      this.windowStart = now;
      this.count = 0;
    }
    if (this.count >= REPORT_LIMIT) return false;
    this.count++;
    const key = `${source}\u0000${message}`;
    if (level === 'crash' && this.seen.has(key)) level = 'error';
    this.seen.add(key);
    this.deps.send({ level, source, message, stack, route: this.deps.route() });
    return true;
  }

  /** A console.error call: its arguments' messages joined with blanks, the first stack found. */
  consoleError(args: readonly unknown[]): void {
    if (this.printingRenderError) return;
    const parts = args.map(describe);
    const stack = parts.find((p) => p.stack)?.stack ?? null;
    this.report('error', 'console', parts.map((p) => p.message).join(' '), stack);
  }

  /** A render error; `print` writes it to the console without reporting that output again. */
  renderError(kind: 'uncaught' | 'caught' | 'recovered', error: unknown, componentStack: string | undefined, print: () => void): void {
    const { message, stack } = describe(error);
    const withComponents = componentStack ? `${stack ?? ''}\n组件：${componentStack}` : stack;
    const level: Level = kind === 'uncaught' ? 'crash' : 'error';
    const source = kind === 'uncaught' ? 'render' : kind === 'caught' ? 'render-caught' : 'render-recovered';
    this.report(level, source, message, withComponents);
    this.printingRenderError = true;
    try {
      print();
    } finally {
      this.printingRenderError = false;
    }
  }
}

/** Hooks the reporter into the window's error events and console.error. */
export function installReporter(reporter: Reporter): void {
  window.addEventListener('error', (ev) => {
    const { message, stack } = describe(ev.error ?? ev.message);
    reporter.report('crash', 'uncaught', message, stack ?? `${ev.filename}:${ev.lineno}:${ev.colno}`);
  });
  window.addEventListener('unhandledrejection', (ev) => {
    const { message, stack } = describe(ev.reason);
    reporter.report('error', 'unhandledrejection', message, stack);
  });
  const original = console.error.bind(console);
  let inside = false;
  console.error = (...args: unknown[]) => {
    original(...args);
    if (inside) return;
    inside = true;
    try {
      reporter.consoleError(args);
    } finally {
      inside = false;
    }
  };
}
