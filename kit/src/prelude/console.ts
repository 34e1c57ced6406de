// console: every level sends one host "log" line.
import { kitHost } from './host';

/** One argument as text: an Error with its name, message and stack; a text as it is; else JSON or String(). */
export function logPiece(value: unknown): string {
  if (value instanceof Error) {
    const stack = typeof value.stack === 'string' ? value.stack : '';
    // The engine's stack lists only the frames: keep the message in front of it.
    const head = value.message ? `${value.name}: ${value.message}` : value.name;
    if (stack && value.message && stack.includes(value.message)) return stack;
    return stack ? `${head}\n${stack}` : head;
  }
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

function level(name: string) {
  return (...args: unknown[]) => {
    kitHost('log', { level: name, text: args.map(logPiece).join(' ') });
  };
}

export const kitConsole = {
  log: level('log'),
  info: level('info'),
  debug: level('debug'),
  warn: level('warn'),
  error: level('error'),
};
