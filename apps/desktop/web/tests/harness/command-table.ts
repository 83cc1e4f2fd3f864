/**
 * The argument kinds of every back-end command, read from the back end's own command table, so the
 * fake bridge refuses a call the real dispatcher would refuse (a number where text is read, a missing
 * required key).
 */
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

/** Per command: [key, kind] in the table's order; kind is the table's, e.g. "Text", "OptU32", "Record". */
export type CommandArgKinds = Record<string, [string, string][]>;

const TABLE = fileURLToPath(new URL('../../../src/commands/table.cpp', import.meta.url));

export function parseCommandTable(source: string): CommandArgKinds {
  const out: CommandArgKinds = {};
  const row = /(?:main|task)_command\(\s*"([a-z0-9_]+)"([\s\S]*?)\)\s*,?\s*(?=(?:main|task)_command\(|\/\/|\};)/g;
  for (const m of source.matchAll(row)) {
    const args: [string, string][] = [];
    for (const a of m[2].matchAll(/arg<\s*([A-Za-z0-9_]+)(?:<[^>]*>)?\s*>\(\s*"([A-Za-z0-9_]+)"\s*\)/g)) args.push([a[2], a[1]]);
    out[m[1]] = args;
  }
  return out;
}

let cached: CommandArgKinds | null = null;
export function commandArgKinds(): CommandArgKinds {
  return (cached ??= parseCommandTable(readFileSync(TABLE, 'utf8')));
}
