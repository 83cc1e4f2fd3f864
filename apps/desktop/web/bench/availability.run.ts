/** `npm run bench`: the availability screen's derivation for 30 members over its fourteen evenings in
 * Chromium, against formatting every member's every cell with `Intl.DateTimeFormat`. */
import { afterAll, expect, it } from 'vitest';
import type { AvailabilityBenchResult } from './availability_page';
import { open_bench_page, type BenchPage } from './in_chromium';

const GOAL_RATIO = 0.2;
const MEMBERS = 30;
const RUNS = 15;

let opened: BenchPage | undefined;

afterAll(async () => {
  await opened?.close();
});

it('availability derivation', { timeout: 300_000 }, async () => {
  opened = await open_bench_page(new URL('./availability_page.ts', import.meta.url), '__availabilityBench');
  const r = (await opened.page.evaluate(
    ([n, runs]) =>
      (globalThis as unknown as { __availabilityBench: (n: number, runs: number) => Promise<unknown> }).__availabilityBench(n, runs),
    [MEMBERS, RUNS]
  )) as AvailabilityBenchResult;
  const ratio = r.deriveMs / r.formatMs;
  const lines = [
    `availability sheet in Chromium: ${r.members} members, ${r.cells} cells each (medians of ${r.runs}, ms)`,
    `  whole derivation (timelines, grid, projection, counts, windows): ${r.deriveMs.toFixed(2)}`,
    `  baseline, formatting every member's every cell: ${r.formatMs.toFixed(2)}`,
    `  ratio ${ratio.toFixed(3)}; goal ≤ ${GOAL_RATIO}: ${ratio <= GOAL_RATIO ? 'met' : 'MISSED'}`
  ];
  process.stdout.write(lines.join('\n') + '\n');
  expect(r.cells).toBe(280);
  expect(r.windows).toBeGreaterThan(0);
});
