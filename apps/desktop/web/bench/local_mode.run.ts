/** `npm run bench`: local mode's request latency in Chromium over real IndexedDB at 1, 10 and
 * 30 MB databases, each against a bare IndexedDB get plus JSON.parse of the same database. */
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../tests/harness/chromium';
import { serveBuild, type ServedApp } from '../tests/harness/static-server';
import type { SizeResult } from './local_mode_page';

const GOAL = 1.3;
const SIZES_MB = [1, 10, 30];

let dir = '';
let app: ServedApp | undefined;
let browser: LaunchedChromium | undefined;

afterAll(async () => {
  await browser?.close();
  await app?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

it('local mode request latency', { timeout: 300_000 }, async () => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-bench-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    resolve: { alias: { $lib: fileURLToPath(new URL('../src/lib', import.meta.url)) } },
    build: {
      outDir: dir,
      emptyOutDir: false,
      target: 'es2022',
      minify: true,
      lib: { entry: fileURLToPath(new URL('./local_mode_page.ts', import.meta.url)), formats: ['es'], fileName: () => 'bench.js' }
    }
  });
  await writeFile(join(dir, 'index.html'), '<!doctype html><meta charset="utf-8"><script type="module" src="/bench.js"></script>');
  app = await serveBuild({ root: dir });
  browser = await launchChromium();
  const page = await browser.newPage();
  await page.goto(`${app.origin}/index.html`);
  await page.waitForFunction(() => '__localModeBench' in globalThis);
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
