/** `npm run bench`: the arena replay with 80,000 position samples in Chromium, main-thread work per
 * animation frame, against tokens standing still (they redraw nothing, so that gap includes drawing
 * motion at all) and against the same tokens and trails moving the same way from a few samples (the
 * cost of the samples alone), in the same page with the app's stylesheet. The trails are stroked in a
 * worker where the browser can hand a canvas over (Chromium can): that thread's few milliseconds per
 * moving frame are not in these figures, which are what holds up the page. */
import { afterAll } from 'vitest';
import type { ArenaResult, Side } from './arena_page.svelte';
import { open_bench_page, type BenchPage } from './in_chromium';
import { benchmark, must, sized } from './verdict';

const GOAL_RATIO = 1.5;
const SAMPLES = sized(80_000, 5_000);
const AGAINST_STILL = 'arena replay at 80,000 position samples, against static tokens';
const AGAINST_SPARSE = 'arena replay at 80,000 position samples, against the same motion from few samples';
let opened: BenchPage | undefined;

afterAll(async () => {
  await opened?.close();
});

benchmark('arena with many position samples', [AGAINST_STILL, AGAINST_SPARSE], async (verdict) => {
  // The page holds a Svelte component and the app's stylesheet.
  opened = await open_bench_page(new URL('./arena_page.svelte.ts', import.meta.url), '__arenaBench', { svelte: true, appStyles: true });
  const r = (await opened.page.evaluate(
    (n) => (globalThis as unknown as { __arenaBench: (n: number, frames: number) => Promise<unknown> }).__arenaBench(n, 240),
    SAMPLES
  )) as ArenaResult;
  const f = (x: Side) => `${x.frameMs.toFixed(2)} ms per frame (update ${x.updateMs.toFixed(2)} ms)`;
  process.stdout.write(
    [
      `arena replay in Chromium, median main-thread work of ${r.frames} animation frames per arena (from the frame's callback to the next task: update, style, layout, paint, commit), ${r.moving.tokens} tokens and trails on each`,
      `  ${r.moving.samples} samples: ${f(r.moving)}`,
      `  the same motion from ${r.sparse.samples} samples (one per frame step): ${f(r.sparse)}`,
      `  tokens standing still (${r.still.samples} samples, nothing to redraw): ${f(r.still)}`
    ].join('\n') + '\n'
  );
  must(r.moving.samples === SAMPLES, `the arena held ${r.moving.samples} samples, not ${SAMPLES}`);
  // Every arena draws the same tokens and trails; only the samples behind them differ.
  for (const x of [r.moving, r.sparse, r.still]) must(x.tokens === 8 && x.trails === 1, `an arena drew ${x.tokens} tokens and ${x.trails} trail layers`);
  // Static tokens redraw nothing, so this gap includes the cost of drawing motion at all; the second
  // line isolates the cost of the samples behind the same motion.
  const still = r.moving.frameMs / r.still.frameMs;
  verdict.goal(AGAINST_STILL, r.moving.frameMs, r.still.frameMs, 'ms', `ratio <= ${GOAL_RATIO}`, still <= GOAL_RATIO);
  const sparse = r.moving.frameMs / r.sparse.frameMs;
  verdict.goal(AGAINST_SPARSE, r.moving.frameMs, r.sparse.frameMs, 'ms', `ratio <= ${GOAL_RATIO}`, sparse <= GOAL_RATIO);
});
