/** `npm run bench`: the availability screen's derivation for 30 members over its fourteen evenings in
 * Chromium, against formatting every member's every cell with `Intl.DateTimeFormat`. */
import { afterAll } from 'vitest';
import type { AvailabilityBenchResult } from './availability_page';
import { open_bench_page, type BenchPage } from './in_chromium';
import { benchmark, must, sized } from './verdict';

const GOAL_RATIO = 0.2;
const MEMBERS = 30;
const RUNS = sized(15, 3);
const GOAL = 'availability derivation, 30 members';

let opened: BenchPage | undefined;

afterAll(async () => {
  await opened?.close();
});

benchmark('availability derivation', [GOAL], async (verdict) => {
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
    `  ratio ${ratio.toFixed(3)}; goal ≤ ${GOAL_RATIO}`
  ];
  process.stdout.write(lines.join('\n') + '\n');
  must(r.members === MEMBERS, `the page derived ${r.members} members, not ${MEMBERS}`);
  must(r.cells === 280, `the grid has ${r.cells} cells, not 280`);
  must(r.windows > 0, 'the derivation found no window');
  verdict.goal(GOAL, r.deriveMs, r.formatMs, 'ms', `ratio <= ${GOAL_RATIO}`, ratio <= GOAL_RATIO);
});
