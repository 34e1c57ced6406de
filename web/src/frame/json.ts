// Talking JSON with the local API the forgiving way screens need: sending a
// JSON body through the request wrapper, reading an answer that is not a JSON
// object as {}, and taking a text member with a fallback.

export async function readJsonObject(res: Response): Promise<Record<string, unknown>> {
  try {
    const v = await res.json();
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

/** Sends `body` as JSON to a local API path (POST unless another method is named). */
export function sendJson(path: string, body: unknown, method = 'POST'): Promise<Response> {
  return fetch(path, { method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
}

/** An answer member that is a non-empty text, else the fallback. */
export function textOr(v: unknown, fallback: string): string {
  return typeof v === 'string' && v ? v : fallback;
}
