/**
 * Finds custom properties that a style sheet or a component uses but nothing defines. An undefined
 * property makes its declaration invalid at computed-value time, so the colour or size silently drops
 * to its inherited or initial value: a swatch paints nothing, a text takes the wrong shade.
 *
 * Rules:
 * - `var(--x)` without a fallback needs a definition of `--x` somewhere;
 * - every theme name (`--lv-…`) mentioned anywhere needs a definition, fallback or not: the theme is
 *   the one place colours come from, and a fallback hides a misspelt token;
 * - a definition is a declaration `--x: …` (style sheets, `style="--x: …"`), a Svelte `style:--x=…`
 *   directive, a `setProperty('--x', …)` call, or an `@property --x` rule.
 */
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

export interface SourceText {
  name: string;
  text: string;
}

export interface Undefined {
  property: string;
  /** Where it is used, "file" names, at most a few. */
  usedIn: string[];
}

const NAME = '--[A-Za-z0-9_-]+';
const DEFINITION = [
  new RegExp(`(?<![\\w-])(${NAME})\\s*:`, 'g'),
  new RegExp(`style:(${NAME})`, 'g'),
  new RegExp(`setProperty\\(\\s*['"\`](${NAME})`, 'g'),
  new RegExp(`@property\\s+(${NAME})`, 'g')
];
const VAR_USE = new RegExp(`var\\(\\s*(${NAME})\\s*([,)])`, 'g');
const THEME_MENTION = /(?<![\w-])(--lv-[a-z0-9-]+)(?![\w-])/g;

export function undefinedProperties(sources: SourceText[]): Undefined[] {
  const defined = new Set<string>();
  for (const s of sources) for (const re of DEFINITION) for (const m of s.text.matchAll(re)) defined.add(m[1]);
  const missing = new Map<string, Set<string>>();
  const miss = (property: string, where: string) => {
    if (defined.has(property)) return;
    if (!missing.has(property)) missing.set(property, new Set());
    missing.get(property)!.add(where);
  };
  for (const s of sources) {
    for (const m of s.text.matchAll(VAR_USE)) if (m[2] === ')') miss(m[1], s.name);
    for (const m of s.text.matchAll(THEME_MENTION)) miss(m[1], s.name);
  }
  return [...missing]
    .map(([property, where]) => ({ property, usedIn: [...where].sort().slice(0, 4) }))
    .sort((a, b) => a.property.localeCompare(b.property));
}

/** Every file under `dir` whose name ends with one of `endings`, except tests, named relative to `base`. */
export function readSources(dir: string, endings: string[], base: string, skip: RegExp = /\.test\.ts$/): SourceText[] {
  const out: SourceText[] = [];
  const walk = (d: string) => {
    for (const entry of readdirSync(d)) {
      const p = join(d, entry);
      if (statSync(p).isDirectory()) walk(p);
      else if (endings.some((e) => p.endsWith(e)) && !skip.test(p)) out.push({ name: relative(base, p), text: readFileSync(p, 'utf8') });
    }
  };
  walk(dir);
  return out;
}
