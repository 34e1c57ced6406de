// The kit side of the bridge: every need of the bundle that the engine
// cannot meet goes through the one host function `__host(op, json)`, which
// answers {"ok": value} or {"error": {"message", "code", "status"}}.

/** The fixed address the kit's table client is configured with; the host forwards only requests below it. */
export const SENTINEL_BASE = 'https://kit-tables.tidepost.invalid/db';
/** The placeholder key the table client sends; the host uses the user's token instead. */
export const PLACEHOLDER_KEY = 'tidepost-kit-placeholder-key';

type HostFunction = (op: string, json: string) => string;

/** An Error thrown for a host error answer, carrying its code and status. */
export interface HostError extends Error {
  code?: string;
  status?: number;
}

/** The Error of a host error answer {message, code, status}. */
export function hostError(answer: { message?: unknown; code?: unknown; status?: unknown }): HostError {
  const error: HostError = new Error((answer.message as string) || '桌面端调用失败');
  if (answer.code) error.code = answer.code as string;
  if (answer.status) error.status = answer.status as number;
  return error;
}

/** Calls host operation `op` with `payload`; throws the host's error as an Error with code and status. */
export function kitHost(op: string, payload?: unknown): any {
  const host = (globalThis as { __host?: HostFunction }).__host as HostFunction;
  const json = JSON.stringify(payload === undefined ? null : payload);
  const reply = JSON.parse(host(op, json === undefined ? 'null' : json));
  if (reply && reply.error) throw hostError(reply.error);
  return reply == null ? undefined : reply.ok;
}
