// The reference text of a workflow suggestion's fingerprint, written the
// way the web page writes and sorts: JSON.stringify and the default sort
// (UTF-16 code units, stable). Reads one fixture file and prints the text.
//   node suggest-fingerprint.mjs FIXTURE.json
// Fixture: {"focus": {"key", "name", "description", "examples"},
// "parentName", "catalog": [{"key", "name", "parentKey", "enabled"}],
// "rules": [workflow match records], "candidates": [[id, [channels]]],
// "language"}.
import { readFileSync } from 'node:fs';

const fixture = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const byFirst = (a, b) => {
  const x = typeof a[0] === 'string' ? a[0] : '';
  const y = typeof b[0] === 'string' ? b[0] : '';
  return x < y ? -1 : x > y ? 1 : 0;
};
// object members by name, as the program's ordered maps write them
const sortedKeys = (v) => {
  if (Array.isArray(v)) return v.map(sortedKeys);
  if (v && typeof v === 'object') return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sortedKeys(v[k])]));
  return v;
};
const member = (r, k) => (k in r ? sortedKeys(r[k]) : null);

const { focus, catalog, rules, candidates } = fixture;
const text = JSON.stringify({
  focus: {
    key: focus.key,
    name: focus.name,
    description: focus.description,
    examples: focus.examples,
    parentName: fixture.parentName ?? null,
    childNames: catalog.filter((l) => l.parentKey === focus.key).map((l) => l.name).sort(),
  },
  labels: catalog.filter((l) => l.enabled).map((l) => [l.key, l.name, l.parentKey ?? null]).sort(byFirst),
  workflows: rules
    .map((r) => [
      member(r, 'id'),
      member(r, 'name'),
      (Array.isArray(r.labelKeys) ? r.labelKeys.filter((k) => typeof k === 'string' && k !== '') : []).sort(),
      member(r, 'assigneeProfileId'),
      member(r, 'enabled'),
      member(r, 'priority'),
    ])
    .sort(byFirst),
  candidates: candidates.map(([id, channels]) => [id, [...channels].sort()]).sort(byFirst),
  language: fixture.language,
});
process.stdout.write(text);
