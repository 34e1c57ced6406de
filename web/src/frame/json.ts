// Reading JSON answers of the local API the forgiving way screens need:
// an answer that is not a JSON object counts as {}.

export async function readJsonObject(res: Response): Promise<Record<string, unknown>> {
  try {
    const v = await res.json();
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}
