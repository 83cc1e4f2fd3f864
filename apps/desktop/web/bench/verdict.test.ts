import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { describe, expect, it } from 'vitest';
import { must, run_bench, Verdict } from './verdict';

const NATIVE_HEADER = fileURLToPath(new URL('../../../../bench/verdict.hpp', import.meta.url));

// Exact halves (0.125, 2.5, 0.0625 …), near-halves that are not exact (2.675, 0.0005), a negative
// value that rounds to zero, a zero baseline and a large figure.
const GOALS: [string, number, number, string, string, boolean][] = [
  ['half at three digits', 0.0625, 0.125, 'ms', '<= 2 ms', true],
  ['half ratio', 0.375, 3, 'ms', 'ratio <= 1.5', true],
  ['near halves', 2.675, 0.0005, 'MB/s', 'ratio >= 0.8', false],
  ['tiny negative', -0.0001, 1.0005, 'ms', '|offset| <= 20 ms', true],
  ['no baseline', 3, 0, 'commands', '0', false],
  ['large', 123456789.0625, 2.5, 'lines/s', 'ratio >= 0.25', true],
  ['ratio tie', 1.125, 9, 's', '<= 0.5 s', true]
];

describe('bench verdict lines', () => {
  it('match the native benches line for line', { timeout: 120_000 }, async () => {
    const dir = await mkdtemp(join(tmpdir(), 'lorvek-verdict-'));
    try {
      const calls = GOALS.map(([n, f, b, u, g, m]) => `  v.goal(${JSON.stringify(n)}, ${f}, ${b}, ${JSON.stringify(u)}, ${JSON.stringify(g)}, ${m});`);
      calls.push(`  v.failed("run", "the recording did not start");`);
      const source = `#include "${NATIVE_HEADER}"\nint main() {\n  lorvek::bench::Verdict v;\n${calls.join('\n')}\n  return v.exit_status();\n}\n`;
      await writeFile(join(dir, 'v.cpp'), source);
      await promisify(execFile)('c++', ['-std=c++20', '-o', join(dir, 'v'), join(dir, 'v.cpp')]);
      const native = await promisify(execFile)(join(dir, 'v')).then(
        () => { throw new Error('the native verdict exited 0 after a miss and a failure'); },
        (err: { code: number; stdout: string }) => ({ code: err.code, lines: err.stdout.trimEnd().split('\n') })
      );
      expect(native.code).toBe(2);

      const v = new Verdict([...GOALS.map((g) => g[0]), 'run']);
      for (const g of GOALS) v.goal(...g);
      v.failed('run', 'the recording did not start');
      expect(v.lines).toEqual(native.lines);
      expect(v.missed).toEqual(['near halves', 'no baseline']);
      expect(v.failures).toEqual(['run']);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  it.each([
    ['all met', ['a'], (v: Verdict) => v.goal('a', 1, 2, 'ms', '<= 2 ms', true), ['bench: a: figure 1.000 ms, baseline 2.000 ms, ratio 0.50, goal <= 2 ms, met'], null],
    ['a miss fails after its line', ['a'], (v: Verdict) => v.goal('a', 3, 2, 'ms', '<= 2 ms', false), ['bench: a: figure 3.000 ms, baseline 2.000 ms, ratio 1.50, goal <= 2 ms, missed'], 'a missed its goal'],
    [
      'a throw before the second figure',
      ['a', 'b'],
      (v: Verdict) => {
        v.goal('a', 1, 1, 'ms', '<= 2 ms', true);
        throw new Error('page closed\n  at somewhere');
      },
      ['bench: a: figure 1.000 ms, baseline 1.000 ms, ratio 1.00, goal <= 2 ms, met', 'bench: b: failed: page closed'],
      'page closed'
    ],
    ['a failed sanity check', ['a'], () => must(false, 'no frame was drawn'), ['bench: a: failed: no frame was drawn'], 'a failed'],
    ['no figure given', ['a', 'b'], (v: Verdict) => v.failed('a', 'the service never answered'), ['bench: a: failed: the service never answered', 'bench: b: failed: the bench gave no figure'], 'a failed; b failed'],
    ['a figure that is not a number', ['a'], (v: Verdict) => v.goal('a', NaN, 1, 'ms', '<= 2 ms', true), ['bench: a: failed: the run gave no number (figure NaN, baseline 1)'], 'a failed'],
    ['a run that never ends', ['a'], () => new Promise(() => {}), ['bench: a: failed: the run did not finish within 0.2 s'], 'a failed'],
    ['an unknown goal name', ['a'], (v: Verdict) => v.goal('b', 1, 1, 'ms', '<= 2 ms', true), ['bench: a: failed: bench goal "b" is not among ["a"]'], 'not among']
  ] as const)('%s', async (_name, goals, body, lines, error) => {
    const out: string[] = [];
    const run = run_bench(goals, body, { write: (l) => out.push(l), timeoutMs: 200 });
    if (error === null) await expect(run).resolves.toBeUndefined();
    else await expect(run).rejects.toThrow(error);
    expect(out).toEqual(lines);
  });
});
