// Keeps the page's own modules free of import circles: every relative import
// under src/ (type-only imports, re-exports and dynamic imports included) is
// an edge, and any circle among them fails with its path.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const SCRIPT = /\.tsx?$/;

/** The module names that `source` imports, whatever the form of the import. */
function specifiers(name: string, source: string): string[] {
  const file = ts.createSourceFile(name, source, ts.ScriptTarget.Latest, false, name.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const out: string[] = [];
  const visit = (node: ts.Node) => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      out.push(node.moduleSpecifier.text);
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword && node.arguments[0] && ts.isStringLiteralLike(node.arguments[0])) {
      out.push(node.arguments[0].text);
    } else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument) && ts.isStringLiteral(node.argument.literal)) {
      out.push(node.argument.literal.text);
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return out;
}

interface Graph {
  edges: Map<string, string[]>;
  /** Relative imports that name no file, as "importer: specifier". */
  unresolved: string[];
}

/** The import graph among `files` (path to source); paths use '/' and are relative to one root. */
export function importGraph(files: ReadonlyMap<string, string>): Graph {
  const edges = new Map<string, string[]>();
  const unresolved: string[] = [];
  const has = (p: string) => files.has(p);
  for (const [path, source] of files) {
    if (!SCRIPT.test(path)) continue;
    const targets: string[] = [];
    for (const spec of specifiers(path, source)) {
      if (!spec.startsWith('./') && !spec.startsWith('../')) continue;
      const base = join(dirname(path), spec.replace(/\?.*$/, '')).split('\\').join('/');
      const hit = [base + '.ts', base + '.tsx', base + '/index.ts', base + '/index.tsx', base].find(has);
      if (!hit) unresolved.push(`${path}: ${spec}`);
      else if (SCRIPT.test(hit) && !targets.includes(hit)) targets.push(hit);
    }
    edges.set(path, targets);
  }
  return { edges, unresolved };
}

interface Circle {
  /** The modules that all reach each other, sorted. */
  members: string[];
  /** A shortest path from the first member back to itself. */
  path: string[];
}

/** One circle for each group of modules that reach each other (strongly connected components). */
export function importCircles(edges: ReadonlyMap<string, readonly string[]>): Circle[] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const groups: string[][] = [];
  let next = 0;
  const connect = (v: string) => {
    index.set(v, next);
    low.set(v, next);
    next++;
    stack.push(v);
    onStack.add(v);
    for (const w of edges.get(v) ?? []) {
      if (!index.has(w)) {
        connect(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) === index.get(v)) {
      const group: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        onStack.delete(w);
        group.push(w);
      } while (w !== v);
      if (group.length > 1 || (edges.get(v) ?? []).includes(v)) groups.push(group);
    }
  };
  for (const v of [...edges.keys()].sort()) if (!index.has(v)) connect(v);

  // Within a group every module reaches every other: a breadth-first walk
  // from its first module back to it gives a shortest circle through it.
  return groups.map((group) => {
    const members = new Set(group);
    const sorted = [...group].sort();
    const start = sorted[0];
    const from = new Map<string, string>();
    const queue = [start];
    while (queue.length) {
      const v = queue.shift()!;
      for (const w of edges.get(v) ?? []) {
        if (!members.has(w)) continue;
        if (w === start) {
          const path = [start];
          for (let at = v; at !== start; at = from.get(at)!) path.splice(1, 0, at);
          return { members: sorted, path: [...path, start] };
        }
        if (!from.has(w)) {
          from.set(w, v);
          queue.push(w);
        }
      }
    }
    return { members: sorted, path: [start, start] };
  });
}

function sourcesUnder(root: string): Map<string, string> {
  const files = new Map<string, string>();
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else files.set(relative(root, full).split('\\').join('/'), SCRIPT.test(name) ? readFileSync(full, 'utf8') : '');
    }
  };
  walk(root);
  return files;
}

describe('import circles', () => {
  it('counts type-only imports, re-exports, dynamic and type imports and index files, but no comment', () => {
    const files = new Map([
      ['a/Screen.tsx', "import { Part } from './Part';\nimport './look.css';"],
      ['a/Part.tsx', "import type {\n  State,\n} from './Screen';"],
      ['a/look.css', ''],
      ['b/index.ts', "export { x } from './x';"],
      ['b/x.ts', "export const x = () => import('../c');"],
      ['c.ts', "import { y } from 'lib';\nexport type B = typeof import('./b');"],
      ['e.ts', "// import { f } from './f';\nexport const e = 1;"],
      ['f.ts', "import { e } from './e';"],
      ['g.ts', "import { gone } from './gone';"],
    ]);
    const { edges, unresolved } = importGraph(files);
    expect(unresolved).toEqual(['g.ts: ./gone']);
    expect(importCircles(edges).sort((p, q) => p.path[0].localeCompare(q.path[0]))).toEqual([
      { members: ['a/Part.tsx', 'a/Screen.tsx'], path: ['a/Part.tsx', 'a/Screen.tsx', 'a/Part.tsx'] },
      { members: ['b/index.ts', 'b/x.ts', 'c.ts'], path: ['b/index.ts', 'b/x.ts', 'c.ts', 'b/index.ts'] },
    ]);
  });

  it('has none among the modules of src/', () => {
    const { edges, unresolved } = importGraph(sourcesUnder(fileURLToPath(new URL('.', import.meta.url))));
    expect(unresolved).toEqual([]);
    const report = importCircles(edges).map((c) => `${c.path.join(' -> ')} (${c.members.length} modules reach each other: ${c.members.join(', ')})`);
    expect(report).toEqual([]);
    // it reads every source file: on a loaded machine that takes longer than a unit test's usual limit
  }, 60_000);
});
