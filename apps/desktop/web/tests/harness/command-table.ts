/**
 * What the back end's dispatcher checks and says, read from the program's build and its source, so the
 * fake bridge refuses a call the real dispatcher would refuse (a number where text is read, a missing
 * required key) with the dispatcher's very text:
 *   commandArgKinds()   the argument kinds of every command, as the program's build writes its
 *                       table (build/command-table.json)
 *   dispatcherTexts()   the texts of its refusals (src/ipc/dispatcher.cpp) and of the argument
 *                       readers (src/ipc/args.hpp, src/core/json.cpp), as format strings
 * Each reader throws when the source no longer has what it looks for, so a change there fails the
 * tests instead of leaving the fake with texts of its own.
 */
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

/** Per command: [key, kind] in the table's order; kind is the table's, e.g. "Text", "OptU32", "Record". */
export type CommandArgKinds = Record<string, [string, string][]>;

/** What the program's build writes (lorvek_command_table): every row's name, where it runs and its arguments. */
interface DescribedTable {
  commands: { name: string; runs: 'main' | 'task'; args: { key: string; kind: string }[] }[];
}

const source = (path: string) => readFileSync(fileURLToPath(new URL('../../../src/' + path, import.meta.url)), 'utf8');

/** The build's command-table.json: $LORVEK_COMMAND_TABLE, else build/command-table.json at the repository's root. */
function tablePath(): string {
  return process.env.LORVEK_COMMAND_TABLE ?? fileURLToPath(new URL('../../../../../build/command-table.json', import.meta.url));
}

export function readCommandTable(text: string, file: string): CommandArgKinds {
  const table = JSON.parse(text) as DescribedTable;
  if (!Array.isArray(table?.commands) || table.commands.length === 0) throw new Error(`${file}: no commands in it`);
  const out: CommandArgKinds = {};
  for (const row of table.commands) out[row.name] = row.args.map((a) => [a.key, a.kind]);
  return out;
}

let cached: CommandArgKinds | null = null;
export function commandArgKinds(): CommandArgKinds {
  if (cached) return cached;
  const file = tablePath();
  let text: string;
  try {
    text = readFileSync(file, 'utf8');
  } catch (e) {
    throw new Error(`${file}: the program's command table is not there; build the program first (scripts/build). ${String(e)}`);
  }
  return (cached = readCommandTable(text, file));
}

/**
 * A text the back end builds with fmt::format: the format string (only `{}` placeholders) and, per
 * placeholder, the expression that fills it as the source writes it ("key", "describe(v)").
 */
export interface TextFormat {
  format: string;
  args: string[];
}

export interface DispatcherTexts {
  /** An unknown command; filled from `name`. */
  notFound: TextFormat;
  /** An argument the dispatcher refused; `key`, `command`, `reason`. */
  invalidArgs: TextFormat;
  /** The reason for a required key that is not there; `command`, `key`. */
  missingKey: TextFormat;
  /** A reader's reasons: a value of the wrong JSON type, and a number out of range; `describe(v)`, `expected`. */
  invalidType: TextFormat;
  invalidValue: TextFormat;
  /** Per plain argument kind (Text, U32, Bool ...): what its reader says it expected ("a string", "u32"). */
  expected: Record<string, string>;
  /** describe(v) per JSON value type (null, boolean, number_unsigned, ...): a text, `{}` for the value. */
  describe: Record<string, string>;
}

/** The arguments of a call, split at its top-level commas. */
function splitArgs(text: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let quoted = false;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '\\') i++;
      else if (c === '"') quoted = false;
    } else if (c === '"') quoted = true;
    else if (c === '(' || c === '<') depth++;
    else if (c === ')' || c === '>') depth--;
    else if (c === ',' && depth === 0) {
      out.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  out.push(text.slice(start).trim());
  return out;
}

