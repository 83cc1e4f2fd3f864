/** `npm run bench`: the review scrubber with 10,000 markers in Chromium, against 10,000 plain
 * elements placed the same way in the same run. */
import { afterAll } from 'vitest';
import { open_bench_page, type BenchPage } from './in_chromium';
import type { ScrubberResult } from './scrubber_page';
import { benchmark, must, sized } from './verdict';

const GOAL_RATIO = 2;
const MARKERS = sized(10_000, 1_000);
const GOAL = 'review scrubber with 10,000 markers';

let opened: BenchPage | undefined;

afterAll(async () => {
  await opened?.close();
});

benchmark('scrubber with many markers', [GOAL], async (verdict) => {
  opened = await open_bench_page(new URL('./scrubber_page.ts', import.meta.url), '__scrubberBench', { svelte: true, appStyles: true });
  const r = (await opened.page.evaluate(
    (n) => (globalThis as unknown as { __scrubberBench: (n: number, runs: number) => Promise<unknown> }).__scrubberBench(n, 11),
    MARKERS
  )) as ScrubberResult;
  const ratio = r.scrubberMs / r.plainMs;
  process.stdout.write(
    [
      `review scrubber with ${r.markers} markers in Chromium (medians of ${r.runs}, ms, layout included)`,
      `  scrubber: ${r.scrubberMs.toFixed(1)}; plain elements: ${r.plainMs.toFixed(1)}; ratio ${ratio.toFixed(2)}; goal ≤ ${GOAL_RATIO}`
    ].join('\n') + '\n'
  );
  must(r.markers === MARKERS, `the page built ${r.markers} markers, not ${MARKERS}`);
  must(r.drawn === MARKERS, `the scrubber drew ${r.drawn} of ${MARKERS} markers`);
  // Without its stylesheet a pin is an empty inline box, which is not the work the app does.
  must(r.pinPosition === 'absolute' && r.pinBox.width === 2 && r.pinBox.height === 12, `a pin was laid out as ${r.pinPosition}, ${r.pinBox.width}×${r.pinBox.height} px`);
  verdict.goal(GOAL, r.scrubberMs, r.plainMs, 'ms', `ratio <= ${GOAL_RATIO}`, ratio <= GOAL_RATIO);
});
