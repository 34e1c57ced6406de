// The globals the prelude provides inside the engine (and node has in tests).
declare const console: { log(...a: unknown[]): void; info(...a: unknown[]): void; warn(...a: unknown[]): void; error(...a: unknown[]): void };
declare const crypto: { randomUUID(): string };
declare function fetch(url: string, init?: unknown): Promise<{
  ok: boolean;
  status: number;
  headers: { get(name: string): string | null };
  text(): Promise<string>;
  json(): Promise<any>;
}>;
declare class URLSearchParams {
  constructor(init?: unknown);
  set(name: string, value: string): void;
  has(name: string): boolean;
  forEach(cb: (value: string, name: string) => void): void;
  toString(): string;
}
type RequestInit = unknown;
