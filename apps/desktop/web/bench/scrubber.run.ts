/** `npm run bench`: the review scrubber with 10,000 markers in Chromium, against 10,000 plain
 * elements placed the same way in the same run. */
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { build } from 'vite';
import { afterAll, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../tests/harness/chromium';
import { serveBuild, type ServedApp } from '../tests/harness/static-server';
import type { ScrubberResult } from './scrubber_page';

const GOAL_RATIO = 2;
const MARKERS = 10_000;
let dir = '';
let app: ServedApp | undefined;
let browser: LaunchedChromium | undefined;

afterAll(async () => {
  await browser?.close();
  await app?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

it('scrubber with many markers', { timeout: 300_000 }, async () => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-bench-'));
  // The page holds a Svelte component, so it is built with the Svelte plugin.
  await build({
    configFile: false,
    logLevel: 'warn',
    plugins: [svelte({ compilerOptions: { runes: true } })],
    resolve: { alias: { $lib: fileURLToPath(new URL('../src/lib', import.meta.url)) }, conditions: ['browser'] },
    build: {
      outDir: dir,
      emptyOutDir: false,
      target: 'es2022',
      minify: true,
      lib: { entry: fileURLToPath(new URL('./scrubber_page.ts', import.meta.url)), formats: ['es'], fileName: () => 'bench.js' }
    }
  });
  await writeFile(join(dir, 'index.html'), '<!doctype html><meta charset="utf-8"><script type="module" src="/bench.js"></script>');
  [app, browser] = await Promise.all([serveBuild({ root: dir }), launchChromium()]);
  const page = await browser.newPage();
  await page.goto(`${app.origin}/index.html`);
  await page.waitForFunction(() => '__scrubberBench' in globalThis);
  const r = (await page.evaluate(
    (n) => (globalThis as unknown as { __scrubberBench: (n: number, runs: number) => Promise<unknown> }).__scrubberBench(n, 7),
    MARKERS
  )) as ScrubberResult;
  const ratio = r.scrubberMs / r.plainMs;
  process.stdout.write(
    [
      `review scrubber with ${r.markers} markers in Chromium (medians of ${r.runs}, ms, layout included)`,
      `  scrubber: ${r.scrubberMs.toFixed(1)}; plain elements: ${r.plainMs.toFixed(1)}; ratio ${ratio.toFixed(2)}; goal ≤ ${GOAL_RATIO}: ${ratio <= GOAL_RATIO ? 'met' : 'MISSED'}`
    ].join('\n') + '\n'
  );
  expect(r.markers).toBe(MARKERS);
});
