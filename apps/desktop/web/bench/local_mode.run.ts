/** `npm run bench`: local mode in Chromium over real IndexedDB with a realistic history at 1, 32 and
 * 100 MB: adding a marker and a comment against a bare small IndexedDB put, and opening a review
 * page (its ten requests), before (the whole-text cycle of earlier versions) and after. The goals
 * are judged at the largest size. LORVEK_BENCH_SHORT=1 runs one small size and judges nothing. */
import { afterAll } from 'vitest';
import { open_bench_page, type BenchPage } from './in_chromium';
import type { SizeResult } from './local_mode_page';
import { benchmark, must, verdict as verdict_line } from './verdict';

const SHORT = process.env.LORVEK_BENCH_SHORT === '1';
const SIZES_MB = SHORT ? [0.3] : [1, 32, 100];
const RUNS = SHORT ? { before: 1, after: 3 } : { before: 3, after: 15 };
const WRITE_GOAL = 10;
const REVIEW_GOAL_MS = 300;
const MARKER = 'local mode add marker at 100 MB vs a small IndexedDB put';
const COMMENT = 'local mode add comment at 100 MB vs a small IndexedDB put';
const REVIEW = 'local mode review page open at 100 MB (10 requests)';

let opened: BenchPage | undefined;

afterAll(async () => {
  await opened?.close();
});

benchmark('local mode with a growing history', SHORT ? [] : [MARKER, COMMENT, REVIEW], async (verdict) => {
  opened = await open_bench_page(new URL('./local_mode_page.ts', import.meta.url), '__localModeBench');
  const { page } = opened;
  const results = (await page.evaluate(
    ([sizes, runs]) => (globalThis as unknown as { __localModeBench: (s: number[], r: unknown) => Promise<unknown> }).__localModeBench(sizes as number[], runs),
    [SIZES_MB, RUNS] as const
  )) as SizeResult[];

  const f = (ms: number) => ms.toFixed(1).padStart(8);
  const r = (ms: number, base: number) => (ms / base).toFixed(1).padStart(7);
  const lines = ['local mode in Chromium, real IndexedDB, realistic history (medians, ms; ratio = ÷ small put)'];
  lines.push('  size    bytes       nights  put    get    move-in  cold open | add marker before→after (ratio)        | add comment before→after (ratio)       | review page before→after');
  for (const x of results) {
    lines.push(
      `  ${String(x.mb).padStart(5)} MB ${String(x.bytes).padStart(10)} ${String(x.nights).padStart(5)} ${x.putMs.toFixed(2).padStart(6)} ${x.getMs.toFixed(2).padStart(6)} ${f(x.moveMs)} ${f(x.coldOpenMs)}  |` +
        ` ${f(x.addMarker.before)} → ${f(x.addMarker.after)} (${r(x.addMarker.before, x.putMs)} → ${r(x.addMarker.after, x.putMs)}) |` +
        ` ${f(x.addComment.before)} → ${f(x.addComment.after)} (${r(x.addComment.before, x.putMs)} → ${r(x.addComment.after, x.putMs)}) |` +
        ` ${f(x.review.before)} → ${f(x.review.after)}`
    );
  }
  process.stdout.write(lines.join('\n') + '\n');
  must(results.length === SIZES_MB.length, `the page measured ${results.length} of ${SIZES_MB.length} sizes`);
  for (const x of results) {
    must(x.bytes >= x.mb * 1_000_000, `the ${x.mb} MB history held only ${x.bytes} bytes`);
    must(x.seenByFreshWindow, `at ${x.mb} MB a second window did not see every marker and comment added`);
  }
  const big = results.at(-1)!;
  const goals: [string, number, number, string, boolean][] = [
    [MARKER, big.addMarker.after, big.putMs, `ratio <= ${WRITE_GOAL}`, big.addMarker.after <= WRITE_GOAL * big.putMs],
    [COMMENT, big.addComment.after, big.putMs, `ratio <= ${WRITE_GOAL}`, big.addComment.after <= WRITE_GOAL * big.putMs],
    [REVIEW, big.review.after, big.getMs, `figure <= ${REVIEW_GOAL_MS} ms`, big.review.after <= REVIEW_GOAL_MS]
  ];
  for (const [name, figure, base, text, met] of goals) {
    if (SHORT) process.stdout.write(verdict_line(name.replace('100 MB', `${big.mb} MB (short mode, not judged)`), figure, base, 'ms', text, met));
    else verdict.goal(name, figure, base, 'ms', text, met);
  }
}, 900_000);
