/** `npm run bench`: the arena replay with 80,000 position samples in Chromium, main-thread work per
 * animation frame (from the frame's callback to the next task), against plain DOM and canvas code in
 * the same page and stylesheet that draws the same picture from the same samples with the least a
 * frame needs: one transform per token, the clock's text, and the playhead posted to a worker that
 * strokes the same trails with the bare canvas calls on a canvas handed over to it, as the arena's
 * trails are where the browser allows it (Chromium does). The worker threads' stroking is in neither
 * figure, which are what holds up the page. Goal: the arena costs at most 1.5× that reference. The
 * same arena moving from few samples and standing still are printed beside it, not judged. */
import { afterAll } from 'vitest';
import type { ArenaResult, Side } from './arena_page.svelte';
import { open_bench_page, type BenchPage } from './in_chromium';
import { benchmark, must, sized } from './verdict';

const GOAL_RATIO = 1.5;
const SAMPLES = sized(80_000, 5_000);
const GOAL = 'arena replay at 80,000 position samples, against plain DOM and canvas drawing the same picture';
let opened: BenchPage | undefined;

afterAll(async () => {
  await opened?.close();
});

benchmark('arena with many position samples', [GOAL], async (verdict) => {
  // The page holds a Svelte component and the app's stylesheet.
  opened = await open_bench_page(new URL('./arena_page.svelte.ts', import.meta.url), '__arenaBench', { svelte: true, appStyles: true });
  const r = (await opened.page.evaluate(
    (n) => (globalThis as unknown as { __arenaBench: (n: number, frames: number) => Promise<unknown> }).__arenaBench(n, 240),
    SAMPLES
  )) as ArenaResult;
  const f = (x: Side) => `${x.frameMs.toFixed(2)} ms per frame (update ${x.updateMs.toFixed(2)} ms)`;
  process.stdout.write(
    [
      `arena replay in Chromium, median main-thread work of ${r.frames} animation frames each (from the frame's callback to the next task: update, style, layout, paint, commit), ${r.moving.tokens} tokens and trails on each`,
      `  arena, ${r.moving.samples} samples: ${f(r.moving)}`,
      `  plain DOM and canvas, the same ${r.reference.samples} samples: ${f(r.reference)}; ratio ${(r.moving.frameMs / r.reference.frameMs).toFixed(2)}, goal ≤ ${GOAL_RATIO}`,
      `  not judged: the arena with the same motion from ${r.sparse.samples} samples (one per frame step): ${f(r.sparse)}`,
      `  not judged: the arena with tokens standing still (${r.still.samples} samples): ${f(r.still)}`
    ].join('\n') + '\n'
  );
  must(r.moving.samples === SAMPLES && r.reference.samples === SAMPLES, `the arena held ${r.moving.samples} samples and the reference ${r.reference.samples}, not ${SAMPLES}`);
  must(r.inView, 'an arena lay partly outside the viewport, where the browser may skip painting it');
  for (const x of [r.moving, r.reference, r.sparse, r.still]) must(x.tokens === 8 && x.trails === 1, `an arena drew ${x.tokens} tokens and ${x.trails} trail layers`);
  must(r.tokenGapPx <= 0.5, `the reference's tokens were up to ${r.tokenGapPx} px from the arena's at the same playhead`);
  // The reference strokes its trails in a worker because the arena does; on the page's thread it
  // would be the wrong reference.
  must(r.arenaTrailsInWorker, "the arena drew its trails on the page's thread, not in a worker");
  must(r.referenceDrawn === r.referenceSent, `the reference's worker stroked ${r.referenceDrawn} of the ${r.referenceSent} frames sent to it`);
  verdict.goal(GOAL, r.moving.frameMs, r.reference.frameMs, 'ms', `ratio <= ${GOAL_RATIO}`, r.moving.frameMs / r.reference.frameMs <= GOAL_RATIO);
});
