#!/usr/bin/env node
// Checks how the web page's folders under src/lib depend on each other. shared/ (the kit included) is
// the base and imports none of the other folders. Every other folder there is a feature family, which
// imports shared/ and the lower rooms LOWER names for it, nothing else: no family beside it and
// nothing under src/routes. The routes compose the families and may import anything, so they are not
// read. Tests under src/lib are held to the same rules as the modules beside them.
// Prints each offending import with its file and line, and exits 1 when any rule is broken.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '../apps/desktop/web');
const lib = join(web, 'src/lib');
const routes = join(web, 'src/routes');
const SHARED = 'shared';

// The families each family may import besides shared/. A new folder under src/lib needs a line here.
const LOWER = {
  documents: [],
  // The document records it keeps.
  'local-mode': ['documents'],
  archive: ['local-mode'],
  desktop: ['local-mode'],
  groups: ['documents', 'local-mode'],
  // The document reader in the review rail.
  review: ['documents', 'local-mode']
};

function sourceFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sourceFiles(path));
    else if (/\.(ts|js|svelte)$/.test(entry.name)) out.push(path);
  }
  return out;
}

const inside = (dir, path) => {
  const rel = relative(dir, path);
  return rel !== '' && !rel.startsWith('..');
};

/** The top folder under src/lib that a path lies in, or null outside src/lib. */
function familyOf(path) {
  return inside(lib, path) ? relative(lib, path).split(sep)[0] : null;
}

/** Where an import specifier points, or null for a package or a module SvelteKit provides. */
function targetOf(spec, file) {
  if (spec === '$lib' || spec.startsWith('$lib/')) return join(lib, spec.slice(4));
  if (spec === '$shared' || spec.startsWith('$shared/')) return join(lib, SHARED, spec.slice(7));
  if (spec.startsWith('.')) return resolve(dirname(file), spec);
  return null;
}

const rooms = (family) => [SHARED, ...(LOWER[family] ?? [])].map((r) => `${r}/`).join(', ');

// Static and dynamic imports, re-exports, `typeof import(...)`, workers' `new URL(...)` and module mocks.
const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(?\s*|new URL\(\s*|vi\.mock\(\s*)['"]([^'"]+)['"]/g;

const problems = [];
const families = readdirSync(lib).filter((name) => statSync(join(lib, name)).isDirectory());

// The table itself: every family has a line, names only families, and its arrows never loop back.
for (const family of families) {
  if (family !== SHARED && !Object.hasOwn(LOWER, family)) {
    problems.push(`src/lib/${family}/ has no line in LOWER (scripts/check-web-imports.mjs): say which families it may import`);
  }
}
for (const [family, lower] of Object.entries(LOWER)) {
  for (const l of lower) {
    if (!Object.hasOwn(LOWER, l)) problems.push(`LOWER: ${family} names ${l}, which is no family`);
  }
}
function loopFrom(family, path) {
  if (path.includes(family)) return [...path.slice(path.indexOf(family)), family];
  for (const l of LOWER[family] ?? []) {
    const loop = loopFrom(l, [...path, family]);
    if (loop) return loop;
  }
  return null;
}
for (const family of Object.keys(LOWER)) {
  const loop = loopFrom(family, []);
  // Told once, from the loop's first family by name.
  if (loop && loop[0] === family && loop.every((f) => f >= family)) problems.push(`LOWER loops: ${loop.join(' -> ')}`);
}

let files = 0;
let imports = 0;
for (const file of sourceFiles(lib)) {
  files += 1;
  const from = familyOf(file);
  const text = readFileSync(file, 'utf8');
  // Matches come in order, so the line count only moves forwards.
  let line = 1;
  let nextBreak = text.indexOf('\n');
  for (const match of text.matchAll(SPECIFIER)) {
    while (nextBreak !== -1 && nextBreak < match.index) {
      line += 1;
      nextBreak = text.indexOf('\n', nextBreak + 1);
    }
    const target = targetOf(match[1], file);
    if (target === null) continue;
    const where = `${relative(web, file)}:${line}: '${match[1]}'`;
    if (inside(routes, target)) {
      problems.push(`${where}: ${from}/ imports src/routes; only the routes compose, nothing in src/lib uses them`);
      continue;
    }
    const to = familyOf(target);
    if (to === null || to === from) continue;
    imports += 1;
    if (from === SHARED) {
      problems.push(`${where}: shared/ imports ${to}/; shared/ imports no family`);
    } else if (to !== SHARED && !(LOWER[from] ?? []).includes(to)) {
      problems.push(`${where}: ${from}/ imports ${to}/; ${from}/ may import only ${rooms(from)}`);
    }
  }
}

if (problems.length > 0) {
  for (const p of problems) console.error(`web imports: ${p}`);
  process.exit(1);
}
console.log(`web imports: ok (${files} files in ${families.length} folders under src/lib, ${imports} imports across folders)`);
