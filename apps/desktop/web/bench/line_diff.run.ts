/** `npm run bench`: the revisions panel's line diff against jsdiff's `diffLines` on the same two
 * texts, run in turns in one process: a 5,000-line body with scattered edits, and a 50,000-line
 * body with 3,000 lines added at the top and 2,500 lines edited across it. Per size, two goals:
 * the number of lines marked changed within 10 % of jsdiff's, and the time at most 1.5 × jsdiff's.
 * With LORVEK_BENCH_SHORT=1 the bodies are small, every line is still printed, and a miss does
 * not fail the run. */
import { diffLines } from 'diff';
import { it } from 'vitest';
import { diff_hunks, diff_lines, type DiffLine } from '../src/lib/documents/line-diff';
import { must, run_bench, type Verdict } from './verdict';

const SHORT = process.env.LORVEK_BENCH_SHORT === '1';
const TIME_GOAL = 1.5;

interface Size {
  label: string;
  lines: number;
  top: number;
  edits: number;
  runs: number;
}
const SIZES: Size[] = SHORT
  ? [
      { label: '5,000 lines', lines: 500, top: 0, edits: 25, runs: 1 },
      { label: '50,000 lines', lines: 2_000, top: 120, edits: 100, runs: 1 }
    ]
  : [
      { label: '5,000 lines', lines: 5_000, top: 0, edits: 250, runs: 5 },
      // jsdiff needs about half a minute for this one on an idle machine: one turn each.
      { label: '50,000 lines', lines: 50_000, top: 3_000, edits: 2_500, runs: 1 }
    ];
const goal_names = (s: Size) => [`line diff, ${s.label}, time`, `line diff, ${s.label}, lines marked changed`];
const GOALS = SIZES.flatMap(goal_names);

function seeded(seed: number) {
  let s = seed;
  return () => (s = (s * 1103515245 + 12345) % 2147483648) / 2147483648;
}

/** A raid plan's body: distinct lines with a few repeated ones (blank lines, separators), some
 * lines added at the top and `edits` lines edited in place at scattered spots. */
function texts(s: Size, seed: number): [string, string] {
  const rand = seeded(seed);
  const old = Array.from({ length: s.lines }, (_, i) =>
    i % 12 === 11 ? '' : i % 40 === 20 ? '---' : `Line ${i}: ${rand().toString(36).slice(2, 10)} assignments and timings`
  );
  const next = old.slice();
  const picked = new Set<number>();
  while (picked.size < s.edits) {
    const i = Math.floor(rand() * s.lines);
    if (old[i].startsWith('Line')) picked.add(i);
  }
  for (const i of picked) next[i] = `${next[i]} (edited)`;
  const head = Array.from({ length: s.top }, (_, i) => `Added ${i}: ${rand().toString(36).slice(2, 10)}`);
  return [old.join('\n'), [...head, ...next].join('\n')];
}

/** Medians of two functions run in turns, so a busy machine weighs on both alike. */
function paired<A, B>(first: () => A, second: () => B, runs: number): [number, number, A, B] {
  const a: number[] = [];
  const b: number[] = [];
  let ra!: A;
  let rb!: B;
  for (let i = 0; i < runs; i++) {
    let t = performance.now();
    ra = first();
    a.push(performance.now() - t);
    t = performance.now();
    rb = second();
    b.push(performance.now() - t);
  }
  const mid = (xs: number[]) => xs.sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  return [mid(a), mid(b), ra, rb];
}

/** Both texts rebuilt from our diff: what the panel shows must be a diff of these two texts. */
function gives_back(diff: DiffLine[], oldText: string, newText: string): boolean {
  const side = (skip: DiffLine['sign']) => diff.filter((l) => l.sign !== skip).map((l) => l.text).join('\n');
  return side('+') === oldText && side('-') === newText;
}

function measure(verdict: Verdict, s: Size, out: string[]): void {
  const [timeGoal, editsGoal] = goal_names(s);
  const [a, b] = texts(s, s.lines);
  let diff: DiffLine[] = [];
  const [ours, theirs, hunks, changes] = paired(
    () => diff_hunks((diff = diff_lines(a, b))),
    () => diffLines(a, b),
    s.runs
  );
  must(gives_back(diff, a, b), `the ${s.label} diff does not give both texts back`);
  const minimum = s.top + 2 * s.edits;
  const ourEdits = diff.filter((l) => l.sign !== ' ').length;
  const theirEdits = changes.reduce((n, c) => n + (c.added || c.removed ? (c.count ?? 0) : 0), 0);
  const drawn = hunks.reduce((n, h) => n + h.length, 0);
  out.push(
    `  ${s.lines} lines, ${s.top} added at the top, ${s.edits} edited: ours ${ours.toFixed(1)} ms, jsdiff diffLines ${theirs.toFixed(1)} ms ` +
      `(${s.runs} turn${s.runs === 1 ? '' : 's'} each); lines marked changed: ours ${ourEdits}, jsdiff ${theirEdits}, fewest possible ${minimum}; ` +
      `${hunks.length} hunks, ${drawn} lines drawn`
  );
  verdict.goal(timeGoal, ours, theirs, 'ms', `ratio <= ${TIME_GOAL}`, ours <= TIME_GOAL * theirs);
  verdict.goal(editsGoal, ourEdits, theirEdits, 'lines', 'within 10 % of baseline', theirEdits > 0 && Math.abs(ourEdits - theirEdits) <= 0.1 * theirEdits);
}

it('line diff against jsdiff diffLines', { timeout: 330_000 }, async () => {
  const run = run_bench(GOALS, (verdict) => {
    const out = [`line diff${SHORT ? ' (short run, goals not judged)' : ''}`];
    try {
      for (const s of SIZES) measure(verdict, s, out);
    } finally {
      process.stdout.write(out.join('\n') + '\n');
    }
  });
  if (!SHORT) return run;
  // A short run only shows that the bench still sets up, measures and reports.
  await run.catch(() => undefined);
});
