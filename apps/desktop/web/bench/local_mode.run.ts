/** `npm run bench`: local mode's request latency in Chromium over real IndexedDB at 1, 10 and
 * 30 MB databases, each against a bare IndexedDB get plus JSON.parse of the same database. */
import { afterAll, expect, it } from 'vitest';
import { open_bench_page, type BenchPage } from './in_chromium';
import type { SizeResult } from './local_mode_page';

const GOAL = 1.3;
const SIZES_MB = [1, 10, 30];

let opened: BenchPage | undefined;

afterAll(async () => {
  await opened?.close();
});

it('local mode request latency', { timeout: 300_000 }, async () => {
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
  const worstRead = Math.max(...results.map((r) => r.readMs / r.baselineMs));
  const worstWriteOwn = Math.max(...results.map((r) => r.writeMs / r.writeBaselineMs));
  lines.push(`  read request / (get + parse): worst ${worstRead.toFixed(2)}, goal ≤ ${GOAL}: ${worstRead <= GOAL ? 'met' : 'MISSED'}`);
  lines.push(
    `  write request / (get + parse + stringify + put): worst ${worstWriteOwn.toFixed(2)}, goal ≤ ${GOAL}: ${worstWriteOwn <= GOAL ? 'met' : 'MISSED'}`
  );
  process.stdout.write(lines.join('\n') + '\n');
  expect(results).toHaveLength(SIZES_MB.length);
});
