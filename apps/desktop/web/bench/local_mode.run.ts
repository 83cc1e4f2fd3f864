/** `npm run bench`: local mode's request latency in Chromium over real IndexedDB at 1, 10 and
 * 30 MB databases, each against a bare IndexedDB get plus JSON.parse of the same database. */
import { afterAll } from 'vitest';
import { open_bench_page, type BenchPage } from './in_chromium';
import type { SizeResult } from './local_mode_page';
import { benchmark, must } from './verdict';

const GOAL = 1.3;
const SIZES_MB = [1, 10, 30];
const READ = 'local mode read request (worst of 1, 10, 30 MB)';
const WRITE = 'local mode write request (worst of 1, 10, 30 MB)';

let opened: BenchPage | undefined;

afterAll(async () => {
  await opened?.close();
});

benchmark('local mode request latency', [READ, WRITE], async (verdict) => {
  opened = await open_bench_page(new URL('./local_mode_page.ts', import.meta.url), '__localModeBench');
  const { page } = opened;
  const results = (await page.evaluate(
    (sizes) => (globalThis as unknown as { __localModeBench: (s: number[]) => Promise<unknown> }).__localModeBench(sizes),
    SIZES_MB
  )) as SizeResult[];

  const f = (ms: number) => ms.toFixed(2).padStart(8);
  const lines = ['local mode request latency in Chromium, real IndexedDB (medians, ms)'];
  lines.push('  size   bytes        runs  get+parse  read req  ratio   write req  ratio   get+parse+stringify+put  ratio');
  for (const r of results) {
    const readRatio = r.readMs / r.baselineMs;
    const writeRatio = r.writeMs / r.baselineMs;
    const writeOwn = r.writeMs / r.writeBaselineMs;
    lines.push(
      `  ${String(r.mb).padStart(2)} MB  ${String(r.bytes).padStart(10)}  ${String(r.runs).padStart(4)}  ${f(r.baselineMs)}  ${f(r.readMs)}  ${readRatio.toFixed(2)}  ${f(r.writeMs)}  ${writeRatio.toFixed(2)}   ${f(r.writeBaselineMs)}              ${writeOwn.toFixed(2)}`
    );
  }
  const worst = (ratio: (r: SizeResult) => number) => results.reduce((a, b) => (ratio(b) > ratio(a) ? b : a));
  const read = worst((r) => r.readMs / r.baselineMs);
  const write = worst((r) => r.writeMs / r.writeBaselineMs);
  const worstRead = read.readMs / read.baselineMs;
  const worstWriteOwn = write.writeMs / write.writeBaselineMs;
  lines.push(`  read request / (get + parse): worst ${worstRead.toFixed(2)} at ${read.mb} MB, goal ≤ ${GOAL}`);
  lines.push(`  write request / (get + parse + stringify + put): worst ${worstWriteOwn.toFixed(2)} at ${write.mb} MB, goal ≤ ${GOAL}`);
  process.stdout.write(lines.join('\n') + '\n');
  must(results.length === SIZES_MB.length, `the page measured ${results.length} of ${SIZES_MB.length} sizes`);
  for (const r of results) {
    must(r.bytes >= r.mb * 900_000, `the ${r.mb} MB database held only ${r.bytes} bytes`);
    must(r.lastWriteRead, `at ${r.mb} MB the last write request was not read back`);
  }
  verdict.goal(READ, read.readMs, read.baselineMs, 'ms', `ratio <= ${GOAL}`, worstRead <= GOAL);
  verdict.goal(WRITE, write.writeMs, write.writeBaselineMs, 'ms', `ratio <= ${GOAL}`, worstWriteOwn <= GOAL);
});
