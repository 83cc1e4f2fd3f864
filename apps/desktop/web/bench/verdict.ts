/** The closing verdict of a web bench, in the native benches' format: one line per goal,
 * "bench: <goal>: figure …, baseline …, ratio …, goal …, met|missed", or "bench: <goal>: failed: <why>"
 * when the run that would give the figure did not work (no figure is printed then). The lines come
 * out after the bench's own output, also when it threw or ran out of time; scripts/bench gathers
 * them. A missed goal or a failed run then fails the bench's test, so `npm run bench` exits non-zero. */
import { it } from 'vitest';

/** LORVEK_BENCH_SHORT (scripts/test runs every bench once so): tiny sizes, each line ends in "short,
 * not judged" instead of met or missed, and only a failed run fails the bench. */
export const SHORT = !!process.env.LORVEK_BENCH_SHORT && process.env.LORVEK_BENCH_SHORT !== '0';
/** The full-size value, or the short one in short mode. */
export const sized = <T>(full: T, short: T): T => (SHORT ? short : full);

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

/** One goal's line, with its newline. Benches that print it themselves must also fail on a miss;
 * `benchmark` below does both. */
export function verdict(name: string, figure: number, baseline: number, unit: string, goalText: string, met: boolean): string {
  const ratio = baseline !== 0 ? figure / baseline : 0;
  const outcome = SHORT ? 'short, not judged' : met ? 'met' : 'missed';
  return `bench: ${name}: figure ${fixed(figure, 3)} ${unit}, baseline ${fixed(baseline, 3)} ${unit}, ratio ${fixed(ratio, 2)}, goal ${goalText}, ${outcome}\n`;
}

export const failedVerdict = (name: string, why: string) => `bench: ${name}: failed: ${why.replace(/\s+/g, ' ').trim()}\n`;

/** A sanity check of the measured run: when it fails, the goals it feeds get no figure. */
export class BenchFailure extends Error {}

export function must(condition: unknown, why: string): asserts condition {
  if (!condition) throw new BenchFailure(why);
}

export class Verdict {
  readonly lines: string[] = [];
  readonly missed: string[] = [];
  readonly failures: string[] = [];
  readonly #given = new Set<string>();

  constructor(readonly goals: readonly string[]) {}

  /** `figure` and `baseline` are in `unit`; the ratio is figure / baseline (0 without a baseline). */
  goal(name: string, figure: number, baseline: number, unit: string, goalText: string, met: boolean): void {
    this.#claim(name);
    if (!Number.isFinite(figure) || !Number.isFinite(baseline)) {
      this.#fail(name, `the run gave no number (figure ${figure}, baseline ${baseline})`);
      return;
    }
    this.lines.push(verdict(name, figure, baseline, unit, goalText, met).trimEnd());
    if (!met && !SHORT) this.missed.push(name);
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
    this.lines.push(failedVerdict(name, why).trimEnd());
    this.failures.push(name);
  }
}

function reason(err: unknown): string {
  const text = err instanceof Error ? err.message : String(err);
  return text.split('\n').find((l) => l.trim()) ?? 'the run threw';
}

class OutOfTime extends Error {}

/** Runs a bench body for at most `timeoutMs`, prints its verdict lines with a `failed:` line for
 * every goal it left without one (a throw before its figure, or running out of time), and throws
 * when a goal was missed or a run failed. */
export async function run_bench(
  goals: readonly string[],
  body: (verdict: Verdict) => unknown,
  { write = (line) => void process.stdout.write(line + '\n'), timeoutMs = 300_000 }: { write?: (line: string) => void; timeoutMs?: number } = {}
): Promise<void> {
  const verdict = new Verdict(goals);
  let thrown: unknown;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const outOfTime = new Promise<never>((_, fail) => {
    timer = setTimeout(() => fail(new OutOfTime(`the run did not finish within ${timeoutMs / 1000} s`)), timeoutMs);
  });
  try {
    await Promise.race([Promise.resolve().then(() => body(verdict)), outOfTime]);
  } catch (err) {
    thrown = err;
  } finally {
    clearTimeout(timer);
  }
  for (const g of verdict.open) verdict.failed(g, thrown === undefined ? 'the bench gave no figure' : reason(thrown));
  for (const line of verdict.lines) write(line);
  if (thrown !== undefined && !(thrown instanceof BenchFailure) && !(thrown instanceof OutOfTime)) throw thrown;
  const bad = [...verdict.failures.map((g) => `${g} failed`), ...verdict.missed.map((g) => `${g} missed its goal`)];
  if (bad.length) throw new Error(bad.join('; '));
}

/** One Vitest test for one bench: its goals, each given by `verdict.goal` or `verdict.failed`.
 * Vitest's own limit sits past the bench's, so a bench that hangs still prints its lines. */
export function benchmark(title: string, goals: readonly string[], body: (verdict: Verdict) => unknown, timeoutMs = 300_000): void {
  it(title, { timeout: timeoutMs + 30_000 }, () => run_bench(goals, body, { timeoutMs }));
}
