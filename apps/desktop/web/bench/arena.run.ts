/** `npm run bench`: the arena replay with 80,000 position samples in Chromium, main-thread work per
 * animation frame, against the same tokens and trails moving the same way from a few samples, in the
 * same page with the app's stylesheet. Tokens standing still are shown too: they redraw nothing, so
 * the gap to them is the cost of drawing motion at all, not of the samples. */
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { build } from 'vite';
import { afterAll, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../tests/harness/chromium';
import { serveBuild, type ServedApp } from '../tests/harness/static-server';
import type { ArenaResult, Side } from './arena_page.svelte';
import { verdict } from './verdict';

const GOAL_RATIO = 1.5;
const SAMPLES = 80_000;
let dir = '';
let app: ServedApp | undefined;
let browser: LaunchedChromium | undefined;

afterAll(async () => {
  await browser?.close();
  await app?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

it('arena with many position samples', { timeout: 300_000 }, async () => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-bench-'));
  // The page holds a Svelte component and the app's stylesheet, so it is built with both plugins.
  await build({
    configFile: false,
    logLevel: 'warn',
    plugins: [tailwindcss(), svelte({ compilerOptions: { runes: true } })],
    resolve: { alias: { $lib: fileURLToPath(new URL('../src/lib', import.meta.url)) }, conditions: ['browser'] },
    build: {
      outDir: dir,
      emptyOutDir: false,
      target: 'es2022',
      minify: true,
      cssCodeSplit: false,
      lib: { entry: fileURLToPath(new URL('./arena_page.svelte.ts', import.meta.url)), formats: ['es'], fileName: () => 'bench.js', cssFileName: 'bench' }
    }
  });
  await writeFile(join(dir, 'index.html'), '<!doctype html><meta charset="utf-8"><link rel="stylesheet" href="/bench.css"><script type="module" src="/bench.js"></script>');
  [app, browser] = await Promise.all([serveBuild({ root: dir }), launchChromium()]);
  const page = await browser.newPage();
  await page.goto(`${app.origin}/index.html`);
  await page.waitForFunction(() => '__arenaBench' in globalThis);
  const r = (await page.evaluate(
    (n) => (globalThis as unknown as { __arenaBench: (n: number, frames: number) => Promise<unknown> }).__arenaBench(n, 240),
    SAMPLES
  )) as ArenaResult;
  const f = (x: Side) => `${x.frameMs.toFixed(2)} ms per frame (update ${x.updateMs.toFixed(2)} ms)`;
  const ratio = r.moving.frameMs / r.sparse.frameMs;
  process.stdout.write(
    [
      `arena replay in Chromium, median main-thread work of ${r.frames} animation frames per arena (from the frame's callback to the next task: update, style, layout, paint, commit), ${r.moving.tokens} tokens and trails on each`,
      `  ${r.moving.samples} samples: ${f(r.moving)}`,
      `  the same motion from ${r.sparse.samples} samples (one per frame step): ${f(r.sparse)}`,
      `  tokens standing still (${r.still.samples} samples, nothing to redraw): ${f(r.still)}; ratio to it ${(r.moving.frameMs / r.still.frameMs).toFixed(2)}`
    ].join('\n') + '\n' + verdict(`arena replay at ${r.moving.samples} position samples`, r.moving.frameMs, r.sparse.frameMs, 'ms', `≤ ${GOAL_RATIO}×`, ratio <= GOAL_RATIO)
  );
  expect(r.moving.samples).toBe(SAMPLES);
  // Every arena draws the same tokens and trails; only the samples behind them differ.
  for (const x of [r.moving, r.sparse, r.still]) expect([x.tokens, x.trails]).toEqual([8, 1]);
});
