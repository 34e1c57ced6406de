// Builds the script kit into one ES2020 script for the program's embedded
// engine: the prelude (the globals the engine lacks), then `var kit`, the
// object whose members are the kit entries. Also builds the probe bundle
// the program's tests run through the engine (the prelude, then the kit's
// inner modules as entries of `kit`).
//   node build.mjs OUT_DIR  ->  OUT_DIR/bundle.js, OUT_DIR/probe.js
import { build } from 'esbuild';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs OUT_DIR');
  process.exit(2);
}

const common = {
  bundle: true,
  write: false,
  target: 'es2020',
  platform: 'neutral',
  charset: 'utf8',
  legalComments: 'none',
  logLevel: 'warning',
  alias: {
    crypto: join(here, 'src/shims/node-crypto.ts'),
    'node:crypto': join(here, 'src/shims/node-crypto.ts'),
    'server-only': join(here, 'src/shims/server-only.ts'),
  },
};

async function text(options) {
  const result = await build({ ...common, ...options });
  return result.outputFiles[0].text;
}

const prelude = await text({ entryPoints: [join(here, 'src/prelude/index.ts')], format: 'iife' });
const kit = await text({ entryPoints: [join(here, 'src/index.ts')], format: 'iife', globalName: 'kit' });
const probe = await text({ entryPoints: [join(here, 'test/probe.ts')], format: 'iife', globalName: 'kit' });

mkdirSync(out, { recursive: true });
writeFileSync(join(out, 'bundle.js'), prelude + kit);
writeFileSync(join(out, 'probe.js'), prelude + probe);
