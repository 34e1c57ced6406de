// The probe bundle: the kit's inner modules as entries of `kit`, so the
// program's tests (and the fuzz target) can run the shims and the table
// client through the embedded engine exactly as the bundle builds them.
import { createHash, randomUUID } from '../src/shims/node-crypto';
import { cairnDbFetch, cairnDbFetchIn, CairnDbError } from '../src/db/cairn-db';
import { desktopAppContext } from '../src/host/scene-context';
import { previewLabelReclassify, previewScreening } from '../src/host/previews';
import { logPiece } from '../src/prelude/console';

/** Runs one table request; a failure answers its name, message, status and code. */
export async function table(name: string, options: unknown) {
  try {
    return { rows: await cairnDbFetch(name, options as never) };
  } catch (e) {
    const error = e as CairnDbError;
    return { error: { name: error.name, message: error.message, status: error.status ?? null, code: error.code ?? null } };
  }
}

/** Runs several table requests in order within one evaluation (the schema-miss memory is per call). */
export async function tables(requests: { name: string; options: unknown }[]) {
  const out = [];
  for (const r of requests) out.push(await table(r.name, r.options));
  return out;
}

export async function tableIn(name: string, column: string, values: unknown[], options: unknown) {
  return cairnDbFetchIn(name, column, values, options as never);
}

export async function hash(algorithm: string, pieces: unknown[], encoding?: string) {
  const h = createHash(algorithm);
  for (const p of pieces) h.update(p);
  return encoding === undefined ? h.digest() : h.digest(encoding);
}

export async function uuid() {
  return randomUUID();
}

/** Evaluates an expression text inside the engine, with the prelude's globals in reach. */
export async function evaluate(source: string) {
  return (0, eval)(source);
}

export async function logText(kind: string, message: string) {
  const error = kind === 'TypeError' ? new TypeError(message) : new Error(message);
  return logPiece(error);
}

export async function scene(kind: string, args: unknown[]) {
  const context = desktopAppContext();
  switch (kind) {
    case 'extractBill':
      return context.ai.extractBill(args[0], args[1] as never);
    case 'extractTrip':
      return context.ai.extractTrip(args[0], args[1] as never);
    case 'extractCustom':
      return context.ai.extractCustom(args[0], args[1] as never);
    case 'query':
      return context.ai.query();
    case 'attachmentTexts':
      return context.attachmentTexts(String(args[0]));
    case 'previewScreening':
      return previewScreening({ teamId: String(args[0]) }, String(args[1]), args[2]);
    case 'previewLabelReclassify':
      return previewLabelReclassify();
    case 'language':
      return context.language;
  }
  throw new Error('unknown scene call ' + kind);
}

export { presentUserSceneWorks } from '../src/entries/present-user-scene-works';
export { runClaimedJob } from '../src/entries/run-claimed-job';
