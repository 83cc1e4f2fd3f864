#!/usr/bin/env node
// Checks how the web page's folders under src/lib depend on each other. Each folder there other than
// shared/ is a feature family (archive, desktop, documents, groups, local-mode, review, ...):
//   - shared/ (the kit included) is used by the families and imports none of them;
//   - two families never import each other: when one uses the other, the other does not use it back.
// Prints each offending import and exits 1 when any rule is broken.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '../apps/desktop/web');
const lib = join(web, 'src/lib');
const SHARED = 'shared';

function sourceFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sourceFiles(path));
    else if (/\.(ts|js|svelte)$/.test(entry.name)) out.push(path);
  }
  return out;
}

/** The top folder under src/lib that a path lies in, or null outside src/lib. */
function familyOf(path) {
  const rel = relative(lib, path);
  if (rel.startsWith('..') || rel === '') return null;
  return rel.split(sep)[0];
}

/** Where an import specifier points, or null for a package or a path outside the page. */
function targetOf(spec, file) {
  if (spec === '$lib' || spec.startsWith('$lib/')) return join(lib, spec.slice(4));
  if (spec === '$shared' || spec.startsWith('$shared/')) return join(lib, SHARED, spec.slice(7));
  if (spec.startsWith('.')) return resolve(dirname(file), spec);
  return null;
}

// Static and dynamic imports, re-exports, `typeof import(...)`, workers' `new URL(...)` and module mocks.
const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(?\s*|new URL\(\s*|vi\.mock\(\s*)['"]([^'"]+)['"]/g;

const uses = new Map(); // "a -> b" → ["file: spec", ...]
const problems = [];
const families = readdirSync(lib).filter((name) => statSync(join(lib, name)).isDirectory());

for (const file of sourceFiles(lib)) {
  const from = familyOf(file);
  const text = readFileSync(file, 'utf8');
  for (const match of text.matchAll(SPECIFIER)) {
    const target = targetOf(match[1], file);
    if (target === null) continue;
    const to = familyOf(target);
    if (to === null || to === from) continue;
    const where = `${relative(web, file)}: '${match[1]}'`;
    if (from === SHARED) {
      problems.push(`shared imports the ${to} family: ${where}`);
      continue;
    }
    if (to === SHARED) continue;
    const key = `${from} -> ${to}`;
    if (!uses.has(key)) uses.set(key, []);
    uses.get(key).push(where);
  }
}

for (const [key, wheres] of uses) {
  const [a, b] = key.split(' -> ');
  if (a > b || !uses.has(`${b} -> ${a}`)) continue;
  problems.push(`${a} and ${b} import each other:`);
  for (const w of [...wheres, ...uses.get(`${b} -> ${a}`)]) problems.push(`  ${w}`);
}

if (problems.length > 0) {
  for (const p of problems) console.error(`web imports: ${p}`);
  process.exit(1);
}
console.log(`web imports: ok (${families.length} folders under src/lib, ${uses.size} one-way uses between families)`);