/** The fmt::format call that the C++ function `name` returns, with the names it fills it from. */
export function readTextFormat(cpp: string, file: string, name: string, fills: string[]): TextFormat {
  const body = new RegExp(`std::string ${name}\\([^)]*\\)\\s*\\{\\s*return fmt::format\\(([\\s\\S]*?)\\);\\s*\\}`).exec(cpp);
  if (!body) throw new Error(`${file}: no \`std::string ${name}(...) { return fmt::format(...); }\` to read the dispatcher's text from`);
  const [literal, ...args] = splitArgs(body[1]);
  if (!/^"(?:[^"\\]|\\.)*"$/.test(literal)) throw new Error(`${file}: ${name} formats ${literal}, not one string literal`);
  const format = JSON.parse(literal) as string;
  const holes = format.match(/\{[^{}]*\}/g) ?? [];
  if (holes.some((h) => h !== '{}') || format.replace(/\{\}/g, '').match(/[{}]/))
    throw new Error(`${file}: ${name} formats ${literal}; only plain {} placeholders are read`);
  if (holes.length !== args.length) throw new Error(`${file}: ${name} has ${holes.length} placeholders for ${args.length} values`);
  if ([...args].sort().join() !== [...fills].sort().join())
    throw new Error(`${file}: ${name} fills its text from ${args.join(', ')}; the fake bridge fills it from ${fills.join(', ')}`);
  return { format, args };
}

/** What each plain argument kind's reader says it expected: kind -> reader (args.hpp) -> word (json.cpp). */
function readExpectedWords(argsHpp: string, jsonCpp: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const kind of ['Text', 'Bool', 'F64', 'U8', 'U32', 'U64', 'I32']) {
    const reader = new RegExp(`struct ${kind} \\{[\\s\\S]*?return core::json::(read_[a-z0-9]+)\\(v\\);`).exec(argsHpp)?.[1];
    if (!reader) throw new Error(`ipc/args.hpp: no reader found for the argument kind ${kind}`);
    const def = new RegExp(`std::expected<[^>]*> ${reader}\\(const Value& v\\) \\{([\\s\\S]*?)\\n?\\}\\n`).exec(jsonCpp)?.[1];
    const word = def && /(?:invalid_type\(v, |read_integer<[^>]*>\(v, )"([^"]+)"\)/.exec(def)?.[1];
    if (!word) throw new Error(`core/json.cpp: ${reader} does not say what it expected in a form the fake bridge reads`);
    out[kind] = word;
  }
  return out;
}

const VALUE_TYPES = ['null', 'boolean', 'number_unsigned', 'number_integer', 'number_float', 'string', 'array', 'object'];

/** How core/json.cpp's describe(v) words each type of value: its `case` labels and what they return. */
function readDescribe(jsonCpp: string): Record<string, string> {
  const body = /std::string describe\(const Value& v\) \{([\s\S]*?)\n\}\n/.exec(jsonCpp)?.[1];
  if (!body) throw new Error('core/json.cpp: no describe(const Value& v) to read the texts of values from');
  const out: Record<string, string> = {};
  for (const m of body.matchAll(/case Value::value_t::([a-z_]+):[\s\S]*?return (?:fmt::format\()?("(?:[^"\\]|\\.)*")/g))
    out[m[1]] = JSON.parse(m[2]) as string;
  for (const type of VALUE_TYPES) {
    const text = out[type];
    if (text === undefined) throw new Error(`core/json.cpp: describe(v) has no case for ${type} that the fake bridge reads`);
    if ((text.match(/\{\}/g) ?? []).length > 1 || /\{(?!\})|(?<!\{)\}/.test(text))
      throw new Error(`core/json.cpp: describe(v) words ${type} as ${JSON.stringify(text)}; only one plain {} is read`);
  }
  return out;
}

let cachedTexts: DispatcherTexts | null = null;
export function dispatcherTexts(): DispatcherTexts {
  if (cachedTexts) return cachedTexts;
  const dispatcher = source('ipc/dispatcher.cpp');
  const json = source('core/json.cpp');
  return (cachedTexts = {
    notFound: readTextFormat(dispatcher, 'ipc/dispatcher.cpp', 'not_found_text', ['name']),
    invalidArgs: readTextFormat(dispatcher, 'ipc/dispatcher.cpp', 'invalid_args_text', ['key', 'command', 'reason']),
    missingKey: readTextFormat(dispatcher, 'ipc/dispatcher.cpp', 'missing_key_text', ['command', 'key']),
    invalidType: readTextFormat(json, 'core/json.cpp', 'invalid_type', ['describe(v)', 'expected']),
    invalidValue: readTextFormat(json, 'core/json.cpp', 'invalid_value', ['describe(v)', 'expected']),
    expected: readExpectedWords(source('ipc/args.hpp'), json),
    describe: readDescribe(json)
  });
}
