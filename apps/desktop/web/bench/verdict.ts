/** The closing verdict of a web bench, in the native benches' format: one line per goal,
 * "bench: <goal>: figure …, baseline …, ratio …, goal …, met|missed", or "bench: <goal>: failed: <why>"
 * when the run that would give the figure did not work (no figure is printed then). scripts/bench
 * gathers these lines. A missed goal or a failed run fails the bench's test after its lines are out,
 * so `npm run bench` exits non-zero. */
import { it } from 'vitest';

/** printf's "%.<digits>f" for a double: toFixed rounds an exact half away from zero where printf
 * rounds it to even, and toFixed drops the sign of a negative zero. */
export function fixed(x: number, digits: number): string {
  if (Number.isNaN(x)) return 'nan';
  if (!Number.isFinite(x)) return x < 0 ? '-inf' : 'inf';
  const sign = x < 0 || Object.is(x, -0) ? '-' : '';
  const a = Math.abs(x);
  if (a >= 1e21) return sign + BigInt(a).toString() + (digits > 0 ? '.' + '0'.repeat(digits) : '');
  let s = a.toFixed(digits);
  // An exact half at this many digits is an odd multiple of 2^-(digits+1), so its expansion to one
  // more digit is exact and ends in 5; cutting that 5 off gives the neighbour below.
  const scaled = a * 2 ** (digits + 1);
  if (Number.isInteger(scaled) && scaled % 2 === 1) {
    const below = a.toFixed(digits + 1).slice(0, -1).replace(/\.$/, '');
    if (Number(below.at(-1)) % 2 === 0) s = below;
  }
  return sign + s;
}

/** A sanity check of the measured run: when it fails, the goals it feeds get no figure. */
export class BenchFailure extends Error {}

export function must(condition: unknown, why: string): asserts condition {
  if (!condition) throw new BenchFailure(why);
}

export class Verdict {
  readonly missed: string[] = [];
  readonly failures: string[] = [];
  readonly #given = new Set<string>();

  constructor(
    readonly goals: readonly string[],
    private readonly write: (line: string) => void = (line) => void process.stdout.write(line + '\n')
  ) {}

  /** `figure` and `baseline` are in `unit`; the ratio is figure / baseline (0 without a baseline). */
  goal(name: string, figure: number, baseline: number, unit: string, goalText: string, met: boolean): void {
    this.#claim(name);
    if (!Number.isFinite(figure) || !Number.isFinite(baseline)) {
      this.#fail(name, `the run gave no number (figure ${figure}, baseline ${baseline})`);
      return;
    }
    const ratio = baseline !== 0 ? figure / baseline : 0;
    this.write(
      `bench: ${name}: figure ${fixed(figure, 3)} ${unit}, baseline ${fixed(baseline, 3)} ${unit}, ratio ${fixed(ratio, 2)}, goal ${goalText}, ${met ? 'met' : 'missed'}`
    );
    if (!met) this.missed.push(name);
  }

  failed(name: string, why: string): void {
    this.#claim(name);
    this.#fail(name, why);
  }

  /** Goals that have no line yet. */
  get open(): string[] {
    return this.goals.filter((g) => !this.#given.has(g));
  }

  #claim(name: string) {
    if (!this.goals.includes(name)) throw new Error(`bench goal "${name}" is not among ${JSON.stringify(this.goals)}`);
    if (this.#given.has(name)) throw new Error(`bench goal "${name}" was reported twice`);
    this.#given.add(name);
  }

  #fail(name: string, why: string) {
    this.write(`bench: ${name}: failed: ${why.replace(/\s+/g, ' ').trim()}`);
    this.failures.push(name);
  }
}

function reason(err: unknown): string {
  const text = err instanceof Error ? err.message : String(err);
  return text.split('\n').find((l) => l.trim()) ?? 'the run threw';
}

/** Runs a bench body, then prints a `failed:` line for every goal it left without one (a throw
 * before its figure included), and throws when a goal was missed or a run failed. */
export async function run_bench(
  goals: readonly string[],
  body: (verdict: Verdict) => unknown,
  write?: (line: string) => void
): Promise<void> {
  const verdict = new Verdict(goals, write);
  let thrown: unknown;
  try {
    await body(verdict);
  } catch (err) {
    thrown = err;
  }
  for (const g of verdict.open) verdict.failed(g, thrown === undefined ? 'the bench gave no figure' : reason(thrown));
  if (thrown !== undefined && !(thrown instanceof BenchFailure)) throw thrown;
  const bad = [...verdict.failures.map((g) => `${g} failed`), ...verdict.missed.map((g) => `${g} missed its goal`)];
  if (bad.length) throw new Error(bad.join('; '));
}

/** One Vitest test for one bench: its goals, each given by `verdict.goal` or `verdict.failed`. */
export function benchmark(title: string, goals: readonly string[], body: (verdict: Verdict) => unknown, timeout = 300_000): void {
  it(title, { timeout }, () => run_bench(goals, body));
}
